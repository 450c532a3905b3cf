// One frame of a file browser window showing a listing of 100,000 entries
// on each side against the same window with 100: the window drawn on the
// headless harness, the median of many frames each. Prints
// browser_100k_frame_us and browser_100_frame_us; then the window with a
// server listing cut at its bound of 500,000 entries and its note
// (browser_500k_cut_frame_us), with the status a download of a server path
// of 64 MiB fails with (browser_huge_name_status_frame_us), and with that
// path quoted whole, as the sentence once did (browser_huge_name_uncut_frame_us,
// five frames).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "files/browser_runner.hpp"
#include "files/browser_window.hpp"
#include "gui/headless.hpp"
#include "ui/file_browser/browser_view.hpp"

namespace {

using namespace kv;

std::vector<RemoteEntry> listing(std::size_t n) {
    std::vector<RemoteEntry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        RemoteEntry e;
        e.name = (i % 10 == 0 ? "folder-" : "report-") + std::to_string(i) + (i % 10 == 0 ? "" : ".csv");
        e.is_dir = i % 10 == 0;
        e.size = i * 977;
        e.permissions = e.is_dir ? 0755 : 0644;
        e.modified = TimeStamp{1700000000 + static_cast<std::int64_t>(i), 0};
        entries.push_back(std::move(e));
    }
    sort_entries(entries);
    return entries;
}

struct Shown {
    std::size_t entries = 100;
    std::string status = "Connected";
    std::string note;
    int frames = 300;
};

double median_frame_us(const Shown& shown) {
    const std::size_t entries = shown.entries;
    auto [command_sender, command_receiver] = channel<BrowserCommand>();
    auto [event_sender, event_receiver] = channel<BrowserEvent>();
    auto [answer_sender, answer_receiver] = channel<std::string>();
    SessionProfile profile;
    profile.hostname = "files.example";
    profile.username = "bench";
    profile.download_dir = "/nonexistent-bench-folder";
    FileBrowser browser = new_file_browser(
        1, profile,
        BrowserWorker{std::move(command_sender), std::move(event_receiver), std::move(answer_sender),
                      std::make_shared<std::atomic<bool>>(false)},
        "SFTP");
    browser.connected = true;
    browser.busy = false;
    browser.status = shown.status;
    browser.listing_note = shown.note;
    browser.remote_folder = browser.remote_path_text = "/srv/reports";
    browser.remote_entries = listing(entries);
    browser.local_pane.entries = listing(entries);
    browser.remote_selection = {3};

    auto harness = HeadlessUi::create([&] { show_file_browser(browser, 1400); }, 1400, 900);
    if (!harness) {
        std::fprintf(stderr, "%s\n", harness.error().c_str());
        std::exit(1);
    }
    for (int i = 0; i < 20; ++i) (*harness)->frame();
    std::vector<double> times;
    for (int i = 0; i < shown.frames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        (*harness)->frame();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // A window that drew no listing would measure nothing.
    if ((*harness)->draw_data()->TotalVtxCount < 4000) {
        std::fprintf(stderr, "the browser drew only %d vertices\n", (*harness)->draw_data()->TotalVtxCount);
        std::exit(1);
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const double many = median_frame_us({.entries = 100000});
    const double few = median_frame_us({.entries = 100});
    std::printf("browser_100k_frame_us=%.0f\nbrowser_100_frame_us=%.0f\n", many, few);

    FolderListing cut;
    cut.entries.resize(500000);
    cut.cut = true;
    std::printf("browser_500k_cut_frame_us=%.0f\n",
                median_frame_us({.entries = 500000, .note = listing_note(cut)}));

    // The sentence a hostile listing's name makes, through the download's own steps.
    const std::string huge = "/srv/" + std::string(64u << 20, 'n') + "/..";
    DownloadSteps steps;
    TransferTotals totals;
    const auto failed = download_item(steps, huge, false, "/nonexistent-bench-folder", nullptr, totals);
    std::printf("browser_huge_name_status_frame_us=%.0f\n",
                median_frame_us({.status = failed ? std::string() : failed.error()}));
    std::printf("browser_huge_name_uncut_frame_us=%.0f\n",
                median_frame_us({.status = "Unsafe file name: " + huge, .frames = 5}));
    return 0;
}
