/*
 * Holds the state behind a window with a local and a server pane and turns clicks, buttons and
 * dialog rows into local file operations or commands for a worker. Server work goes out through
 * send_browser_command, which marks the window busy; the answers come back as events that
 * apply_browser_events drains and apply_event writes into the same FileBrowser. Selections are
 * indexes into the entry lists, so code that replaces a list clears or rebuilds the selection with
 * it. After a command that changes a folder has ended, list_changed_folders brings other windows
 * on that folder up to date.
 */
#include "files/browser_window.hpp"

#include <algorithm>
#include <cstdio>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "files/local_files.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace {

// append_log lets the log grow to the limit and then cuts it back to the kept size, so at least
// 2000 bytes are added between two cuts instead of the text being moved on each append. The kept
// size must stay below the limit.
constexpr std::size_t kLogLimit = 8000;
constexpr std::size_t kLogKept = 6000;
// Longer names are shown cut (a listing line may be a megabyte long).
constexpr std::size_t kShownNameLimit = 1024;

template <class Kind>
bool dialog_is(const FileBrowser& browser) {
    return std::holds_alternative<Kind>(browser.dialog.value);
}

// False also stands for the rows that are neither Rename nor Delete, so the caller has to check
// the kind first, or a New folder row would pass for one of the local side.
bool dialog_on_server(const BrowserDialog& dialog) {
    if (const auto* rename = std::get_if<BrowserDialog::RenameEntry>(&dialog.value)) return rename->on_server;
    if (const auto* del = std::get_if<BrowserDialog::ConfirmDelete>(&dialog.value)) return del->on_server;
    return false;
}

// Closes the Rename and Delete rows of one side (and on the server side the
// Permissions row too).
void close_side_dialogs(FileBrowser& browser, bool server) {
    // A Rename row stores an index and a Delete row acts on whatever is selected when it is
    // confirmed, so neither may outlive the listing or selection it was opened for. A New folder
    // row depends on neither and stays open.
    const bool rename_or_delete = dialog_is<BrowserDialog::RenameEntry>(browser) ||
                                  dialog_is<BrowserDialog::ConfirmDelete>(browser);
    if ((rename_or_delete && dialog_on_server(browser.dialog) == server) ||
        (server && dialog_is<BrowserDialog::EditPermissions>(browser)))
        browser.dialog = {};
}

// The status while a listing of `folder` runs.
void show_listing(FileBrowser& browser, const std::string& folder, bool first) {
    // The folder is kept exactly as it was asked for, because apply_event compares it with the
    // folder of the Listing event to tell the awaited listing from one that follows a command.
    browser.listing_wait = FileBrowser::ListingWait{folder, first};
    browser.status = "Listing " + quoted_part(folder) + "\xE2\x80\xA6";
}

// Common end of Done and Failed. A failed command reports its changed folder too, since part of
// its work may have been done before it stopped.
void finish_command(FileBrowser& browser, std::string status, bool failed) {
    // A finished command without a changed folder, such as a failed List, leaves an earlier
    // changed in place for list_changed_folders to pick up.
    if (browser.changing) browser.changed = std::exchange(browser.changing, std::nullopt);
    browser.listing_wait.reset();
    browser.status = std::move(status);
    browser.busy = false;
    browser.failed = failed;
    browser.progress.reset();
    // A download may have added files to the folder shown here. The refresh keeps the selection by
    // name.
    refresh_local_pane(browser.local_pane);
}

// Takes the event by value so that the branches can move its strings into the browser. The branch
// is picked at compile time by event type; a type without a branch would compile and be ignored.
void apply_event(FileBrowser& browser, BrowserEvent event) {
    std::visit(
        [&browser](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, BrowserEvent::Log>) {
                append_log(browser.log_text, e.text);
            } else if constexpr (std::is_same_v<E, BrowserEvent::Connected>) {
                browser.connected = true;
                // Copied, not moved, because the folder is needed again for the path box and for
                // the listing wait.
                browser.remote_folder = e.folder;
                browser.remote_path_text = e.folder;
                // The first listing follows at once.
                show_listing(browser, e.folder, true);
            } else if constexpr (std::is_same_v<E, BrowserEvent::Listing>) {
                // The listing the status waited for is the newest result;
                // one that follows a command leaves the command's.
                if (browser.listing_wait && browser.listing_wait->folder == e.folder) {
                    // The count is read here because e.entries is moved away further down. The
                    // first listing after connecting says "Connected"; a later one says, for
                    // example, "Listed /srv: 12 item(s)".
                    browser.status = browser.listing_wait->first ? std::string("Connected")
                                                                 : "Listed " + quoted_part(e.folder) + ": " +
                                                                       std::to_string(e.entries.size()) + " item(s)";
                    browser.failed = false;
                    browser.listing_wait.reset();
                }
                // The copy has to come before the move on the next line, which leaves e.folder
                // without a reliable value.
                browser.remote_folder = e.folder;
                browser.remote_path_text = std::move(e.folder);
                browser.remote_entries = std::move(e.entries);
                browser.listing_note = std::move(e.note);
                // The old indexes would point at other entries of the new list. The rows that rely
                // on them are closed for the same reason.
                browser.remote_selection.clear();
                close_side_dialogs(browser, true);
                browser.busy = false;
            } else if constexpr (std::is_same_v<E, BrowserEvent::Progress>) {
                browser.progress = TransferProgress{std::move(e.name), e.done, e.total};
            } else if constexpr (std::is_same_v<E, BrowserEvent::Done>) {
                finish_command(browser, std::move(e.status), false);
            } else if constexpr (std::is_same_v<E, BrowserEvent::Failed>) {
                finish_command(browser, std::move(e.status), true);
            } else if constexpr (std::is_same_v<E, BrowserEvent::Disconnected>) {
                // Once this is set, shows_connected_view turns false and apply_browser_events no
                // longer puts its general "Disconnected" over the reason. It is a copy because the
                // status takes the string itself below.
                browser.disconnect_reason = e.reason;
                browser.listing_wait.reset();
                // The command was cut off without a Done or Failed, so no change is announced to
                // the other windows.
                browser.changing.reset();
                browser.status = std::move(e.reason);
                browser.busy = false;
                browser.failed = true;
                browser.progress.reset();
            } else if constexpr (std::is_same_v<E, BrowserEvent::Ask>) {
                browser.password_offer.emplace(std::move(e.user), std::move(e.password));
                std::fill(e.password.begin(), e.password.end(), '\0');
            }
        },
        std::move(event.value));
}

std::string count_text(std::size_t n) { return std::to_string(n); }

// The folder above, none at a root.
std::optional<std::filesystem::path> local_parent(const std::filesystem::path& folder) {
    // A trailing slash has to go first, or parent_path would merely strip it: "/home/anna/"
    // becomes "/home/anna" and then gives "/home". At "/" the parent equals the path itself, and a
    // single relative name has an empty parent; both give no result.
    std::filesystem::path p = folder.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    std::filesystem::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    return parent;
}

}  // namespace

PasswordPair::~PasswordPair() {
    // Writing through a volatile pointer keeps the compiler from dropping the writes as useless
    // just before the string is destroyed.
    volatile char* p = password.data();
    for (std::size_t i = 0; i < password.size(); ++i) p[i] = 0;
}

FileBrowser new_file_browser(std::uint64_t id, const SessionProfile& profile, BrowserWorker worker,
                             std::string protocol_label) {
    FileBrowser browser;
    browser.commands = std::move(worker.commands);
    browser.answers = std::move(worker.answers);
    browser.events = std::move(worker.events);
    browser.cancel = std::move(worker.cancel);
    browser.server_label = profile.username.empty() ? profile.hostname : profile.username + "@" + profile.hostname;
    browser.server_key = protocol_label + "://" + std::string(trim(profile.username)) + "@" +
                         ascii_lower(trim(profile.hostname)) + ":" + std::to_string(profile.port);
    browser.status = "Connecting to " + profile.hostname + "\xE2\x80\xA6";
    browser.session_name = profile.name;
    browser.host = profile.hostname;
    browser.protocol_label = std::move(protocol_label);
    browser.id = id;
    browser.profile_id = profile.id;
    open_first_local_folder(browser.local_pane, profile.download_dir);
    return browser;
}

FileBrowser open_file_browser(std::uint64_t id, const SessionProfile& profile, std::optional<FtpStart> ftp,
                              SshToolLogin ssh_login) {
    // Whether ftp holds a value decides the protocol shown, and it is read before ftp is handed to
    // the worker.
    std::string label = ftp ? "FTP" : "SFTP";
    BrowserWorker worker = open_browser_worker(profile, std::move(ftp), std::move(ssh_login));
    return new_file_browser(id, profile, std::move(worker), std::move(label));
}

void apply_browser_events(FileBrowser& browser) {
    while (auto event = browser.events.try_recv()) apply_event(browser, std::move(*event));
    // Checked after the queue is drained, so a Disconnected event still waiting there sets its own
    // reason first. The general text is set once, but busy is cleared on each call, so a command
    // sent after the end does not leave the window busy.
    if (browser.events.disconnected()) {
        if (!browser.disconnect_reason) {
            browser.disconnect_reason = "Disconnected";
            browser.status = "Disconnected";
            browser.failed = true;
        }
        browser.busy = false;
        browser.progress.reset();
    }
}

// Does not refuse a command while another runs: callers test busy, either themselves or through
// button_enabled. There is one changing slot, so a second command would overwrite the folder noted
// for the first. The folders are noted at the start because the user may move to another local
// folder during a transfer.
void send_browser_command(FileBrowser& browser, BrowserCommand command) {
    // A Cancel of what ran before does not reach the new command.
    if (!browser.busy && browser.cancel) browser.cancel->store(false);
    if (const auto* list = std::get_if<BrowserCommand::List>(&command.value)) show_listing(browser, list->folder, false);
    // Every command but a listing changes a folder: a download this
    // computer's, the others the server folder shown.
    if (const auto* download = std::get_if<BrowserCommand::Download>(&command.value))
        browser.changing = FileBrowser::ChangedFolders{download->local_folder, std::nullopt};
    else if (const auto* upload = std::get_if<BrowserCommand::Upload>(&command.value))
        browser.changing = FileBrowser::ChangedFolders{std::nullopt, upload->remote_folder};
    else if (!std::holds_alternative<BrowserCommand::List>(command.value))
        browser.changing = FileBrowser::ChangedFolders{std::nullopt, browser.remote_folder};
    // Set before sending, and cleared when a Listing, Done, Failed or Disconnected event is
    // applied. The command is moved away last, after its kind has been looked at above.
    browser.busy = true;
    browser.failed = false;
    (void)browser.commands.send(std::move(command));
}

// Meant to run after the events have been applied, since finish_command is what fills changed.
// Each change is taken out once and compared with every other window; the changer itself is
// skipped because finish_command has already refreshed its local pane.
void list_changed_folders(std::vector<FileBrowser>& browsers) {
    for (FileBrowser& changer : browsers) {
        if (!changer.changed) continue;
        const FileBrowser::ChangedFolders folders = std::move(*changer.changed);
        changer.changed.reset();
        for (FileBrowser& other : browsers) {
            if (other.id == changer.id) continue;
            if (folders.local && other.local_pane.folder == *folders.local) refresh_local_pane(other.local_pane);
            // The server key and the folder text both have to match exactly. A window that is busy
            // is passed over, as its worker already has a command. A List notes no changing
            // folder, so this refresh does not set off another one in turn.
            if (folders.server && other.server_key == changer.server_key && other.remote_folder == *folders.server &&
                shows_connected_view(other) && !other.busy) {
                // Not the user's listing: the status keeps the last result.
                other.busy = true;
                (void)other.commands.send(BrowserCommand{BrowserCommand::List{other.remote_folder}});
            }
        }
    }
}

void set_status(FileBrowser& browser, std::string text, bool failed) {
    browser.status = std::move(text);
    browser.failed = failed;
    // A result of the user's own, newer than the listing that runs: the
    // listing does not take its place when it comes.
    browser.listing_wait.reset();
}

// Both are needed because a disconnect leaves connected set and merely records the reason.
bool shows_connected_view(const FileBrowser& browser) { return browser.connected && !browser.disconnect_reason; }

// Tries the profile's folder, then the home folder. If neither can be listed, the pane stays empty
// but keeps the wanted path, so Refresh tries that folder again.
void open_first_local_folder(LocalPane& pane, std::string_view download_dir) {
    const std::filesystem::path wanted = expand_home(trim(download_dir));
    if (open_local_folder(pane, wanted)) return;
    if (open_local_folder(pane, expand_home("~"))) return;
    pane.folder = wanted;
    pane.path_text = wanted.string();
    pane.entries.clear();
    pane.selection.clear();
}

// Lists first and touches the pane after that has worked, so on failure the folder, its entries
// and the selection stay as they were. Callers rely on this to try another folder or just show the
// error.
std::expected<void, std::string> open_local_folder(LocalPane& pane, const std::filesystem::path& folder) {
    auto entries = list_local_folder(folder);
    if (!entries) return std::unexpected(entries.error());
    // "/home/anna/" is shown as "/home/anna" ("~" expands to the former).
    pane.folder = !folder.has_filename() && folder.has_relative_path() ? folder.parent_path() : folder;
    pane.path_text = pane.folder.string();
    pane.entries = std::move(*entries);
    pane.selection.clear();
    return {};
}

// Keeps the selection by name, since indexes shift when files come or go. With a, b, c and c
// selected (index 2), a new file aa gives a, aa, b, c and the selection becomes index 3. Names
// that are gone drop out. If the folder cannot be read, the old list stays; the path box is not
// touched, so text being typed there survives.
void refresh_local_pane(LocalPane& pane) {
    auto entries = list_local_folder(pane.folder);
    if (!entries) return;
    std::vector<std::string> selected;
    // The names have to be collected before the entries they come from are replaced.
    for (std::size_t index : pane.selection)
        if (index < pane.entries.size()) selected.push_back(pane.entries[index].name);
    pane.entries = std::move(*entries);
    pane.selection.clear();
    if (selected.empty()) return;
    // Sorted for the binary search below, which keeps large selections in large folders quick. The
    // rebuilt selection follows the order of the list, so the anchor for a Shift click becomes the
    // lowest selected row on screen.
    std::sort(selected.begin(), selected.end());
    for (std::size_t i = 0; i < pane.entries.size(); ++i)
        if (std::binary_search(selected.begin(), selected.end(), pane.entries[i].name)) pane.selection.push_back(i);
}

void navigate_local(FileBrowser& browser, const std::filesystem::path& folder) {
    if (auto opened = open_local_folder(browser.local_pane, folder); !opened) {
        set_status(browser, opened.error(), true);
        // The path box may hold the path that could not be opened, so it goes back to the folder
        // still shown.
        browser.local_pane.path_text = browser.local_pane.folder.string();
    }
    close_side_dialogs(browser, false);
}

// The last element of the selection is the anchor from which a Shift click extends. Shift goes
// before Ctrl, but with nothing selected it has no anchor and the click counts as a Ctrl or plain
// one.
bool click_row(std::vector<std::size_t>& selection, std::size_t index, bool shift, bool ctrl) {
    if (shift && !selection.empty()) {
        const std::size_t anchor = selection.back();
        const std::size_t low = std::min(anchor, index), high = std::max(anchor, index);
        selection.clear();
        // The anchor is left out of the range and added last, so the next Shift click starts from
        // the same row. From {2}, Shift on 5 gives {3, 4, 5, 2}, and Shift on 0 then gives {0, 1,
        // 2}.
        for (std::size_t i = low; i <= high; ++i)
            if (i != anchor) selection.push_back(i);
        selection.push_back(anchor);
    } else if (ctrl) {
        // A row added with Ctrl becomes the new anchor. Taking away the anchor row makes the one
        // selected before it the anchor.
        auto at = std::find(selection.begin(), selection.end(), index);
        if (at != selection.end())
            selection.erase(at);
        else
            selection.push_back(index);
    } else {
        selection.assign(1, index);
    }
    return true;
}

std::vector<std::filesystem::path> selected_local_paths(const FileBrowser& browser) {
    const LocalPane& pane = browser.local_pane;
    std::vector<std::filesystem::path> paths;
    for (std::size_t index : pane.selection)
        if (index < pane.entries.size()) paths.push_back(pane.folder / pane.entries[index].name);
    return paths;
}

// Turns the selected indexes into full server paths, in selection order; an index past the end of
// the list is skipped.
std::vector<TransferItem> selected_server_items(const FileBrowser& browser) {
    std::vector<TransferItem> items;
    for (std::size_t index : browser.remote_selection) {
        if (index >= browser.remote_entries.size()) continue;
        const RemoteEntry& entry = browser.remote_entries[index];
        // A link to a folder is passed on as not being a folder, so a Delete question does not
        // announce it as a folder with everything in it.
        items.push_back(TransferItem{join_remote_path(browser.remote_folder, entry.name), entry.is_dir && !entry.is_link});
    }
    return items;
}

// Does not test busy itself; the Upload button and the double click do that before they call it.
void upload_selection(FileBrowser& browser) {
    std::vector<std::filesystem::path> paths = selected_local_paths(browser);
    if (paths.empty()) return;
    send_browser_command(browser, BrowserCommand{BrowserCommand::Upload{std::move(paths), browser.remote_folder}});
}

void download_selection(FileBrowser& browser) {
    std::vector<TransferItem> items = selected_server_items(browser);
    if (items.empty()) return;
    send_browser_command(browser,
                         BrowserCommand{BrowserCommand::Download{std::move(items), browser.local_pane.folder}});
}

void local_selection_changed(FileBrowser& browser) { close_side_dialogs(browser, false); }
void remote_selection_changed(FileBrowser& browser) { close_side_dialogs(browser, true); }

void local_double_click(FileBrowser& browser, std::size_t index) {
    LocalPane& pane = browser.local_pane;
    if (index >= pane.entries.size()) return;
    // Opening a local folder needs no worker, so it works during a transfer, while uploading a
    // file has to wait until the window is free.
    if (pane.entries[index].is_dir) {
        navigate_local(browser, pane.folder / pane.entries[index].name);
    } else if (!browser.busy) {
        // The selection is replaced first because upload_selection sends whatever is selected.
        pane.selection.assign(1, index);
        upload_selection(browser);
    }
}

void remote_double_click(FileBrowser& browser, std::size_t index) {
    // Unlike on the local side, opening a folder needs the worker as well, so a busy window
    // ignores the whole click.
    if (browser.busy || index >= browser.remote_entries.size()) return;
    const RemoteEntry& entry = browser.remote_entries[index];
    if (entry.is_dir) {
        send_browser_command(browser,
                             BrowserCommand{BrowserCommand::List{join_remote_path(browser.remote_folder, entry.name)}});
    } else {
        browser.remote_selection.assign(1, index);
        download_selection(browser);
    }
}

void go_to_local_path(FileBrowser& browser) {
    const std::string_view text = trim(browser.local_pane.path_text);
    if (text.empty()) return;
    // text points into path_text, which navigate_local overwrites; the path it works on is built
    // before that.
    navigate_local(browser, expand_home(text));
}

void go_to_remote_path(FileBrowser& browser) {
    if (browser.busy) return;
    const std::string_view text = trim(browser.remote_path_text);
    if (text.empty()) return;
    send_browser_command(browser, BrowserCommand{BrowserCommand::List{std::string(text)}});
}

// Local buttons other than Upload work while busy because they act directly on this computer;
// those of the server side need the worker. press_button relies on these rules: its Rename cases
// read the first selected row, which exists because exactly one is required.
bool button_enabled(const FileBrowser& browser, BrowserButton button) {
    const std::size_t local = browser.local_pane.selection.size();
    const std::size_t remote = browser.remote_selection.size();
    switch (button) {
        case BrowserButton::LocalUp:
        case BrowserButton::LocalHome:
        case BrowserButton::LocalRefresh:
        case BrowserButton::LocalNewFolder: return true;
        case BrowserButton::Upload: return !browser.busy && local != 0;
        case BrowserButton::LocalRename: return local == 1;
        case BrowserButton::LocalDelete: return local != 0;
        case BrowserButton::RemoteUp:
        case BrowserButton::RemoteRefresh:
        case BrowserButton::RemoteNewFolder: return !browser.busy;
        case BrowserButton::Download:
        case BrowserButton::RemotePermissions:
        case BrowserButton::RemoteDelete: return !browser.busy && remote != 0;
        case BrowserButton::RemoteRename: return !browser.busy && remote == 1;
    }
    return false;
}

void press_button(FileBrowser& browser, BrowserButton button) {
    // Tested again here, so a press that comes in after the state has changed does nothing.
    if (!button_enabled(browser, button)) return;
    LocalPane& pane = browser.local_pane;
    switch (button) {
        case BrowserButton::LocalUp:
            if (auto parent = local_parent(pane.folder)) navigate_local(browser, *parent);
            break;
        case BrowserButton::LocalHome: navigate_local(browser, expand_home("~")); break;
        // Passes a copy, because navigate_local takes a reference and the pane's own folder is
        // assigned while that reference is in use.
        case BrowserButton::LocalRefresh: navigate_local(browser, std::filesystem::path(pane.folder)); break;
        case BrowserButton::Upload: upload_selection(browser); break;
        case BrowserButton::LocalNewFolder:
        case BrowserButton::RemoteNewFolder:
            browser.dialog = BrowserDialog{BrowserDialog::NewFolder{button == BrowserButton::RemoteNewFolder}};
            browser.input_text.clear();
            break;
        case BrowserButton::LocalRename: {
            const std::size_t index = pane.selection.front();
            browser.dialog = BrowserDialog{BrowserDialog::RenameEntry{index, false}};
            browser.input_text = index < pane.entries.size() ? pane.entries[index].name : std::string();
            break;
        }
        case BrowserButton::RemoteRename: {
            const std::size_t index = browser.remote_selection.front();
            browser.dialog = BrowserDialog{BrowserDialog::RenameEntry{index, true}};
            browser.input_text =
                index < browser.remote_entries.size() ? browser.remote_entries[index].name : std::string();
            break;
        }
        case BrowserButton::LocalDelete: browser.dialog = BrowserDialog{BrowserDialog::ConfirmDelete{false}}; break;
        case BrowserButton::RemoteDelete: browser.dialog = BrowserDialog{BrowserDialog::ConfirmDelete{true}}; break;
        case BrowserButton::RemoteUp:
            send_browser_command(browser, BrowserCommand{BrowserCommand::List{server_parent(browser.remote_folder)}});
            break;
        case BrowserButton::RemoteRefresh:
            send_browser_command(browser, BrowserCommand{BrowserCommand::List{browser.remote_folder}});
            break;
        case BrowserButton::Download: download_selection(browser); break;
        // The paths are gathered now, when the row opens, and not when it is applied. A change of
        // the selection or the listing closes the row.
        case BrowserButton::RemotePermissions: browser.dialog = BrowserDialog{permissions_for_selection(browser)}; break;
    }
}

// Works on the text alone, without asking the server. "/srv/www/" loses its last slash and gives
// "/srv"; "/srv" gives "/", and so do "/", an empty text and a name without any slash.
std::string server_parent(std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(folder.substr(0, slash));
}

// Accepts a single name within the current folder: a slash, "." or ".." would lead somewhere else.
// Outer blanks are dropped first, so " notes " gives "notes". A backslash is refused for local
// names but may be part of a server name.
std::optional<std::string> dialog_name(std::string_view input_text, bool on_server) {
    const std::string_view name = trim(input_text);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
    if (!on_server && name.find('\\') != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

// Returns false when the row should stay open, for a name that is not accepted or a server that is
// busy, and true once the row has been closed, even if the operation then failed.
bool confirm_name_row(FileBrowser& browser) {
    const auto* new_folder = std::get_if<BrowserDialog::NewFolder>(&browser.dialog.value);
    const auto* rename = std::get_if<BrowserDialog::RenameEntry>(&browser.dialog.value);
    if (!new_folder && !rename) return false;
    const bool on_server = new_folder ? new_folder->on_server : rename->on_server;
    const std::optional<std::string> name = dialog_name(browser.input_text, on_server);
    if (!name || (on_server && browser.busy)) return false;
    // rename points into the dialog, which the next statement replaces, so the index has to be
    // copied out first.
    const std::optional<std::size_t> index = rename ? std::optional(rename->index) : std::nullopt;
    browser.dialog = {};

    if (on_server) {
        const std::string target = join_remote_path(browser.remote_folder, *name);
        if (!index) {
            send_browser_command(browser, BrowserCommand{BrowserCommand::MakeFolder{target}});
        } else if (*index < browser.remote_entries.size()) {
            std::string from = join_remote_path(browser.remote_folder, browser.remote_entries[*index].name);
            send_browser_command(browser, BrowserCommand{BrowserCommand::Rename{std::move(from), target}});
        }
        return true;
    }

    LocalPane& pane = browser.local_pane;
    const std::filesystem::path target = pane.folder / *name;
    if (!index) {
        if (auto made = make_local_folder(pane.folder, *name))
            set_status(browser, "Made folder " + target.string(), false);
        else
            set_status(browser, "Cannot make " + target.string() + ": " + made.error().text, true);
    } else if (*index < pane.entries.size()) {
        const std::filesystem::path from = pane.folder / pane.entries[*index].name;
        auto renamed = rename_local_entry(pane.folder, pane.entries[*index].name, *name);
        if (renamed)
            set_status(browser, "Renamed", false);
        else if (renamed.error().exists)
            set_status(browser, target.string() + " already exists", true);
        else
            set_status(browser, "Cannot rename " + from.string() + ": " + renamed.error().text, true);
    } else {
        return true;
    }
    // Also done after a failure, as the folder may differ from the list on screen.
    refresh_local_pane(pane);
    return true;
}

// Counts the entries confirm_delete would act on, leaving out stale indexes. Three selected
// entries with one folder among them read "Delete 3 item(s) from the server, including 1 folder(s)
// and everything in them?"; without folders the text speaks of files.
std::string delete_question(const FileBrowser& browser, bool on_server) {
    std::size_t items = 0, folders = 0;
    if (on_server) {
        for (const TransferItem& item : selected_server_items(browser)) {
            ++items;
            folders += item.is_dir ? 1 : 0;
        }
        if (folders == 0) return "Delete " + count_text(items) + " file(s) from the server?";
        return "Delete " + count_text(items) + " item(s) from the server, including " + count_text(folders) +
               " folder(s) and everything in them?";
    }
    const LocalPane& pane = browser.local_pane;
    for (std::size_t index : pane.selection) {
        if (index >= pane.entries.size()) continue;
        ++items;
        // The same rule selected_server_items applies for the server side: a link to a folder does
        // not count as one.
        folders += pane.entries[index].is_dir && !pane.entries[index].is_link ? 1 : 0;
    }
    if (folders == 0) return "Permanently delete " + count_text(items) + " file(s) from this computer?";
    return "Permanently delete " + count_text(items) + " item(s) from this computer, including " +
           count_text(folders) + " folder(s) and everything in them?";
}

bool delete_enabled(const FileBrowser& browser, bool on_server) { return !on_server || !browser.busy; }

// Acts on the selection as it is now. Server entries go to the worker as one command; local ones
// are deleted here one by one, and the first failure ends the loop, leaving the rest in place.
void confirm_delete(FileBrowser& browser, bool on_server) {
    if (!delete_enabled(browser, on_server)) return;
    browser.dialog = {};
    if (on_server) {
        std::vector<TransferItem> items = selected_server_items(browser);
        if (!items.empty()) send_browser_command(browser, BrowserCommand{BrowserCommand::Delete{std::move(items)}});
        return;
    }
    LocalPane& pane = browser.local_pane;
    std::size_t count = 0;
    std::optional<std::string> failure;
    for (std::size_t index : pane.selection) {
        if (index >= pane.entries.size()) continue;
        ++count;
        const std::string& name = pane.entries[index].name;
        if (auto deleted = delete_local_entry(pane.folder, name); !deleted) {
            failure = "Cannot delete " + (pane.folder / name).string() + ": " + deleted.error().text;
            break;
        }
    }
    if (failure)
        set_status(browser, std::move(*failure), true);
    else
        set_status(browser, "Deleted " + count_text(count) + " item(s)", false);
    // Cleared before the refresh, which would otherwise select the entries that were not deleted
    // again. The refresh is needed after a failure too, since earlier entries may be gone.
    pane.selection.clear();
    refresh_local_pane(pane);
}

// The row starts from the permissions of the first selected entry, although they will be set on
// all the paths. If that entry has none listed, the mode stays 0644; later entries are not
// consulted.
BrowserDialog::EditPermissions permissions_for_selection(const FileBrowser& browser) {
    BrowserDialog::EditPermissions dialog;
    for (const TransferItem& item : selected_server_items(browser)) dialog.paths.push_back(item.path);
    dialog.mode = 0644;
    for (std::size_t index : browser.remote_selection) {
        if (index >= browser.remote_entries.size()) continue;
        // Keeps the nine permission bits and setuid, setgid and sticky, and drops anything above
        // them: 0100755 becomes 0755.
        if (const auto& permissions = browser.remote_entries[index].permissions) dialog.mode = *permissions & 07777;
        break;
    }
    return dialog;
}

void apply_permissions(FileBrowser& browser) {
    auto* dialog = std::get_if<BrowserDialog::EditPermissions>(&browser.dialog.value);
    if (!dialog || browser.busy) return;
    // Copies the paths and the mode out of the dialog before it is cleared, since dialog points
    // into it.
    BrowserCommand command{BrowserCommand::SetPermissions{dialog->paths, dialog->mode}};
    browser.dialog = {};
    send_browser_command(browser, std::move(command));
}

void close_dialog(FileBrowser& browser) { browser.dialog = {}; }

// Judges by the end of the log whether an answer is being asked for and whether typing should be
// hidden. The line ends are trimmed for the wording tests, but the last secret test looks at the
// untrimmed log: "Verification code: " is hidden because of its colon and blank, while "Continue
// (yes/no)?" is a question shown openly.
AnswerPrompt answer_prompt(std::string_view log) {
    std::string_view end = log;
    while (!end.empty() && (end.back() == ' ' || end.back() == '\t' || end.back() == '\n' || end.back() == '\r'))
        end.remove_suffix(1);
    const std::string prompt = ascii_lower(end);
    AnswerPrompt answer;
    answer.question = !prompt.empty() && (prompt.back() == ':' || prompt.back() == '?');
    const bool secret = prompt.ends_with("password:") || prompt.ends_with("passphrase:") ||
                        prompt.find("passphrase for") != std::string::npos || prompt.ends_with("pin:") ||
                        log.ends_with(": ");
    // The yes/no exception matters because "passphrase for" is looked for anywhere in the log, so
    // an earlier prompt could otherwise hide a plain yes or no.
    answer.masked = secret && !prompt.ends_with("(yes/no)?");
    return answer;
}

void submit_answer(FileBrowser& browser) {
    std::string line = std::exchange(browser.answer_text, std::string());
    // A carriage return is what a terminal sends for the Enter key. The log gets a line break but
    // not the answer, which may be a password.
    line += '\r';
    (void)browser.answers.send(std::move(line));
    append_log(browser.log_text, "\n");
}

void append_log(std::string& log, std::string_view text) {
    log += text;
    if (log.size() <= kLogLimit) return;
    // With 8010 bytes the cut starts at 2010. It then moves forward past UTF-8 continuation bytes,
    // so the kept text does not begin in the middle of a character and may be a few bytes shorter
    // than 6000.
    std::size_t cut = log.size() - kLogKept;
    while (cut < log.size() && (static_cast<unsigned char>(log[cut]) & 0xC0) == 0x80) ++cut;
    log.erase(0, cut);
}

void answer_password_offer(FileBrowser& browser, bool remember) {
    if (!browser.password_offer) return;
    if (remember) browser.remember_request = std::move(*browser.password_offer);
    browser.password_offer.reset();
}

void upload_dropped_files(FileBrowser& browser) {
    // The list is emptied before the checks, so files dropped while the window is busy or not
    // connected are forgotten and not uploaded by surprise later.
    std::vector<std::string> dropped = std::exchange(browser.dropped_files, {});
    if (dropped.empty() || !shows_connected_view(browser) || browser.busy) return;
    std::vector<std::filesystem::path> paths(dropped.begin(), dropped.end());
    send_browser_command(browser, BrowserCommand{BrowserCommand::Upload{std::move(paths), browser.remote_folder}});
}

// Shifts each new window by 36 so that it does not cover the last one, starting over after six. Id
// 8 in an area 1200 wide gives a step of 72 and a width of 900: from (132, 142) to (1032, 722).
// The width stays between 640 and 1040 even if the area is narrower.
ScreenRect default_browser_rect(std::uint64_t id, float area_width) {
    const float step = 36.0F * static_cast<float>(id % 6);
    const float width = std::clamp(area_width - 300.0F, 640.0F, 1040.0F);
    return ScreenRect{60.0F + step, 70.0F + step, 60.0F + step + width, 70.0F + step + 580.0F};
}

bool is_pointer_over_browser(const std::optional<ScreenRect>& rect,
                             const std::optional<std::pair<float, float>>& pointer) {
    // Without a known window or pointer position the answer is yes, so a missing position does not
    // rule the window out.
    if (!rect || !pointer) return true;
    const auto [x, y] = *pointer;
    return x >= rect->min_x && x <= rect->max_x && y >= rect->min_y && y <= rect->max_y;
}

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    // The first pass runs whatever the value, which takes unit from -1 to a valid index. 1536
    // gives "1.5 KB"; 1048576 is divided twice and gives "1.0 MB". It stops at TB, so larger sizes
    // show a larger number there.
    while (unit < 3 && (unit < 0 || value >= 1024.0)) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

// Goes through the nine bits from owner read (0400) down to others' execute, so 0640 for a file
// gives "-rw-r-----". Setuid, setgid and sticky are not shown.
std::string format_permissions(std::uint32_t mode, bool is_dir) {
    std::string text(10, '-');
    if (is_dir) text[0] = 'd';
    static constexpr char kLetters[] = {'r', 'w', 'x'};
    for (int bit = 0; bit < 9; ++bit)
        if (mode & (0400u >> bit)) text[1 + bit] = kLetters[bit % 3];
    return text;
}

std::string format_modified(const TimeStamp& time) {
    const LocalDateTime t = local_date_time(time.seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    return text;
}

// Names come from the server and may hold any bytes, so control characters are written as escapes
// to keep a line break from upsetting the row: a name of a, line feed, b shows as "a\x0ab".
// Printable ASCII within the limit is returned unchanged without decoding.
std::string visible_name(std::string_view name) {
    const bool plain = name.size() <= kShownNameLimit && std::all_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
    if (plain) return std::string(name);
    std::string out;
    // The extra 8 cover the overshoot: at 1023 bytes one more six-byte escape still fits in,
    // followed by the three bytes of the ellipsis.
    out.reserve(std::min(name.size(), kShownNameLimit) + 8);
    std::size_t pos = 0;
    while (pos < name.size()) {
        // Measured on the output, where escapes take more room than the bytes they stand for. The
        // test sits inside the loop, so the ellipsis appears just when part of the name is left
        // over.
        if (out.size() >= kShownNameLimit) {
            out += "\xE2\x80\xA6";
            break;
        }
        const char32_t cp = next_code_point(name, pos);
        char escape[16];
        if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
            out += escape;
        } else if (cp >= 0x80 && cp < 0xA0) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
            out += escape;
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

std::string listing_name(const RemoteEntry& entry) {
    std::string text = visible_name(entry.name);
    // The folder test comes first, so a link to a folder gets the slash and not the arrow, which
    // matches the double click that opens it.
    if (entry.is_dir)
        text += '/';
    else if (entry.is_link)
        text += " ->";
    return text;
}

}  // namespace kv
