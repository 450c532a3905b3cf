// One frame of the BBS Directory window with 10,000 entries against the same
// frame with 10: the window drawn on the headless harness, the median of many
// frames each. Prints bbs_10k_frame_us and bbs_10_frame_us.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "gui/headless.hpp"
#include "support/null_frame_window.hpp"
#include "ui/bbs/directory_window.hpp"

namespace {

using namespace kv;

// Builds its own state and harness, so nothing carries over between calls; `entries` must be at
// least 1, since the selection below indexes the list.
double median_frame_us(std::size_t entries) {
    AppState app = new_app_state(default_settings(), AppEnvironment{});
    BbsDirectory& dir = app.bbs_directory;
    dir.loaded = true;
    dir.visible = true;
    for (int l = 0; l < 20; ++l) dir.lists.push_back({"List " + std::to_string(l), "http://lists.invalid/x.lst"});
    for (std::size_t i = 0; i < entries; ++i) {
        Entry e;
        e.id = new_bbs_id(std::to_string(i));
        e.name = "Board number " + std::to_string(i);
        e.protocol = i % 3 == 0 ? "SSH2" : "Telnet";
        e.host = "bbs" + std::to_string(i) + ".invalid";
        e.port = 23;
        e.description = "Doors, files and messages since " + std::to_string(1980 + i % 40);
        // Matches the names pushed above, "List 0" to "List 19": entry 45 belongs to "List 5".
        e.source = "List " + std::to_string(i % 20);
        // One entry in fifty has a last connection: 200 of 10,000, but only entry 0 of 10.
        if (i % 50 == 0) e.lastConnected = "2024-03-09T07:05:00.000Z";
        dir.entries.push_back(std::move(e));
    }
    dir.view_dirty = true;
    // The middle entry: index 5000 of 10,000, 5 of 10.
    dir.selected = dir.entries[entries / 2].id;
    kv::test::NullFrameWindow window;
    // The callback holds `app` and `window` by reference; both are declared before the harness and
    // so outlive it.
    auto harness = HeadlessUi::create([&] { show_bbs_directory(app, window); }, 1120, 760);
    if (!harness) {
        std::fprintf(stderr, "%s\n", harness.error().c_str());
        std::exit(1);
    }
    // Untimed frames first, to keep one-off work of the opening frames out of the samples.
    for (int i = 0; i < 20; ++i) (*harness)->frame();
    std::vector<double> times;
    for (int i = 0; i < 300; ++i) {
        const auto start = std::chrono::steady_clock::now();
        (*harness)->frame();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    // Index 150 of the 300 sorted times, the upper of the two middle ones; a few slow frames
    // hardly move it.
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const double many = median_frame_us(10000);
    const double few = median_frame_us(10);
    std::printf("bbs_10k_frame_us=%.0f\nbbs_10_frame_us=%.0f\n", many, few);
    return 0;
}
