#include "app/status.hpp"
#include "ui/panels/bars.hpp"

namespace kv {

void draw_status_bar_panel(AppState& app, PanelLayout& layout) {
    if (!app.settings.show_status) return;
    const ThemePalette p = current_palette();
    if (layout.begin({"statusbar", PanelSide::Bottom, 24, 9, 3, p.panel, true})) {
        const std::string_view status = visible_status(app);
        if (!status.empty()) ImGui::TextUnformatted(status.data(), status.data() + status.size());
    }
    layout.end();
}

}  // namespace kv
