#include "ui/panels/central_area.hpp"

namespace kv {

CentralArea begin_central_area(PanelLayout& layout) {
    CentralArea area{layout.rest_min(), layout.rest_max()};
    layout.begin({"central", PanelSide::Rest, 0, 0, 0, current_palette().extreme, false});
    return area;
}

void end_central_area(PanelLayout& layout) { layout.end(); }

bool something_modal_is_open(const AppState& app) {
    return app.open_dialog.has_value() || app.pending_confirm.has_value() || app.script_host.script_dialogs > 0;
}

}  // namespace kv
