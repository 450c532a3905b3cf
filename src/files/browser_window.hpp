// One file browser window without its drawing: the state both panes show,
// the worker's events applied to it, and what every button, row click,
// double click, dialog row and drop does. The view (src/ui/file_browser)
// draws this state each frame and calls these operations; it decides
// nothing itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/session_profile.hpp"
#include "files/browser.hpp"
#include "files/remote_entry.hpp"

namespace kv {

// The running transfer as the last Progress told it.
struct TransferProgress {
    std::string name;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// The side on this computer.
struct LocalPane {
    std::filesystem::path folder;
    std::string path_text;
    std::vector<RemoteEntry> entries;
    std::vector<std::size_t> selection;  // the last one is the anchor
};

// The one dialog row of the bottom bar.
struct BrowserDialog {
    struct None {};
    struct NewFolder {
        bool on_server = false;
    };
    struct RenameEntry {
        std::size_t index = 0;
        bool on_server = false;
    };
    struct ConfirmDelete {
        bool on_server = false;
    };
    struct EditPermissions {
        std::vector<std::string> paths;
        std::uint32_t mode = 0;
    };
    std::variant<None, NewFolder, RenameEntry, ConfirmDelete, EditPermissions> value;
};

// A user name and an accepted password; the password is wiped when dropped.
struct PasswordPair {
    std::string user;
    std::string password;
    PasswordPair() = default;
    PasswordPair(std::string u, std::string p) : user(std::move(u)), password(std::move(p)) {}
    PasswordPair(const PasswordPair&) = delete;
    PasswordPair& operator=(const PasswordPair&) = delete;
    PasswordPair(PasswordPair&&) noexcept = default;
    PasswordPair& operator=(PasswordPair&&) noexcept = default;
    ~PasswordPair();
};

// A rectangle on the screen in the toolkit's units: min x, min y, max x, max y.
struct ScreenRect {
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct FileBrowser {
    Sender<BrowserCommand> commands;
    Sender<std::string> answers;
    Receiver<BrowserEvent> events;

    std::string server_label;  // "user@host" or the host
    std::string log_text;
    std::string answer_text;
    std::string remote_folder;
    std::string remote_path_text;
    std::vector<RemoteEntry> remote_entries;
    std::vector<std::size_t> remote_selection;  // the last one is the anchor
    std::string listing_note;  // what the server listing left out; empty when it is whole
    LocalPane local_pane;
    std::string status;
    // While a listing runs the status names its folder; when that folder's
    // listing arrives the status says what came ("Connected" for the first
    // one), unless something the user did meanwhile has given the status
    // its own result.
    struct ListingWait {
        std::string folder;
        bool first = false;
    };
    std::optional<ListingWait> listing_wait;
    std::string input_text;  // the name field of New Folder and Rename
    std::string session_name;
    std::string host;
    std::optional<std::string> disconnect_reason;
    std::optional<TransferProgress> progress;
    std::optional<PasswordPair> password_offer;
    // What the user chose to remember; the frame takes it after each frame.
    std::optional<PasswordPair> remember_request;
    BrowserDialog dialog;
    CancelFlag cancel;
    std::string protocol_label;  // "SFTP" or "FTP"
    std::uint64_t id = 0;
    std::uint64_t profile_id = 0;
    bool open = true;
    bool connected = false;
    bool busy = true;
    bool failed = false;

    // Which server the browser shows: the protocol, user, host and port, so
    // that browsers of one server know each other.
    std::string server_key;
    // The folders a command changes (a download's local folder, the server
    // folder of an upload or a change there), from when it is sent to when
    // it ends; then they wait in `changed` until the other browsers that
    // show them have listed them again (list_changed_folders).
    struct ChangedFolders {
        std::optional<std::filesystem::path> local;
        std::optional<std::string> server;
    };
    std::optional<ChangedFolders> changing;
    std::optional<ChangedFolders> changed;

    // Where the window was last drawn (none before its first frame), and the
    // files dropped over it in this frame.
    std::optional<ScreenRect> window_rect;
    std::vector<std::string> dropped_files;
};

// A browser on the window's ends of a started worker.
FileBrowser new_file_browser(std::uint64_t id, const SessionProfile& profile, BrowserWorker worker,
                             std::string protocol_label);
// Starts the worker (FTP when `ftp` is given, else SFTP) and gives its window.
FileBrowser open_file_browser(std::uint64_t id, const SessionProfile& profile, std::optional<FtpStart> ftp,
                              SshToolLogin ssh_login = {});

// Applies every waiting event in arrival order; a worker that is gone
// without saying so leaves "Disconnected".
void apply_browser_events(FileBrowser& browser);
// Marks the browser busy and queues the command; dropped when the worker is gone.
void send_browser_command(FileBrowser& browser, BrowserCommand command);
// After a command of one browser changed a folder that another one shows
// (this computer's, or one of the same server), that one lists it again:
// the local pane at once, the server folder when its worker is free (its
// status stays as it is).
void list_changed_folders(std::vector<FileBrowser>& browsers);
void set_status(FileBrowser& browser, std::string text, bool failed);
// The connected view shows while connected and no disconnect reason is set.
bool shows_connected_view(const FileBrowser& browser);

// The local pane: its first folder, navigation and a fresh listing that
// keeps the selected names selected.
void open_first_local_folder(LocalPane& pane, std::string_view download_dir);
std::expected<void, std::string> open_local_folder(LocalPane& pane, const std::filesystem::path& folder);
void refresh_local_pane(LocalPane& pane);
// Navigation asked for by the local buttons, the path field or a double
// click: a failure is the status and resets the path field; the local
// Rename and Delete rows close either way.
void navigate_local(FileBrowser& browser, const std::filesystem::path& folder);

// Selection by a click on row `index`; true when it changed (always, for a click).
bool click_row(std::vector<std::size_t>& selection, std::size_t index, bool shift, bool ctrl);
// The rows the local and server selections name, in selection order (out of
// range indices skipped): local paths, and server items whose folder flag
// is set only for folders that are not links.
std::vector<std::filesystem::path> selected_local_paths(const FileBrowser& browser);
std::vector<TransferItem> selected_server_items(const FileBrowser& browser);
void upload_selection(FileBrowser& browser);
void download_selection(FileBrowser& browser);
// A changed selection closes that side's Rename and Delete rows (and, on
// the server side, the Permissions row).
void local_selection_changed(FileBrowser& browser);
void remote_selection_changed(FileBrowser& browser);
void local_double_click(FileBrowser& browser, std::size_t index);
void remote_double_click(FileBrowser& browser, std::size_t index);
// The path fields' "Go": blank texts do nothing; the server side waits for
// the worker.
void go_to_local_path(FileBrowser& browser);
void go_to_remote_path(FileBrowser& browser);

// Toolbar buttons.
enum class BrowserButton : std::uint8_t {
    LocalUp,
    LocalHome,
    LocalRefresh,
    Upload,
    LocalNewFolder,
    LocalRename,
    LocalDelete,
    RemoteUp,
    RemoteRefresh,
    Download,
    RemoteNewFolder,
    RemoteRename,
    RemotePermissions,
    RemoteDelete,
};
bool button_enabled(const FileBrowser& browser, BrowserButton button);
void press_button(FileBrowser& browser, BrowserButton button);

// The parent the server "Up" lists: /home/user/ gives /home; /home, / and
// docs give /.
std::string server_parent(std::string_view folder);

// The dialog rows.
// The trimmed name of the New Folder or Rename row when it may be confirmed.
std::optional<std::string> dialog_name(std::string_view input_text, bool on_server);
// OK or Enter on the name row: false (the row stays) when the name is not
// valid, or for the server while the worker is busy.
bool confirm_name_row(FileBrowser& browser);
// The question of the Delete row for the current selection.
std::string delete_question(const FileBrowser& browser, bool on_server);
bool delete_enabled(const FileBrowser& browser, bool on_server);
void confirm_delete(FileBrowser& browser, bool on_server);
// The Permissions row's start for the current server selection, and its Apply.
BrowserDialog::EditPermissions permissions_for_selection(const FileBrowser& browser);
void apply_permissions(FileBrowser& browser);
void close_dialog(FileBrowser& browser);

// The answer row of the connecting view.
struct AnswerPrompt {
    bool question = false;  // the log ends in ":" or "?"
    bool masked = false;    // the field hides what is typed
};
AnswerPrompt answer_prompt(std::string_view log);
// "Send": the field's text and a carriage return go to the worker; the log
// gets a line feed, never the answer.
void submit_answer(FileBrowser& browser);
// Appends worker log text, keeping at most 8,000 bytes (then the last 6,000,
// cut at a character boundary).
void append_log(std::string& log, std::string_view text);

// "Remember password" (true) or "No".
void answer_password_offer(FileBrowser& browser, bool remember);
// Uploads the files dropped over the window in this frame into the server
// folder, unless the worker is busy; the drop is used up either way.
void upload_dropped_files(FileBrowser& browser);

// Where a browser window opens: 36 points further right and down for each
// id, starting again every six; 640 to 1,040 points wide (the drawing
// area's width less 300), 580 high.
ScreenRect default_browser_rect(std::uint64_t id, float area_width);
// Whether a drop at the pointer belongs to a browser drawn at `rect`; true
// when either is unknown.
bool is_pointer_over_browser(const std::optional<ScreenRect>& rect, const std::optional<std::pair<float, float>>& pointer);

// Cell texts.
std::string format_size(std::uint64_t bytes);
std::string format_permissions(std::uint32_t mode, bool is_dir);
std::string format_modified(const TimeStamp& time);
// A name as it is drawn: control characters as \xHH (C1 controls as
// \u0080 to \u009f) and bytes that are not UTF-8 as U+FFFD, so nothing a
// server sends can move the cursor or hide part of a name; a name longer
// than 1,024 bytes is cut there and ends in "…".
std::string visible_name(std::string_view name);
// The Name cell: "name/" for a folder, "name ->" for another link.
std::string listing_name(const RemoteEntry& entry);

}  // namespace kv
