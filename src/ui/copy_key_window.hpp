// The Copy Public Key windows the main window hosts: the key choice before a
// run, the login conversation with its answer field during one, and the
// result after it.
#pragma once

#include <string>

#include "app/app_state.hpp"
#include "ssh/copy_key.hpp"
#include "ui/frame_window.hpp"

namespace kv {

// "Copy Public Key — target", then "###copy-key-N".
std::string copy_key_window_name(const CopyKeyWindow& window);
// Takes the worker's waiting events, then draws the window.
void show_copy_key_window(AppState& app, CopyKeyWindow& window);
// Every window in order, then the closed ones are forgotten; a running copy
// keeps the window drawing at least every 100 ms.
void show_copy_key_windows(AppState& app, FrameWindow& frame);

}  // namespace kv
