// The central area: what the panels left, filled with the pane-area colour.
// The terminal widget draws the active tab's panes inside it.
#pragma once

#include "app/app_state.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

struct CentralArea {
    ImVec2 min, max;  // the area's rectangle, in the toolkit's units
};

// Opens the central area's window; draw inside, then end_central_area().
// With `cleared`, the window's picture already starts from the area's colour
// (FrameWindow::clear_with) and the area is not filled again.
CentralArea begin_central_area(PanelLayout& layout, bool cleared = false);
// The colour of the central area.
Rgba central_area_colour();
void end_central_area(PanelLayout& layout);

// Whether a dialog or a script's question is open, so the panes leave the
// keyboard alone.
bool something_modal_is_open(const AppState& app);

}  // namespace kv
