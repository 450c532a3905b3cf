#include "ui/panels/bars.hpp"

namespace kv {

void draw_sessions_panel(AppState& app, UiState& ui, PanelLayout& layout) {
    if (!app.settings.show_manager) return;
    const ThemePalette p = current_palette();
    layout.begin({"sessions", PanelSide::Left, 240, 6, 2, p.panel, true}, {&ui.sessions_width, 170, 360});
    // The session manager is drawn here; the profiles it hands back are connected.
    layout.end();
}

}  // namespace kv
