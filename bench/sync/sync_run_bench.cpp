// A sync run against a 50 MB sync file of 20,000 sessions, written as a
// compact JSON text (sync_50mb_file_mb, its size). Two computers run it:
// one that holds none of the sessions yet ("join") and one that holds them
// all with one of them edited ("edit"). For each:
//   sync_50mb_NAME_peak_growth_mb  how far the run raised the peak resident
//                                  memory above what the process held before;
//   sync_50mb_NAME_written_mb      the size of the sync file afterwards;
//   sync_50mb_NAME_readable        1 when the run succeeded and the next run
//                                  read the file it wrote;
//   sync_50mb_NAME_ms              the run's wall time.
// The file is made, and each run measured, in a process of its own, so that
// none leaves anything behind in the heap of another.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "json/writer.hpp"
#include "platform/process.hpp"
#include "sync/sync_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kv;

constexpr std::size_t kSessions = 20000;
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

std::string uid_for(std::size_t i) {
    char text[33];
    std::snprintf(text, sizeof text, "%032zx", i + 1);
    return text;
}

Settings shared_settings(const fs::path& folder) {
    Settings settings = default_settings();
    settings.sessions.clear();
    settings.sessions.reserve(kSessions);
    for (std::size_t i = 0; i < kSessions; ++i) {
        SessionProfile p = settings.default_session;
        p.id = i + 1;
        p.uid = uid_for(i);
        p.modified = kNow - 1000;
        p.name = "server-" + std::to_string(i) + " (north hall)";
        p.hostname = "host" + std::to_string(i) + ".racks.example.invalid";
        p.folder = "Customers/Site " + std::to_string(i % 40) + "/Rack " + std::to_string(i % 7);
        p.username = "operator";
        if (i % 3 == 0) p.description = "Rack server " + std::to_string(i) + ", serial console on port 7";
        settings.sessions.push_back(std::move(p));
    }
    settings.next_id = kSessions + 1;
    settings.sync.enabled = true;
    settings.sync.folder = folder.string();
    return settings;
}

// The sync file every computer has seen: the items of shared_settings, as
// one compact text.
void write_shared_file(const fs::path& folder) {
    const Settings settings = shared_settings(folder);
    const SyncSource source = sync_source_from_settings(settings);
    const SyncMerge merge = merge_sync_items(std::span<const SyncSource>(&source, 1), kNow);
    std::string pretty = sync_file_text(merge, kNow);
    // The same value without the white space.
    auto tree = parse_json(pretty);
    if (!tree) std::exit(1);
    std::ofstream(folder / kSyncFileName, std::ios::binary) << to_json_compact(*tree);
}

double status_mb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stod(line.substr(std::string_view(field).size())) / 1024.0;
    return 0;
}

// Resets the peak to the memory held now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// edit: the session edited after the settings were loaded, if any.
void run(const char* name, Settings settings, const fs::path& folder, std::optional<std::size_t> edit = {}) {
    SyncState state = new_sync_state(settings);
    if (edit) settings.sessions[*edit].hostname = "moved.racks.example.invalid";
    reset_peak();
    const double before = status_mb("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    auto outcome = sync_now_at(state, settings, false, kNow + 5000);
    const double ms = kv::bench::seconds_since(start) * 1000;
    const double peak = status_mb("VmHWM:");
    if (!outcome) std::fprintf(stderr, "%s: %s\n", name, outcome.error().c_str());
    const auto written = fs::file_size(folder / kSyncFileName);
    // Read back as the next run on any computer reads it.
    SyncState next_state = new_sync_state(settings);
    auto next = sync_now_at(next_state, settings, false, kNow + 6000);
    if (!next) std::fprintf(stderr, "%s, the next run: %s\n", name, next.error().c_str());
    const bool readable = outcome && next;
    std::printf("sync_50mb_%s_peak_growth_mb=%.0f\n", name, peak - before);
    std::printf("sync_50mb_%s_written_mb=%.1f\n", name, static_cast<double>(written) / 1e6);
    std::printf("sync_50mb_%s_readable=%d\n", name, readable ? 1 : 0);
    std::printf("sync_50mb_%s_ms=%.0f\n", name, ms);
}

// Runs fn in a child process, so that what one measurement leaves in the
// heap does not change the next; true when it ended well.
template <class Fn>
bool in_child(Fn fn) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        fn();
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
    keep_large_allocations_mapped();
    char pattern[] = "/tmp/kv-sync-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    if (!in_child([&] { write_shared_file(folder); })) return 1;
    std::printf("sync_50mb_file_mb=%.1f\n", static_cast<double>(fs::file_size(folder / kSyncFileName)) / 1e6);

    in_child([&] {
        Settings joining = default_settings();
        joining.sync.enabled = true;
        joining.sync.folder = folder.string();
        run("join", std::move(joining), folder);
    });

    if (!in_child([&] { write_shared_file(folder); })) return 1;
    in_child([&] { run("edit", shared_settings(folder), folder, kSessions / 2); });
    fs::remove_all(folder);
    return 0;
}
