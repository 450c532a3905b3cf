#include "app/bars.hpp"
#include "app/status.hpp"
#include "ui/panels/bar_text.hpp"
#include "ui/panels/bars.hpp"

namespace kv {

bool draw_status_bar(const AppState& app) {
    bool first = true;
    for (const StatusItem& item : status_bar_items(app)) {
        if (!first) bar_separator(14, 6);
        first = false;
        bar_text(item.text, 12, item.colour);
        if (!item.tooltip.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", item.tooltip.c_str());
    }
    // The status message at the right end, while it lasts; never over the
    // items before it.
    const std::string_view status = visible_status(app);
    return !status.empty() && bar_message_at_right(status, 11.5F, BarColour::Dimmed, 12);
}

void draw_status_bar_panel(AppState& app, PanelLayout& layout) {
    if (!app.settings.show_status) return;
    const ThemePalette p = current_palette();
    bool cut = false;
    if (layout.begin({"statusbar", PanelSide::Bottom, 24, 9, 3, p.panel, true})) cut = draw_status_bar(app);
    layout.end();
    if (cut) log_cut_status(app);
}

}  // namespace kv
