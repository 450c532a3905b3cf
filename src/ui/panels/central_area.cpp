#include "ui/panels/central_area.hpp"

namespace kv {

Rgba central_area_colour() { return current_palette().extreme; }

CentralArea begin_central_area(PanelLayout& layout, bool cleared) {
    CentralArea area{layout.rest_min(), layout.rest_max()};
    PanelLook look{"central", PanelSide::Rest, 0, 0, 0, central_area_colour(), false};
    look.filled = !cleared;
    layout.begin(look);
    return area;
}

void end_central_area(PanelLayout& layout) { layout.end(); }

bool something_modal_is_open(const AppState& app) {
    return app.open_dialog.has_value() || app.pending_confirm.has_value() || app.script_host.script_dialogs > 0;
}

}  // namespace kv
