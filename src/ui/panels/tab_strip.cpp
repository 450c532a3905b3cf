#include "ui/panels/bars.hpp"

namespace kv {

void draw_tab_strip_panel(AppState& app, PanelLayout& layout) {
    if (!app.settings.show_tabs) return;
    const ThemePalette p = current_palette();
    layout.begin({"tabs", PanelSide::Top, 28, 5, 3, p.panel, false});
    // The tab strip is drawn here.
    layout.end();
}

}  // namespace kv
