// The dialog host: shows the open dialog window and the pending
// confirmation, and applies their results.
#pragma once

#include "app/app_state.hpp"

namespace kv {

void show_dialogs(AppState& app);

}  // namespace kv
