// The terminal views the window keeps, as the commands reach them.
#pragma once

#include <memory>

#include "app/tab_views.hpp"
#include "ui/ui_state.hpp"

namespace kv {

// Serves the views of `ui`, which must outlive the application object.
std::shared_ptr<TabViews> window_tab_views(UiState& ui);

}  // namespace kv
