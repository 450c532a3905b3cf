// The in-memory BBS directory: the list sources and entries of
// bbs-directory.json, loaded once per run, written back atomically, and never
// written over a file that could not be read and could not be kept aside.
// Everything here runs on the GUI thread under the application lock; list
// download threads only send to the `results` channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "bbs/directory_file.hpp"
#include "config/session_profile.hpp"
#include "core/channel.hpp"

namespace kv {

inline constexpr std::string_view kBbsDirectoryFile = "bbs-directory.json";
// The directory file is read whole on the GUI thread: a larger one is not
// read (changes are then not saved), and none larger is written.
inline constexpr std::uint64_t kBbsDirectoryFileLimit = 256ULL << 20;
inline constexpr std::string_view kBbsListsFolder = "bbs-lists";
inline constexpr std::string_view kBuiltinSource = "builtin";
inline constexpr std::string_view kManualSource = "manual";
inline constexpr std::string_view kBuiltinEntryId = "kelvaran-example-bbs";
inline constexpr std::string_view kRecentGroup = "Recent";
inline constexpr std::string_view kOwnGroup = "Your BBS systems";

// What one list download brought back.
struct ListNotModified {
    bool operator==(const ListNotModified&) const = default;
};
struct ListDownloaded {
    std::string bytes;
    std::string etag;
    std::string lastModified;
    bool operator==(const ListDownloaded&) const = default;
};
struct ListFailed {
    std::string text;
    bool operator==(const ListFailed&) const = default;
};
using ListDownloadResult = std::variant<ListNotModified, ListDownloaded, ListFailed>;
// (list name, result)
using ListResultMessage = std::pair<std::string, ListDownloadResult>;

struct GroupRow {
    std::string label;
    std::uint32_t count = 0;
    bool operator==(const GroupRow&) const = default;
};
struct EntryRow {
    std::string id;
    bool operator==(const EntryRow&) const = default;
};
using DirectoryRow = std::variant<GroupRow, EntryRow>;

// The "Log in to" prompt for an SSH2 entry without a user name.
struct LoginPrompt {
    std::string entry_id;
    std::string port_text;
    std::string user_text;
    std::string error;
    bool save_as_session = false;
    bool operator==(const LoginPrompt&) const = default;
};

// The entry editor: a BBS of the user's own being added or edited, or a
// listed one being copied into one of the user's own.
struct EntryEditor {
    std::string title;  // "Add a BBS", "Edit BBS" or "Copy to your BBS systems"
    Entry entry;
    std::string port_text;
    std::string error;
    std::optional<std::string> edited_id;  // none: OK makes a new entry
    bool operator==(const EntryEditor&) const = default;
};

// One row of the "BBS lists" window.
struct ListRow {
    std::string name;
    std::string url;
    bool operator==(const ListRow&) const = default;
};

struct ListsEditor {
    std::vector<ListRow> rows;
    std::string error;
    bool operator==(const ListsEditor&) const = default;
};

struct BbsDirectory {
    std::shared_ptr<Receiver<ListResultMessage>> results;
    std::filesystem::path config_folder;
    std::vector<ListSource> lists;
    std::vector<Entry> entries;
    std::string problem;
    bool save_blocked = false;
    std::string search;
    std::vector<DirectoryRow> rows;
    bool view_dirty = false;
    std::string status;
    std::vector<std::string> status_lines;
    std::optional<std::string> selected;
    std::optional<LoginPrompt> login;
    std::optional<EntryEditor> editor;
    std::optional<ListsEditor> lists_editor;
    // The entry the remove confirmation asks about.
    std::optional<std::string> pending_remove;
    std::uint32_t pending_downloads = 0;
    bool visible = false;
    bool loaded = false;
    // Where each entry id was in `entries` when the view was last rebuilt,
    // so the window finds the entry of a row without a search. Checked
    // before use: an entry that moved since is searched for.
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    };
    std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> entry_positions;
    // Changes with every rebuild of `rows`, and differs between directories,
    // so what a window keeps per row knows when it is out of date.
    std::uint64_t view_stamp = 0;
};

std::vector<ListSource> default_bbs_lists();
Entry builtin_bbs_entry();

// Loads from config_dir() on the first call; later calls return at once.
void load_bbs_directory(BbsDirectory& dir);
// The same from a given configuration folder.
void load_bbs_directory_from(BbsDirectory& dir, const std::filesystem::path& config_folder);
// Writes the directory; sets `problem` on failure.
bool write_bbs_directory(BbsDirectory& dir);
// write_bbs_directory, with `status` = `problem` on failure; marks the view dirty.
bool save_bbs_directory(BbsDirectory& dir);

// Creates the parent folder and replaces the file in one step (temporary file,
// fsync, rename, folder fsync).
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Letters, digits, space, ".", "_" and "-" of ASCII are kept, every other
// character becomes one "_".
std::string sanitize_list_name(std::string_view name);
// bbs-lists/<file>.lst. A name that sanitising changes, or that holds capital
// letters, also gets "~" and 16 hexadecimal digits of its SHA-256, so two list
// names never share a cache file (not even on a folder that ignores case).
std::filesystem::path bbs_list_file_path(const std::filesystem::path& config_folder, std::string_view list_name);

Entry* find_bbs_entry(BbsDirectory& dir, std::string_view id);
const Entry* find_bbs_entry(const BbsDirectory& dir, std::string_view id);
// The same, through `entry_positions` first.
const Entry* find_bbs_entry_indexed(const BbsDirectory& dir, std::string_view id);
std::optional<std::string> find_bbs_entry_by_name(const BbsDirectory& dir, std::string_view text);
bool accept_new_address(BbsDirectory& dir, std::string_view id);
void record_bbs_connection(BbsDirectory& dir, std::string_view id);
std::string add_manual_bbs_entry(BbsDirectory& dir, Entry entry);
void upsert_bbs_entry(BbsDirectory& dir, Entry entry);
bool remove_bbs_entry(BbsDirectory& dir, std::string_view id);

// Every entry once, under its group label, in display order.
std::vector<std::pair<std::string, const Entry*>> group_bbs_entries(const BbsDirectory& dir);
void filtered_bbs_view(BbsDirectory& dir);

std::string bbs_entry_key(const Entry& entry);
std::string bbs_address_key(std::string_view protocol, std::string_view host, std::uint16_t port);
Entry apply_bbs_override(const Entry& entry);
std::optional<Protocol> protocol_from_label(std::string_view label);
std::uint16_t default_port_of(Protocol protocol);
SessionProfile bbs_session_profile(const Entry& entry, const SessionProfile& default_session);

std::string new_bbs_id(std::string_view seed);
std::string format_utc_time(std::chrono::system_clock::time_point time);
std::string parse_utc_time(std::string_view text);
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace kv
