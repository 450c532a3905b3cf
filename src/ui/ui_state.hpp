// What the views keep between frames that is no business of the application
// object: sizes the user dragged panels to, each tab's terminal view, the VGA
// font texture and the terminal fonts in the atlas.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <imgui.h>

#include "app/pane_tree.hpp"
#include "ui/panels/activity.hpp"
#include "ui/remote_desktop/remote_view.hpp"
#include "ui/terminal_font_set.hpp"
#include "ui/terminal_view/view_state.hpp"

namespace kv {

struct UiState {
    float activity_height = 130;  // points
    float sessions_width = 240;   // points

    // The Activity panel's selection.
    ActivitySelection activity_selection;
    // By tab id; a view goes with its tab.
    std::map<std::uint64_t, TerminalView> views;
    std::map<std::uint64_t, RemoteDesktopView> remote_views;
    // Built the first time a terminal is drawn; none when that failed.
    std::optional<ImTextureID> vga_texture;
    bool vga_texture_tried = false;
    // The main window's panes as the last frame laid them out.
    std::vector<PaneSlot> pane_slots;
    // The text the main window's frame sent to the active tab before drawing
    // (send_typing_ahead), in order; its terminal's own actions for it then
    // send nothing again.
    std::vector<std::string> typed_ahead;
    // The toolkit's number of the frame whose input that was.
    std::optional<int> typing_ahead_frame;
    // How long that frame waits for the host's echo of it (take_in_echo).
    std::chrono::microseconds echo_wait{1000};
    // Whether a popup was open when each window's last frame ended, by the
    // window's toolkit context.
    std::map<const void*, bool> popups_open_at_frame_end;
    // Shared with the font seam of the application's environment.
    std::shared_ptr<TerminalFontSet> terminal_fonts = std::make_shared<TerminalFontSet>();
};

}  // namespace kv
