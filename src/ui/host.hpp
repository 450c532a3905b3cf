// The program's window: opens the main window on the GUI host, creates the
// application object, runs the frames until the window closes, then runs the
// exit slot and lets everything go.
#pragma once

#include <expected>

#include "app/entry.hpp"

namespace kv {

std::expected<void, GuiStartFailure> run_main_window(const WindowPlan& plan, StartOptions start);

}  // namespace kv
