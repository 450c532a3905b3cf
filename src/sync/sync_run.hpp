// The sync run: the shared sync file "drovaine-sync.json" in the sync
// folder, merged with this computer's settings and with the conflict copies a
// sync service leaves beside it, written back through a temporary file; the
// sync state of the application object; the automatic trigger; the status
// line; and the calls the application core makes around them.
//
// How the core uses them:
//   - after an edit is saved:     stamp_after_edit(state, settings, request), then write settings.json;
//   - the background tick (3 s):  take_background_sync under the lock; when it gives a job, release the
//                                 lock, run_background_sync(job), take the lock, apply_background_sync;
//   - the toolkit's save call:    sync_on_save(state, settings, request), then write settings.json;
//   - Sync Now:                   sync_now(state, settings, true) under the lock, sync_now_notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "config/sync_file.hpp"
#include "sync/items.hpp"
#include "sync/merge.hpp"

namespace kv {

inline constexpr std::string_view kSyncFileName = "drovaine-sync.json";

// The largest sync file or conflict copy that is read, and so the largest
// that is written: a larger one is refused before it is read, so a file of
// any size costs bounded memory.
inline constexpr std::uint64_t kSyncFileLimit = 64ULL << 20;

// Modification time and size of the sync file as a run last saw it.
struct FileStamp {
    std::int64_t modified_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

struct SyncState {
    std::optional<FileStamp> file_seen;
    std::optional<std::chrono::steady_clock::time_point> last_check;
    std::optional<std::chrono::steady_clock::time_point> last_due;
    std::optional<std::string> last_error;
    SyncSnapshot snapshot;
    std::optional<std::chrono::system_clock::time_point> last_sync;
    bool problem_reported = false;
};

// The state of a freshly loaded program: the snapshot of the loaded settings.
SyncState new_sync_state(const Settings& settings);

// What a successful run did: items that could not become local records, and
// whether the synced parts of the settings differ from before the run.
struct SyncOutcome {
    std::uint64_t skipped = 0;
    bool changed = false;
    bool operator==(const SyncOutcome&) const = default;
};

// One run on the settings, changed in place. manual: Sync Now (an unreadable
// sync file is moved aside instead of stopping the run).
std::expected<SyncOutcome, std::string> sync_now(SyncState& state, Settings& settings, bool manual);
// The same at a given time in milliseconds since 1970, and with another
// largest sync file.
std::expected<SyncOutcome, std::string> sync_now_at(SyncState& state, Settings& settings, bool manual,
                                                    std::uint64_t now, std::uint64_t file_limit = kSyncFileLimit);

// Up to three passes of read, merge, apply, write and read back. A run that
// fails leaves the settings as it found them.
std::expected<void, std::string> run_sync(const std::filesystem::path& sync_path, bool manual,
                                          const std::filesystem::path& folder, std::uint64_t now, Settings& settings,
                                          std::uint64_t& skipped, SyncState& state,
                                          std::uint64_t limit = kSyncFileLimit);

// The file's bytes as a sync file, or the reason it is not one.
std::expected<SyncFile, std::string> parse_sync_file(std::string_view bytes);

struct LoadedCopy {
    std::filesystem::path path;
    SyncSource source;
};
// A conflict copy, or none when it cannot be read or is not a sync file.
std::optional<LoadedCopy> load_sync_file(const std::filesystem::path& path, std::uint64_t limit = kSyncFileLimit);

// A conflict copy's name: starts with "drovaine-sync", ends with ".json" in any
// case, and is not the sync file's own name.
bool is_sync_file_name(std::string_view name);
// The files of the folder that are conflict copies (unsorted).
std::vector<std::filesystem::path> list_conflict_copies(const std::filesystem::path& folder);

// The text the run writes for a merged set, in the pretty form.
std::string sync_file_text(const SyncMerge& merge, std::uint64_t now);
// The text within `limit` bytes, the largest sync file that is read: the
// pretty form when it fits, else the same value without white space, which
// every reader of the file reads alike; the reason when neither fits.
std::expected<std::string, std::string> sync_file_text_within(const SyncMerge& merge, std::uint64_t now,
                                                              std::uint64_t limit);

// Whether an automatic run is due: every 30 s, or within about 3 s of the
// sync file changing. `now` is the monotonic clock.
bool sync_file_changed(SyncState& state, const Settings& settings,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The status line of the sync options.
std::string sync_status_text(const SyncState& state);

// Compact JSON of [sessions, credentials, button_bars, default_session,
// global_button_bar, tombstones]; the signature adds the sync settings.
std::string synced_settings_text(const Settings& settings);
std::string sync_settings_signature(const Settings& settings);

// Moves the synced parts of a run's copy into the live settings; next_id
// becomes the larger of the two.
void apply_sync_result(Settings& live, Settings&& synced);

// "Synced", or the skipped count in a sentence.
std::string sync_outcome_text(const SyncOutcome& outcome);

// ---- the calls of the application core ----

// A status message and how long it shows.
struct SyncNotice {
    std::string text;
    std::chrono::seconds duration{6};
};

inline constexpr std::string_view kSyncUpdatedText = "Sessions updated from the sync folder";
inline constexpr std::string_view kSyncProblemText = "Sync problem: see Options > Global Options";

// Saving after an edit: stamps and, with sync on, raises the request flag.
// The caller then writes settings.json. With `changes`, the snapshot entries
// the stamping replaced are put there, so that a save that failed and put the
// settings back can put them back too (restore_snapshot_entries).
void stamp_after_edit(SyncState& state, Settings& settings, bool& sync_requested,
                      SnapshotChanges* changes = nullptr);

// The toolkit's save call (exit and every 30 s): stamps and, when a sync was
// requested and sync is on, runs one (errors are recorded in the state, not
// returned). The caller then writes settings.json.
void sync_on_save(SyncState& state, Settings& settings, bool& sync_requested);

// A run prepared under the lock, to be done with the lock released.
struct BackgroundSyncJob {
    std::string signature;  // sync_settings_signature of the live settings when taken
    Settings settings;
    SyncState state;
};
struct BackgroundSyncResult {
    std::string signature;
    Settings settings;
    SyncState state;
    std::expected<SyncOutcome, std::string> outcome;
};

// The background tick, under the lock: with sync off only clears the request;
// while the sync options are open leaves it for later; otherwise, when the
// request is set or the sync file changed, clears the request and gives a job
// on copies of the settings and the state.
std::optional<BackgroundSyncJob> take_background_sync(
    SyncState& state, const Settings& settings, bool& sync_requested, bool options_open,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// With the lock released.
BackgroundSyncResult run_background_sync(BackgroundSyncJob job);

// What the tick does after applying: when save_settings, write settings.json
// and show `notice` ("Sessions updated from the sync folder") only when that
// succeeded, else the save's error for 6 s; otherwise show `notice` (the sync
// problem, 20 s) when set. Ask the main window to repaint when applied.
struct BackgroundSyncApplied {
    bool applied = false;        // false: the settings changed meanwhile, the request is raised again
    bool save_settings = false;  // the run changed the local items
    std::optional<SyncNotice> notice;
};
// Under the lock again: applies the result only when the settings'
// signature is still the one the job was taken with.
BackgroundSyncApplied apply_background_sync(SyncState& state, Settings& settings, bool& sync_requested,
                                            BackgroundSyncResult result);
// The same without the signature check, for a caller that made it.
BackgroundSyncApplied finish_background_sync(SyncState& state, Settings& settings, BackgroundSyncResult result);

// The message after a failed run that has not been reported yet (marks it
// reported), or none.
std::optional<SyncNotice> sync_problem_notice(SyncState& state);

}  // namespace kv
