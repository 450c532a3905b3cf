// The services of the main window's application object that the program's
// windows and engines provide. The window host calls this once the object
// exists; tests of commands call it too, so that a menu entry or a button is
// checked through the same wiring the real program runs.
#pragma once

#include <memory>

#include "app/app_state.hpp"
#include "ui/ui_state.hpp"

namespace kv {

struct ScriptRuntime;

// Starts the script request server and fills every service of the
// environment that the windows of src/ui carry out. Services a caller has
// filled already are kept.
void wire_window_services(AppState& state, UiState& ui);
// The same with a script runtime started beforehand (the window host starts
// it while the window opens); null starts one here.
void wire_window_services(AppState& state, UiState& ui, std::shared_ptr<ScriptRuntime> scripts);

}  // namespace kv
