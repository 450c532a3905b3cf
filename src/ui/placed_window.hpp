// How every fixed window of the program is placed: the dialogs of the dialog
// host, the key-pair window, the Updates window, the confirmation and script
// question windows and the BBS directory's editors. A window opens centred on
// the screen (or lifted above the centre, or as high as a window taller by
// the room it keeps for what may still appear in it); from then on its top
// stays where it is when its height changes (another step, an error line, a
// key that appears), so the fields do not move under the pointer. It moves up
// only as far as the screen's bottom edge needs, never above the screen's
// top, and back down to where it was once it is low enough to fit there
// again. When the screen changes its size the window moves with the screen's
// centre, as far as the centre moved; it is centred again when it opens
// again.
#pragma once

#include <imgui.h>

namespace kv {

struct PlacedWindowLook {
    float width = 400;   // points
    float height = 0;    // points; 0: the height of the content
    float lift = 0;      // points above the centre of the screen
    bool close_box = true;
    // Room (in the toolkit's units) for content that may yet appear: the
    // window opens where one that much taller would be centred, so that it
    // can grow by as much without moving for the screen's bottom edge.
    float room = 0;
};

// Places, sizes and begins the toolkit window `name` (neither movable,
// resizable nor collapsible); true when its content is to be drawn. The
// caller ends it with ImGui::End whatever this returns. `open` is cleared
// when its close box is used.
bool begin_placed_window(const char* name, const PlacedWindowLook& look, bool* open = nullptr);

}  // namespace kv
