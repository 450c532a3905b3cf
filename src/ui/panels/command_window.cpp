#include "ui/panels/bars.hpp"

namespace kv {

void draw_command_window_panel(AppState& app, PanelLayout& layout) {
    if (!app.settings.show_command) return;
    const ThemePalette p = current_palette();
    layout.begin({"command-window", PanelSide::Bottom, 88, 6, 6, p.panel_alt, true});
    // The command line that sends to one tab or to all is drawn here.
    layout.end();
}

}  // namespace kv
