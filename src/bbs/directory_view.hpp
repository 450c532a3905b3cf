// What the "BBS Directory" window and its small windows show and what their
// buttons do, without drawing anything: the texts of a table row, the
// labels and states of the buttons, and the actions the window hands back,
// carried out on the directory after the window was drawn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bbs/directory.hpp"
#include "bbs/list_download.hpp"
#include "bbs/open_entry.hpp"

namespace kv {

// What the user did in the directory window this frame.
enum class DirectoryAction : std::uint8_t { None, Connect, Save, Add, Edit, Remove, Accept, Lists, Update, Close };

// The answer of the login prompt this frame.
enum class LoginAnswer : std::uint8_t { None, Telnet, Ssh, Cancel };

// Text from a list or a user, made safe to show: control characters become
// visible as "\x" and two hexadecimal digits, text that is not UTF-8 is
// repaired, and past `max_chars` characters the rest becomes "…". Line
// breaks stay when `keep_line_breaks` is set (descriptions), so do tabs.
std::string visible_text(std::string_view text, bool keep_line_breaks = false, std::size_t max_chars = 400);

// A name for a window title: visible, at most 80 characters, and with no
// "##" left in it (the toolkit would end the title there).
std::string title_text(std::string_view text);

// The cells of an entry's row, from the stored entry (its override applied
// here), each visible and shortened.
struct EntryRowCells {
    std::string name;
    std::string address;  // the host and the note on a new address or the user's choice
    std::string port;
    std::string type;
    std::string last_connected;  // local time, or empty
};
EntryRowCells entry_row_cells(const Entry& stored);

// The text of the description area: the description and the note on a new
// address.
std::string entry_description_text(const Entry& stored);

// The labels and states of the button row for the selected entry (none
// when nothing is selected or the entry is gone).
struct DirectoryButtons {
    bool connect_enabled = false;  // Connect and Save as session
    std::string edit_label = "Edit\xE2\x80\xA6";
    bool edit_enabled = false;
    std::string remove_label = "Remove";
    bool remove_enabled = false;
    bool show_accept = false;
    std::string update_label = "Update lists";
    bool update_enabled = true;
};
DirectoryButtons directory_buttons(const Entry* selected, std::uint32_t pending_downloads);

// Carries out the window's connect request (a double-clicked row) and its
// action. Failures and messages go to the status line as the window shows
// them.
void connect_directory_row(BbsDirectory& dir, BbsOpenEnv& env, const std::string& id);
void carry_out_directory_action(BbsDirectory& dir, BbsOpenEnv& env, DirectoryAction action,
                                const ListDownloadSettings& downloads = {});

// The login prompt's answer: checks the typed port or user name, records the
// choice and opens the entry; a failed check leaves the prompt open with its
// error.
void answer_login_prompt(BbsDirectory& dir, BbsOpenEnv& env, LoginAnswer answer);

// The remove confirmation's answer.
void answer_remove_confirmation(BbsDirectory& dir, bool remove);

}  // namespace kv
