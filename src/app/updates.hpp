// The frame's side of the update check: the daily automatic check, the
// workers' results turned into what the Updates window shows, the window's
// answers, opening web addresses and the restart after an install. The feed,
// the download, its verification and the install are sync/update's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "sync/update.hpp"

namespace kv {

struct AppState;

// Help > Check for Updates…: the window shows Checking and a check starts
// unless one runs.
void check_for_updates_now(AppState& app);

// Every frame, before the Updates window: the automatic check once a day
// and the results of a finished check or install. `gui_seconds` is the time
// since the GUI started. Returns when the frame wants to be drawn again.
std::optional<std::chrono::seconds> update_step(AppState& app, double gui_seconds);

// What the window asked for in this frame, applied in order: the check box,
// skip, an address to open, install, restart, close.
void apply_update_requests(AppState& app, const UpdateRequests& requests);

// Opens an https address in the web browser (xdg-open with the address as
// its one argument); any other text opens the product's download page, or
// nothing when this build names none. Failures are not reported.
void open_url(std::string_view address);

// The arguments a restart starts the installed program with: the program's
// path, then this run's arguments without their window-state options, then
// the window-state options of the saved window.
std::vector<std::string> restart_arguments(const std::string& program, const std::vector<std::string>& args,
                                           const WindowState& window);

// Restart Now: settings saved, then this process replaced by the installed
// program. When it cannot start, this program keeps running and says so.
void restart_program(AppState& app);

}  // namespace kv
