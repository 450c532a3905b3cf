// The session manager's frame with 10,000 saved sessions against the same
// frame with 10: the main window drawn on the headless harness, the median
// of many frames each. Prints manager_10k_frame_us and manager_10_frame_us.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "gui/headless.hpp"
#include "support/null_frame_window.hpp"
#include "ui/frame.hpp"

namespace {

using namespace kv;

double median_frame_us(std::size_t sessions) {
    Settings settings = default_settings();
    settings.sessions.clear();
    for (std::size_t i = 0; i < sessions; ++i) {
        SessionProfile p;
        p.id = i + 1;
        p.name = "host-" + std::to_string(i);
        p.protocol = Protocol::Ssh2;
        p.hostname = "h" + std::to_string(i) + ".invalid";
        p.folder = "Site " + std::to_string(i % 20) + "/Rack " + std::to_string(i % 7);
        settings.sessions.push_back(std::move(p));
    }
    AppState app = new_app_state(std::move(settings), AppEnvironment{});
    UiState ui;
    kv::test::NullFrameWindow window;
    auto harness = HeadlessUi::create([&] { update_frame(app, ui, window); }, 1120, 760);
    if (!harness) {
        std::fprintf(stderr, "%s\n", harness.error().c_str());
        std::exit(1);
    }
    for (int i = 0; i < 20; ++i) (*harness)->frame();
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        (*harness)->frame();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const double many = median_frame_us(10000);
    const double few = median_frame_us(10);
    std::printf("manager_10k_frame_us=%.0f\nmanager_10_frame_us=%.0f\n", many, few);
    return 0;
}
