// One frame of a file browser window showing a listing of 100,000 entries
// on each side against the same window with 100: the window drawn on the
// headless harness, the median of many frames each. Prints
// browser_100k_frame_us and browser_100_frame_us.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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

double median_frame_us(std::size_t entries) {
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
    browser.status = "Connected";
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
    for (int i = 0; i < 300; ++i) {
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
    const double many = median_frame_us(100000);
    const double few = median_frame_us(100);
    std::printf("browser_100k_frame_us=%.0f\nbrowser_100_frame_us=%.0f\n", many, few);
    return 0;
}
