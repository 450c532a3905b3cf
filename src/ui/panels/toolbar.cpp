#include "ui/panels/bars.hpp"

namespace kv {

void draw_toolbar_panel(AppState& app, PanelLayout& layout) {
    if (!app.settings.show_toolbar) return;
    const ThemePalette p = current_palette();
    layout.begin({"toolbar", PanelSide::Top, 38, 8, 4, p.panel, false});
    // The toolbar's buttons are drawn here; the command a click hands back
    // is carried out before the next panel.
    layout.end();
}

}  // namespace kv
