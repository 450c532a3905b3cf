// The frame's input of a window, or of the headless test harness, as the
// terminal widget reads it.
#pragma once

#include "ui/terminal_view/view_events.hpp"

namespace kv {

class Window;
class HeadlessUi;

// A key that made a clipboard command arrives only as that command (its
// release still comes as a release).
ViewEvents terminal_events(const Window& window);
ViewEvents terminal_events(const HeadlessUi& ui);

}  // namespace kv
