#include "sync/sync_run.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "config/record_readers.hpp"
#include "config/record_writers.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "json/writer.hpp"
#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Session keys whose synced value never replaces this computer's value.
constexpr std::array<std::string_view, 18> kLocalOnlySessionKeys = {
    "id",           "shell",         "shell_args",        "working_directory", "environment",
    "device",       "identity_file", "certificate_file",  "known_hosts_file",  "proxy_command",
    "pre_connect",  "logon_script",  "log_path",          "upload_dir",        "download_dir",
    "rdp_external", "rdp_program",   "rlogin_client_user"};

bool is_local_only(std::string_view key) {
    return std::find(kLocalOnlySessionKeys.begin(), kLocalOnlySessionKeys.end(), key) != kLocalOnlySessionKeys.end();
}

// The key of an option line, in lower case: the first run of ASCII letters
// and digits. Whatever comes before it (blanks, quotes, "=") is passed over,
// so no spelling that ssh still reads as the key escapes the test.
std::string ssh_option_key(std::string_view line) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    std::size_t start = 0;
    while (start < line.size() && !alnum(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && alnum(line[end])) ++end;
    return ascii_lower(line.substr(start, end - start));
}

// Option lines whose synced value never replaces this computer's: each runs a
// program here or loads a library, or decides whether host keys are checked.
bool is_local_only_ssh_option(std::string_view line) {
    static constexpr std::array<std::string_view, 9> kKeys = {
        "proxycommand",          "localcommand",   "permitlocalcommand",  "knownhostscommand", "userknownhostsfile",
        "stricthostkeychecking", "pkcs11provider", "securitykeyprovider", "xauthlocation"};
    const std::string key = ssh_option_key(line);
    if (std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end()) return true;
    // "Match exec" runs its command while the options are read.
    return key == "match" && ascii_lower(line).find("exec") != std::string::npos;
}

std::vector<std::string_view> option_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    if (text.empty()) return lines;
    for (std::size_t start = 0;;) {
        const std::size_t lf = text.find('\n', start);
        lines.push_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

// The synced option lines with the local-only ones taken from this
// computer's text instead. When the other lines are the same on both sides
// the local text stays exactly as it is.
std::string merged_ssh_options(std::string_view local, std::string_view synced) {
    std::vector<std::string_view> local_rest, local_kept, synced_rest;
    for (std::string_view line : option_lines(local))
        (is_local_only_ssh_option(line) ? local_kept : local_rest).push_back(line);
    for (std::string_view line : option_lines(synced))
        if (!is_local_only_ssh_option(line)) synced_rest.push_back(line);
    if (synced_rest == local_rest) return std::string(local);
    if (!local_kept.empty())
        while (!synced_rest.empty() && trim(synced_rest.back()).empty()) synced_rest.pop_back();
    std::string out;
    for (const auto* part : {&synced_rest, &local_kept}) {
        for (std::string_view line : *part) {
            if (!out.empty()) out += '\n';
            out += line;
        }
    }
    return out;
}

// What a session read back from a synced item takes from this computer's
// version of it (`local`: the local session, or the default session for a new
// one): the local-only option lines, and the logon steps of a local shell,
// which would otherwise be typed into a shell of this computer. A session that
// only becomes a local shell through the sync keeps none: its steps were
// written for another connection, perhaps by another computer.
void keep_local_session_parts(const SessionProfile& local, SessionProfile& merged) {
    merged.ssh_options = merged_ssh_options(local.ssh_options, merged.ssh_options);
    if (local.protocol == Protocol::LocalShell)
        merged.expect_send = local.expect_send;
    else if (merged.protocol == Protocol::LocalShell)
        merged.expect_send.clear();
}

std::string path_text(const fs::path& path) { return path.string(); }

// "64 MiB", or a number of bytes that is not a whole number of MiB.
std::string size_text(std::uint64_t bytes) {
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Reads a sync file or conflict copy in chunks, each handed to chunk(bytes),
// which gives false to stop; `size` gets the file's size first. Gives false
// when the file does not exist, true when it was read (or stopped), the
// reason otherwise. Only a regular file standing at the name itself is read:
// a link is not followed, and a pipe or a device (which would block or never
// end) is refused before any byte is read.
template <class Size, class Chunk>
std::expected<bool, std::string> read_sync_chunks(const fs::path& path, std::uint64_t limit, Size size, Chunk chunk) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return false;
        if (errno == ELOOP) return std::unexpected(std::string("it is not a regular file"));
        return std::unexpected(last_os_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
    const std::string too_large = "it is larger than " + size_text(limit);
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large);
    size(static_cast<std::size_t>(st.st_size));
    std::uint64_t read = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        if (n == 0) break;
        // The file may grow while it is read.
        read += static_cast<std::uint64_t>(n);
        if (read > limit) return std::unexpected(too_large);
        if (!chunk(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
    }
    return true;
}

// The bytes of a sync file or conflict copy; none when it does not exist; the
// reason otherwise.
std::expected<std::optional<std::string>, std::string> read_sync_bytes(const fs::path& path, std::uint64_t limit) {
    std::string bytes;
    auto read = read_sync_chunks(
        path, limit, [&bytes](std::size_t size) { bytes.reserve(size); },
        [&bytes](std::string_view chunk) {
            bytes.append(chunk);
            return true;
        });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::optional<std::string>();
    return std::optional<std::string>(std::move(bytes));
}

// Whether the file holds exactly `text`, read a chunk at a time beside it.
bool sync_file_holds(const fs::path& path, std::string_view text) {
    bool same = true;
    std::size_t at = 0;
    auto read = read_sync_chunks(
        path, std::numeric_limits<std::uint64_t>::max(), [&](std::size_t size) { same = size == text.size(); },
        [&](std::string_view chunk) {
            same = same && text.substr(at, chunk.size()) == chunk;
            at += chunk.size();
            return same;
        });
    return read && *read && same && at == text.size();
}

// A small system file (the machine id): its bytes, none when it is missing.
std::optional<std::string> read_small_file(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes(256, '\0');
    ssize_t n;
    do n = ::read(fd.get(), bytes.data(), bytes.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(st.st_size)};
}

std::string compact_name_key(const SyncItem& item, std::string_view key) {
    const std::optional<std::string> text = item.fields.find_string(key);
    return text ? unicode_lower(*text) : std::string();
}

// Sessions in the file: by folder, then name (both lower case), then uid.
std::vector<const SyncItem*> sorted_sessions(const SyncItemMap& sessions) {
    struct Keyed {
        std::string folder, name;
        const SyncItem* item;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(sessions.size());
    for (const auto& [uid, item] : sessions)
        keyed.push_back({compact_name_key(item, "folder"), compact_name_key(item, "name"), &item});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.folder != b.folder) return a.folder < b.folder;
        if (a.name != b.name) return a.name < b.name;
        return a.item->uid < b.item->uid;
    });
    std::vector<const SyncItem*> out;
    out.reserve(keyed.size());
    for (const Keyed& k : keyed) out.push_back(k.item);
    return out;
}

std::vector<const SyncItem*> values_of(const SyncItemMap& map) {
    std::vector<const SyncItem*> out;
    out.reserve(map.size());
    for (const auto& [uid, item] : map) out.push_back(&item);
    return out;
}

// The base record's JSON object with the merged fields put over it.
JsonValue overlay(JsonValue base, const SyncItem& merged, bool session, bool leave_out_name) {
    JsonObject* object = base.if_object();
    if (!object) return base;
    for (JsonMember& member : merged.fields.object().take_members()) {
        if (session && is_local_only(member.key)) continue;
        if (leave_out_name && member.key == "name") continue;
        object->insert_or_assign(std::move(member.key), std::move(member.value));
    }
    object->insert_or_assign("uid", JsonValue(merged.uid));
    object->insert_or_assign("modified", JsonValue::from_u64(merged.modified));
    return base;
}

JsonValue record_value(const SessionProfile& r) { return session_profile_to_value(r); }
JsonValue record_value(const Credential& r) { return credential_to_value(r); }
JsonValue record_value(const ButtonBar& r) { return button_bar_to_value(r); }
JsonResult<SessionProfile> read_record(JsonValue&& v, const SessionProfile*) {
    return read_session_profile_value(std::move(v));
}
JsonResult<Credential> read_record(JsonValue&& v, const Credential*) { return read_credential_value(std::move(v)); }
JsonResult<ButtonBar> read_record(JsonValue&& v, const ButtonBar*) { return read_button_bar_value(std::move(v)); }

// Applies the merged items of one kind to the local list; see run_sync.
// new_base makes the record a new item starts from; keep_local(start, record)
// gives a record read back from a merged item what stays local beyond the
// local-only keys; place_new is called for each new record before it is
// appended.
// The list it replaces goes to `previous` when that is given.
template <class Record, class NewBase, class KeepLocal, class PlaceNew>
std::uint64_t apply_items(std::vector<Record>& local, const SyncItemMap& merged,
                          const std::unordered_map<std::string, std::string>& renames, bool session, NewBase new_base,
                          KeepLocal keep_local, PlaceNew place_new, std::vector<Record>* previous) {
    std::uint64_t skipped = 0;
    // First which merged item each local record takes (none: it goes) and
    // which merged items are new here; then each record is read straight
    // into the new list, so that no list of records is held twice.
    std::vector<const SyncItem*> item_for(local.size(), nullptr);
    std::vector<const SyncItem*> new_items;
    // uid -> local record with that uid; merged uid -> local records renamed to it, in list order.
    std::unordered_map<std::string_view, std::size_t> by_uid;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_rename;
    for (std::size_t i = 0; i < local.size(); ++i) {
        by_uid.try_emplace(local[i].uid, i);
        if (auto r = renames.find(local[i].uid); r != renames.end()) by_rename[r->second].push_back(i);
    }
    for (const auto& [uid, item] : merged) {
        std::optional<std::size_t> base;
        if (auto it = by_uid.find(uid); it != by_uid.end() && !item_for[it->second]) base = it->second;
        if (auto it = by_rename.find(uid); !base && it != by_rename.end()) {
            for (std::size_t i : it->second) {
                if (!item_for[i]) {
                    base = i;
                    break;
                }
            }
        }
        if (base)
            item_for[*base] = &item;
        else
            new_items.push_back(&item);
    }
    auto read_over = [&](const Record& start, const SyncItem& item) -> std::optional<Record> {
        auto read =
            read_record(overlay(record_value(start), item, session, false), static_cast<const Record*>(nullptr));
        if (!read) return std::nullopt;
        keep_local(start, *read);
        return std::move(*read);
    };
    std::vector<Record> out;
    out.reserve(local.size() - static_cast<std::size_t>(std::count(item_for.begin(), item_for.end(), nullptr)) +
                new_items.size());
    for (std::size_t i = 0; i < local.size(); ++i) {
        if (!item_for[i]) continue;
        if (auto read = read_over(local[i], *item_for[i])) {
            out.push_back(std::move(*read));
        } else {
            ++skipped;
            out.push_back(local[i]);
        }
    }
    for (const SyncItem* item : new_items) {
        if (auto read = read_over(new_base(), *item)) {
            place_new(*read, out);
            out.push_back(std::move(*read));
        } else {
            ++skipped;
        }
    }
    if (previous)
        *previous = std::exchange(local, std::move(out));
    else
        local = std::move(out);
    return skipped;
}

// The synced parts of the settings as a run found them, put back when the
// run fails. They are the lists the run replaced, so keeping them costs
// nothing beyond what the run holds anyway.
struct SyncedParts {
    std::vector<SessionProfile> sessions;
    std::vector<Credential> credentials;
    std::vector<ButtonBar> button_bars;
    SessionProfile default_session;
    std::string global_button_bar;
    std::vector<Tombstone> tombstones;
    std::uint64_t next_id = 0;

    void put_back(Settings& settings) && {
        settings.sessions = std::move(sessions);
        settings.credentials = std::move(credentials);
        settings.button_bars = std::move(button_bars);
        settings.default_session = std::move(default_session);
        settings.global_button_bar = std::move(global_button_bar);
        settings.tombstones = std::move(tombstones);
        settings.next_id = next_id;
    }
};

// Applies the merged set to the settings; what it replaces goes to
// `previous` when that is given.
std::uint64_t apply_merge(Settings& settings, const SyncMerge& merge, SyncedParts* previous) {
    if (previous) {
        previous->default_session = settings.default_session;
        previous->global_button_bar = settings.global_button_bar;
        previous->tombstones = settings.tombstones;
        previous->next_id = settings.next_id;
    }
    std::uint64_t skipped = 0;
    const SessionProfile new_session = settings.default_session;
    skipped += apply_items(
        settings.sessions, merge.sessions, merge.renames, true, [&] { return new_session; },
        keep_local_session_parts,
        [&settings, largest = std::optional<std::uint64_t>()](SessionProfile& s,
                                                              const std::vector<SessionProfile>& so_far) mutable {
            // The largest id so far: the kept sessions' once, then each new one's.
            if (!largest) {
                largest = 0;
                for (const auto& other : so_far) largest = std::max(*largest, other.id);
            }
            s.id = std::max(settings.next_id, *largest + 1);
            settings.next_id = s.id + 1;
            largest = std::max(*largest, s.id);
        },
        previous ? &previous->sessions : nullptr);
    auto nothing_more = [](const auto&, auto&) {};
    auto no_place = [](auto&, const auto&) {};
    skipped += apply_items(settings.credentials, merge.credentials, merge.renames, false,
                           [] { return Credential{}; }, nothing_more, no_place,
                           previous ? &previous->credentials : nullptr);
    skipped += apply_items(settings.button_bars, merge.button_bars, merge.renames, false,
                           [] { return ButtonBar{}; }, nothing_more, no_place,
                           previous ? &previous->button_bars : nullptr);

    if (merge.defaults) {
        const std::optional<JsonValue> session = merge.defaults->fields.find("session");
        if (session && session->is_object()) {
            SyncItem as_session{std::string(), merge.defaults->modified, session->as_object()};
            auto read = read_session_profile_value(
                overlay(session_profile_to_value(settings.default_session), as_session, true, true));
            if (read) {
                keep_local_session_parts(settings.default_session, *read);
                settings.default_session = std::move(*read);
                settings.default_session.uid.clear();
            } else {
                ++skipped;
            }
        }
        if (auto bar = merge.defaults->fields.find_string("global_button_bar")) settings.global_button_bar = std::move(*bar);
    }

    settings.tombstones.clear();
    for (const auto& [uid, tombstone] : merge.tombstones) settings.tombstones.push_back(tombstone);
    return skipped;
}

// What a run keeps of the sync file's items once the merge has taken them:
// enough to tell whether the merged set is the file's own (the items by
// their uid, modified time and the digest of their fields).
struct SourceSummary {
    struct Item {
        std::string uid;
        std::uint64_t modified = 0;
        ContentDigest digest{};
        bool operator==(const Item&) const = default;
    };
    using Items = std::map<std::string, Item>;
    std::optional<SyncItem> defaults;
    Items sessions, credentials, button_bars;
    TombstoneMap tombstones;
};

SourceSummary::Items summary_items(const SyncItemMap& map) {
    SourceSummary::Items items;
    for (const auto& [key, item] : map)
        items.emplace_hint(items.end(), key,
                           SourceSummary::Item{item.uid, item.modified, content_digest(item.fields.text())});
    return items;
}

SourceSummary summarize(const SyncSource& source) {
    return {source.defaults, summary_items(source.sessions), summary_items(source.credentials),
            summary_items(source.button_bars), source.tombstones};
}

bool summary_equals_merge(const SourceSummary& source, const SyncMerge& merge) {
    return source.defaults == merge.defaults && source.sessions == summary_items(merge.sessions) &&
           source.credentials == summary_items(merge.credentials) &&
           source.button_bars == summary_items(merge.button_bars) && source.tombstones == merge.tombstones;
}

std::string bad_copy_time(std::uint64_t now_ms) {
    LocalDateTime t = local_date_time(static_cast<std::int64_t>(now_ms / 1000));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buffer;
}

// Moves an unreadable sync file aside without replacing an earlier copy.
std::expected<void, std::string> move_aside(const fs::path& sync_path, std::uint64_t now) {
    const std::string base = path_text(sync_path) + ".bad-" + bad_copy_time(now);
    for (int n = 1; n < 1000; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, sync_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
        if (errno != EEXIST) return std::unexpected(last_os_error());
    }
    return std::unexpected(os_error_text(EEXIST));
}

// The stem of this computer's temporary names in the sync folder. The shared
// writer removes leftover temporaries of its stem whose process no longer
// runs; in a folder that several computers share, a process of another
// computer never runs here, so each computer's temporaries carry its own mark
// and are only ever cleaned up by that computer.
const std::string& temp_stem() {
    static const std::string stem = [] {
        std::string mark;
        if (auto id = read_small_file("/etc/machine-id")) {
            for (char c : *id)
                if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) mark += c;
        }
        if (mark.size() < 12) {
            mark.clear();
            char host[256] = {};
            if (::gethostname(host, sizeof host - 1) == 0)
                for (const char* p = host; *p != 0 && mark.size() < 32; ++p)
                    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-')
                        mark += *p;
        }
        mark.resize(std::min<std::size_t>(mark.size(), 12));
        // A letter first: the mark is never read as a process number.
        return std::string(kSyncFileName) + ".m" + mark;
    }();
    return stem;
}

void record_failure(SyncState& state, const fs::path& folder, const std::string& error) {
    if (!state.last_error || *state.last_error != error) state.problem_reported = false;
    state.last_error = error;
    state.file_seen = folder.empty() ? std::nullopt : file_stamp(folder / kSyncFileName);
}

std::optional<std::string> enabled_folder(const Settings& settings) {
    if (!settings.sync.enabled) return std::nullopt;
    std::string folder(trim(settings.sync.folder));
    if (folder.empty()) return std::nullopt;
    return folder;
}

}  // namespace

SyncState new_sync_state(const Settings& settings) {
    SyncState state;
    state.snapshot = snapshot_sync_items(settings);
    return state;
}

std::expected<SyncFile, std::string> parse_sync_file(std::string_view bytes) {
    auto file = sync_file_from_text(bytes);
    if (!file) return std::unexpected(file.error().text());
    if (file->format != kSyncFormat) return std::unexpected(std::string("it is not a Kelvaran sync file"));
    return std::move(*file);
}

std::optional<LoadedCopy> load_sync_file(const fs::path& path, std::uint64_t limit) {
    auto bytes = read_sync_bytes(path, limit);
    if (!bytes || !*bytes) return std::nullopt;
    auto file = parse_sync_file(**bytes);
    if (!file) return std::nullopt;
    return LoadedCopy{path, sync_source_from_file(std::move(*file))};
}

bool is_sync_file_name(std::string_view name) {
    constexpr std::string_view prefix = "drovaine-sync";
    constexpr std::string_view suffix = ".json";
    if (name == kSyncFileName || !name.starts_with(prefix) || name.size() < suffix.size()) return false;
    return ascii_lower(name.substr(name.size() - suffix.size())) == suffix;
}

std::vector<fs::path> list_conflict_copies(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        // Links are passed over: only a file standing in the folder itself is a copy.
        std::error_code type_ec;
        if (!fs::is_regular_file(entry.symlink_status(type_ec)) || type_ec) continue;
        if (is_sync_file_name(entry.path().filename().string())) out.push_back(entry.path());
    }
    return out;
}

namespace {

// The text in one style, or none once it grows beyond `limit`: given up as
// soon as it is too long, so a set that does not fit never takes more than
// the limit to find out.
std::optional<std::string> sync_text_up_to(const SyncMerge& merge, std::uint64_t now, JsonStyle style,
                                           std::uint64_t limit) {
    // Room for the whole text at once: a long text that grew by doubling
    // would be held twice while it moves.
    std::uint64_t estimate = 4096;
    for (const SyncItemMap* map : {&merge.sessions, &merge.credentials, &merge.button_bars})
        for (const auto& [uid, item] : *map) estimate += 2 * item.fields.text().size() + 128;
    std::string out;
    // No limit is the largest number, to which nothing can be added.
    const std::uint64_t room = limit > std::numeric_limits<std::uint64_t>::max() - 65536 ? limit : limit + 65536;
    out.reserve(static_cast<std::size_t>(std::min(estimate, room)));
    JsonWriter w(out, style);
    w.begin_object();
    w.key("format");
    w.write_string(kSyncFormat);
    w.key("version");
    w.write_u64(1);
    w.key("written_by");
    w.write_string(std::string(kProductName) + " " + kVersion);
    w.key("written_at");
    w.write_u64(now);
    w.key("defaults");
    if (merge.defaults)
        write_sync_item_pretty(*merge.defaults, w);
    else
        w.write_null();
    auto items = [&](std::string_view key, const std::vector<const SyncItem*>& list) {
        w.key(key);
        w.begin_array();
        for (const SyncItem* item : list) {
            write_sync_item_pretty(*item, w);
            if (out.size() > limit) return false;
        }
        w.end_array();
        return true;
    };
    if (!items("sessions", sorted_sessions(merge.sessions)) || !items("credentials", values_of(merge.credentials)) ||
        !items("button_bars", values_of(merge.button_bars)))
        return std::nullopt;
    std::vector<Tombstone> tombstones;
    tombstones.reserve(merge.tombstones.size());
    for (const auto& [uid, t] : merge.tombstones) tombstones.push_back(t);
    write_tombstones_pretty("tombstones", tombstones, w);
    w.end_object();
    if (out.size() > limit) return std::nullopt;
    return out;
}

}  // namespace

std::string sync_file_text(const SyncMerge& merge, std::uint64_t now) {
    return *sync_text_up_to(merge, now, JsonStyle::Pretty, std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::string, std::string> sync_file_text_within(const SyncMerge& merge, std::uint64_t now,
                                                              std::uint64_t limit) {
    if (auto pretty = sync_text_up_to(merge, now, JsonStyle::Pretty, limit)) return std::move(*pretty);
    if (auto compact = sync_text_up_to(merge, now, JsonStyle::Compact, limit)) return std::move(*compact);
    return std::unexpected("it would be larger than " + size_text(limit));
}

std::expected<void, std::string> run_sync(const fs::path& sync_path, bool manual, const fs::path& folder,
                                          std::uint64_t now, Settings& settings, std::uint64_t& skipped,
                                          SyncState& state, std::uint64_t limit) {
    // The settings as the run found them, once it has changed them.
    std::optional<SyncedParts> found;
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        if (found) std::move(*found).put_back(settings);
        return std::unexpected(std::move(error));
    };
    for (int pass = 0; pass < 3; ++pass) {
        const std::optional<FileStamp> noted = file_stamp(sync_path);

        // Each source is let go of as soon as it is used, and the file's bytes
        // before anything else is made: a file of tens of megabytes is held
        // as bytes, then as items, then merged, never twice at once.
        std::optional<SyncSource> main_source;
        {
            auto bytes = read_sync_bytes(sync_path, limit);
            if (!bytes) return fail("Could not read " + path_text(sync_path) + ": " + bytes.error());
            if (*bytes) {
                auto file = parse_sync_file(**bytes);
                bytes->reset();
                if (file) {
                    main_source = sync_source_from_file(std::move(*file));
                } else if (!manual) {
                    return fail("The sync file " + path_text(sync_path) + " could not be read (" + file.error() +
                                "). Local settings were not changed. Sync Now replaces it and keeps a copy.");
                } else if (auto moved = move_aside(sync_path, now); !moved) {
                    return fail("Could not move the unreadable sync file aside: " + moved.error());
                }
            }
        }

        std::vector<fs::path> copy_paths = list_conflict_copies(folder);
        std::sort(copy_paths.begin(), copy_paths.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        std::vector<fs::path> copies;
        std::vector<SyncSource> sources;
        sources.push_back(sync_source_from_settings(settings));
        const bool has_main = main_source.has_value();
        if (has_main) sources.push_back(std::move(*main_source));
        for (const fs::path& path : copy_paths) {
            if (auto copy = load_sync_file(path, limit)) {
                copies.push_back(std::move(copy->path));
                sources.push_back(std::move(copy->source));
            }
        }

        std::optional<SourceSummary> main_summary;
        if (has_main && copies.empty()) main_summary = summarize(sources[1]);
        const SyncMerge merge = merge_sync_items_moved(sources, now);
        sources = {};
        const bool unchanged = main_summary && summary_equals_merge(*main_summary, merge);

        skipped += apply_merge(settings, merge, found ? nullptr : &found.emplace());
        state.snapshot = snapshot_sync_items(settings);

        if (unchanged) {
            state.file_seen = noted;
            return {};
        }

        auto text = sync_file_text_within(merge, now, limit);
        if (!text) return fail("Could not write " + path_text(sync_path) + ": " + text.error());
        if (auto written = replace_file_atomically(sync_path, *text, 0600, temp_stem()); !written)
            return fail("Could not write " + path_text(sync_path) + ": " + written.error());
        for (const fs::path& copy : copies) {
            std::error_code ec;
            fs::remove(copy, ec);
        }
        state.file_seen = file_stamp(sync_path);

        if (sync_file_holds(sync_path, *text)) return {};
    }
    return {};
}

namespace {

// Writes the synced parts as synced_settings_text does, calling flush() after
// each record: the text written so far is in the writer's buffer.
template <class Flush>
void write_synced_settings(JsonWriter& w, const Settings& settings, Flush flush) {
    w.begin_array();
    w.begin_array();
    for (const auto& s : settings.sessions) {
        write_session_profile(w, s);
        flush();
    }
    w.end_array();
    w.begin_array();
    for (const auto& c : settings.credentials) write_credential(w, c);
    w.end_array();
    w.begin_array();
    for (const auto& b : settings.button_bars) write_button_bar(w, b);
    w.end_array();
    write_session_profile(w, settings.default_session);
    w.write_string(settings.global_button_bar);
    w.begin_array();
    for (const auto& t : settings.tombstones) write_tombstone(w, t);
    w.end_array();
    w.end_array();
    flush();
}

// The digest of synced_settings_text, without the text of thousands of
// sessions in memory at once.
ContentDigest synced_settings_digest(const Settings& settings) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return content_digest(synced_settings_text(settings));
    std::string out;
    JsonWriter w(out, JsonStyle::Compact);
    write_synced_settings(w, settings, [&] {
        EVP_DigestUpdate(ctx.get(), out.data(), out.size());
        out.clear();
    });
    ContentDigest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    return digest;
}

}  // namespace

std::expected<SyncOutcome, std::string> sync_now_at(SyncState& state, Settings& settings, bool manual,
                                                    std::uint64_t now, std::uint64_t file_limit) {
    const std::string folder_text(trim(settings.sync.folder));
    if (folder_text.empty()) {
        std::string error = "Choose a sync folder.";
        record_failure(state, {}, error);
        return std::unexpected(std::move(error));
    }
    const fs::path folder(folder_text);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        std::string error = "The sync folder " + folder_text + " was not found.";
        record_failure(state, folder, error);
        return std::unexpected(std::move(error));
    }

    // A digest: the text of thousands of sessions is tens of megabytes.
    const ContentDigest before = synced_settings_digest(settings);
    stamp_local_changes(state.snapshot, settings, now);
    // A failed run puts the settings back as it found them itself.
    SyncSnapshot snapshot = state.snapshot;
    const std::optional<FileStamp> seen = state.file_seen;
    std::uint64_t skipped = 0;
    auto run = run_sync(folder / kSyncFileName, manual, folder, now, settings, skipped, state, file_limit);
    if (!run) {
        state.snapshot = std::move(snapshot);
        state.file_seen = seen;
        record_failure(state, folder, run.error());
        return std::unexpected(std::move(run.error()));
    }
    SyncOutcome outcome{skipped, synced_settings_digest(settings) != before};
    state.last_sync = std::chrono::system_clock::now();
    state.last_error.reset();
    state.problem_reported = false;
    return outcome;
}

std::expected<SyncOutcome, std::string> sync_now(SyncState& state, Settings& settings, bool manual) {
    return sync_now_at(state, settings, manual, now_millis());
}

bool sync_file_changed(SyncState& state, const Settings& settings, std::chrono::steady_clock::time_point now) {
    using namespace std::chrono_literals;
    const auto folder = enabled_folder(settings);
    if (!folder) return false;
    if (state.last_check && now - *state.last_check < 3s) return false;
    state.last_check = now;
    bool due = !state.last_due || now - *state.last_due >= 30s || !state.file_seen;
    if (!due) {
        const auto stamp = file_stamp(fs::path(*folder) / kSyncFileName);
        due = !stamp || *stamp != *state.file_seen;
    }
    if (due) state.last_due = now;
    return due;
}

std::string sync_status_text(const SyncState& state) {
    std::optional<std::string> when;
    if (state.last_sync) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(state.last_sync->time_since_epoch()).count();
        when = format_timestamp(local_date_time(seconds));
    }
    if (!state.last_error) return when ? "Last sync: " + *when : std::string("Not synced yet.");
    if (!when) return "Problem: " + *state.last_error;
    return "Last sync: " + *when + ". Problem: " + *state.last_error;
}

std::string synced_settings_text(const Settings& settings) {
    std::string out;
    JsonWriter w(out, JsonStyle::Compact);
    write_synced_settings(w, settings, [] {});
    return out;
}

std::string sync_settings_signature(const Settings& settings) {
    std::string out = synced_settings_text(settings);
    write_sync_settings_compact(settings.sync, out);
    return out;
}

void apply_sync_result(Settings& live, Settings&& synced) {
    live.sessions = std::move(synced.sessions);
    live.credentials = std::move(synced.credentials);
    live.button_bars = std::move(synced.button_bars);
    live.default_session = std::move(synced.default_session);
    live.global_button_bar = std::move(synced.global_button_bar);
    live.tombstones = std::move(synced.tombstones);
    live.next_id = std::max(live.next_id, synced.next_id);
}

std::string sync_outcome_text(const SyncOutcome& outcome) {
    if (outcome.skipped == 0) return "Synced";
    return "Synced; " + std::to_string(outcome.skipped) +
           " item(s) in the sync file could not be read and were skipped";
}

void stamp_after_edit(SyncState& state, Settings& settings, bool& sync_requested, SnapshotChanges* changes) {
    stamp_local_changes(state.snapshot, settings, now_millis(), changes);
    if (settings.sync.enabled) sync_requested = true;
}

void sync_on_save(SyncState& state, Settings& settings, bool& sync_requested) {
    stamp_local_changes(state.snapshot, settings, now_millis());
    if (sync_requested && settings.sync.enabled) {
        sync_requested = false;
        (void)sync_now(state, settings, false);
    }
}

std::optional<BackgroundSyncJob> take_background_sync(SyncState& state, const Settings& settings, bool& sync_requested,
                                                      bool options_open, std::chrono::steady_clock::time_point now) {
    if (!settings.sync.enabled) {
        sync_requested = false;
        return std::nullopt;
    }
    if (options_open) return std::nullopt;
    const bool changed = sync_file_changed(state, settings, now);
    const bool requested = std::exchange(sync_requested, false);
    if (!changed && !requested) return std::nullopt;
    return BackgroundSyncJob{sync_settings_signature(settings), settings, state};
}

BackgroundSyncResult run_background_sync(BackgroundSyncJob job) {
    auto outcome = sync_now(job.state, job.settings, false);
    return BackgroundSyncResult{std::move(job.signature), std::move(job.settings), std::move(job.state),
                                std::move(outcome)};
}

std::optional<SyncNotice> sync_problem_notice(SyncState& state) {
    if (!state.last_error || state.problem_reported) return std::nullopt;
    state.problem_reported = true;
    return SyncNotice{std::string(kSyncProblemText), std::chrono::seconds(20)};
}

BackgroundSyncApplied apply_background_sync(SyncState& state, Settings& settings, bool& sync_requested,
                                            BackgroundSyncResult result) {
    if (sync_settings_signature(settings) != result.signature) {
        sync_requested = true;
        return {};
    }
    return finish_background_sync(state, settings, std::move(result));
}

BackgroundSyncApplied finish_background_sync(SyncState& state, Settings& settings, BackgroundSyncResult result) {
    BackgroundSyncApplied applied;
    applied.applied = true;
    apply_sync_result(settings, std::move(result.settings));
    state = std::move(result.state);
    if (result.outcome) {
        if (result.outcome->changed) {
            applied.save_settings = true;
            applied.notice = SyncNotice{std::string(kSyncUpdatedText), std::chrono::seconds(6)};
        }
    } else {
        applied.notice = sync_problem_notice(state);
    }
    return applied;
}

}  // namespace kv
