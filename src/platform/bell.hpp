// The system bell. The default rings the X server's bell when a display is
// there; tests replace it through the hook.
#pragma once

#include <functional>

namespace kv {

void bell_beep();
// Replaces what bell_beep does; an empty hook restores the default.
void set_bell_hook(std::function<void()> hook);

}  // namespace kv
