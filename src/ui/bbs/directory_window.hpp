// The "BBS Directory" window and the windows that belong to it: the login
// prompt for SSH entries without a user name, the entry editor, the "BBS
// lists" window and the remove confirmation. Each window hands back what
// the user did; show_bbs_directory carries it out after drawing.
#pragma once

#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "bbs/directory_view.hpp"
#include "ui/bbs/bbs_colours.hpp"
#include "ui/frame_window.hpp"

namespace kv {

// Takes in finished list downloads, then (while the directory is shown)
// draws its windows and applies what the user did. Once per frame of the
// main window.
void show_bbs_directory(AppState& app, FrameWindow& window);

// What the directory window hands back for one frame.
struct DirectoryWindowResult {
    std::optional<std::string> connect;  // a double-clicked row
    DirectoryAction action = DirectoryAction::None;
    bool closed = false;  // its close button
};

// The windows one by one, for the frame above and for benchmarks. `selected`
// is a copy of the selected entry as stored; `screenshot` leaves out hover
// fills and tooltips.
DirectoryWindowResult draw_directory_window(BbsDirectory& dir, const Entry* selected, const BbsColours& colours,
                                            bool screenshot);
LoginAnswer draw_login_prompt(BbsDirectory& dir, const BbsColours& colours);
enum class EditorAnswer : std::uint8_t { None, Ok, Cancel };
// The entry editor and the lists window; their "Add", "Remove" and
// "Restore" buttons act on the window's own copy at once.
EditorAnswer draw_entry_editor(EntryEditor& editor, const BbsColours& colours);
EditorAnswer draw_lists_window(ListsEditor& editor, const BbsColours& colours);
// None while unanswered; true: remove.
std::optional<bool> draw_remove_confirmation(const BbsDirectory& dir);

}  // namespace kv
