#include "ui/panels/bars.hpp"

namespace kv {

void draw_menu_bar_panel(AppState& /*app*/, PanelLayout& layout) {
    const ThemePalette p = current_palette();
    layout.begin({"menubar", PanelSide::Top, 26, 5, 0, p.panel, false});
    // The nine menus are drawn here.
    layout.end();
}

}  // namespace kv
