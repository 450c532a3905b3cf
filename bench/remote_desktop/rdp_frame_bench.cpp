// Frames per second of a scrolling remote desktop over RDP: FreeRDP's shadow
// server shares a private Xvfb on which an xterm scrolls without pause, and
// the program's built-in RDP client (the tab's own handle, without a window)
// is connected to it; every picture it publishes into the tab's DesktopFrame
// is taken at once, as the view does, and counted over a fixed window after a
// warm-up. Then xfreerdp connects to the same server from a second Xvfb and
// the updates of its window are counted the same way through the X damage
// extension. Both clients use plain bitmap updates (no graphics pipeline).
//
// Prints rdp_frame_fps, xfreerdp_frame_fps (or why it could not be measured),
// the desktop size and the load average. KV_RDP_BENCH_GAPS=1 also prints the
// spread of the time between frames of each client.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/wake.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "support/rdp_shadow_fixture.hpp"
// Last: it brings Xlib, whose macros (Status, None, Bool) would clash with
// names above.
#include "remote_desktop/display_updates.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kv::bench::cpu_seconds;
using kv::bench::DamageCounter;
using kv::bench::FrameLog;
using kv::bench::load_average;
using namespace std::chrono_literals;

constexpr auto kWarmUp = 2s;
constexpr auto kWindow = 10s;
constexpr int kWidth = 1024, kHeight = 768;
// Updates closer together than this are one picture: the parts of one
// server frame arrive in several PDUs well within it, and the server's
// frames are far further apart.
constexpr auto kSameFrame = 10ms;

FrameLog builtin_frames;
std::atomic<kv::RemoteShared*> watched{nullptr};

// The repaint hook stands for the view: called after each picture is
// published, it takes the dirty rectangle as the view's upload does.
void take_published_frame() {
    kv::RemoteShared* shared = watched.load();
    if (shared == nullptr) return;
    std::uint64_t changed = 0;
    {
        std::lock_guard lock(shared->mutex);
        const std::optional<kv::DesktopRect> dirty = shared->frame.dirty;
        if (!dirty) return;
        changed = std::uint64_t(dirty->right - dirty->left) * (dirty->bottom - dirty->top);
        (void)kv::take_dirty(shared->frame);
    }
    builtin_frames.add(changed);
}

template <class T>
bool wait_until(T done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void print_gaps(const char* who, const std::vector<Clock::time_point>& times) {
    if (std::getenv("KV_RDP_BENCH_GAPS") == nullptr || times.size() < 2) return;
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    const auto at = [&](double q) { return gaps[std::min(gaps.size() - 1, std::size_t(q * gaps.size()))]; };
    std::fprintf(stderr, "%s gaps ms: min %.1f p10 %.1f p50 %.1f p90 %.1f max %.1f\n", who, gaps.front(), at(0.1),
                 at(0.5), at(0.9), gaps.back());
    std::size_t shown = 0;
    std::fprintf(stderr, "%s first gaps:", who);
    for (std::size_t i = 1; i < times.size() && shown < 40; ++i, ++shown)
        std::fprintf(stderr, " %.1f", std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    std::fprintf(stderr, "\n");
}

// The built-in client: frames per second, or the reason it could not run.
std::expected<double, std::string> measure_builtin(const kv::test::RdpShadowServer& server) {
    kv::SessionProfile profile;
    profile.protocol = kv::Protocol::Rdp;
    profile.hostname = "127.0.0.1";
    profile.port = server.port();
    profile.rdp_fit = false;
    profile.rdp_width = static_cast<std::uint16_t>(server.width());
    profile.rdp_height = static_cast<std::uint16_t>(server.height());
    profile.rdp_clipboard = false;
    profile.rdp_ignore_certificate = true;  // NLA: the password goes inside CredSSP, no question is asked
    auto handle = kv::open_remote_desktop(profile, kv::RemoteCredentials{server.user(), server.password(), ""},
                                          server.folder() / "certificates", std::nullopt);
    watched = handle->shared.get();
    std::string ended;
    const bool running = wait_until(
        [&] {
            for (kv::RemoteEvent& e : kv::take_remote_events(*handle))
                if (auto* closed = std::get_if<kv::RemoteEvent::Closed>(&e.value)) ended = closed->text;
            return !ended.empty() || std::holds_alternative<kv::remote_status::Running>(kv::read_remote_status(*handle));
        },
        90s);
    if (!running || !ended.empty()) {
        watched = nullptr;
        return std::unexpected("the built-in client did not connect: " + (ended.empty() ? "no answer" : ended));
    }
    std::this_thread::sleep_for(kWarmUp);
    builtin_frames.start();
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds("self");
    std::this_thread::sleep_for(kWindow);
    const auto [frames, pixels] = builtin_frames.stop();
    const double cpu = cpu_seconds("self") - cpu_start;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    kv::close_remote_desktop(*handle);
    watched = nullptr;
    for (kv::RemoteEvent& e : kv::take_remote_events(*handle))
        if (auto* closed = std::get_if<kv::RemoteEvent::Closed>(&e.value)) ended = closed->text;
    if (!ended.empty() && ended != "Disconnected")
        return std::unexpected("the built-in client's session ended during the count: " + ended);
    std::printf("rdp_frame_pixels=%.0f\n", frames ? double(pixels) / double(frames) : 0.0);
    std::printf("rdp_frame_merged_fps=%.1f\n", double(builtin_frames.merged(kSameFrame)) / seconds);
    std::printf("rdp_cpu_ms_per_frame=%.2f\n", frames ? cpu * 1000 / double(frames) : 0.0);
    {
        std::lock_guard lock(builtin_frames.mutex);
        print_gaps("built-in", builtin_frames.times);
    }
    return double(frames) / seconds;
}

// xfreerdp on a display of its own: frames per second, or why not.
std::expected<double, std::string> measure_xfreerdp(const kv::test::RdpShadowServer& server) {
    if (!kv::test::program_on_path("xfreerdp")) return std::unexpected("xfreerdp (freerdp2-x11) is not installed");
    const auto dir = server.folder();
    kv::test::XServer screen({"Xvfb", "-screen", "0", std::to_string(kWidth + 64) + "x" + std::to_string(kHeight + 64) +
                                                         "x24", "-nolisten", "tcp"},
                             dir / "client-xvfb.log");
    if (!screen.ok()) return std::unexpected("the second Xvfb did not start: " + kv::test::read_file(dir / "client-xvfb.log"));
    DamageCounter counter(screen.display());
    if (!counter.ok()) return std::unexpected("the X damage extension is not available on the second Xvfb");

    const auto home = dir / "client-home";
    std::filesystem::create_directories(home);
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected("no pipe for xfreerdp's standard input");
    const int log = ::open((dir / "xfreerdp.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    kv::LaunchPlan plan;
    plan.program = "xfreerdp";
    // "-gfx" keeps the graphics pipeline off: the server then sends bitmap
    // updates, as it does to the built-in client.
    plan.argv = {"xfreerdp",
                 "/v:127.0.0.1:" + std::to_string(server.port()),
                 "/u:" + server.user(),
                 "/size:" + std::to_string(server.width()) + "x" + std::to_string(server.height()),
                 "/cert:ignore",
                 "/sec:nla",
                 "-gfx",
                 "-clipboard",
                 "/audio-mode:2",
                 "/from-stdin:force"};
    plan.env = {{"DISPLAY", screen.display()}, {"HOME", home.string()}, {"XAUTHORITY", std::nullopt}};
    plan.stdin_fd = input[0];
    plan.stdout_fd = log;
    plan.stderr_fd = log;
    auto pid = kv::spawn_program(plan);
    ::close(input[0]);
    ::close(log);
    if (!pid) {
        ::close(input[1]);
        return std::unexpected("xfreerdp could not be started: " + pid.error());
    }
    kv::test::Started client(*pid);
    const std::string password = server.password() + "\n";
    const bool written = ::write(input[1], password.data(), password.size()) == ssize_t(password.size());
    ::close(input[1]);
    if (!written) return std::unexpected("the password could not be written to xfreerdp");

    // Its window shows the desktop once the login is through; the first
    // update marks that.
    FrameLog first;
    first.start();
    const auto connect_limit = Clock::now() + 90s;
    bool shown = false;
    while (!shown && Clock::now() < connect_limit && client.running()) {
        counter.run_until(Clock::now() + 200ms, &first);
        shown = first.size() > 0;
    }
    if (!shown || !client.running())
        return std::unexpected("xfreerdp showed no picture: " + kv::test::read_file(dir / "xfreerdp.log"));
    counter.run_until(Clock::now() + kWarmUp, nullptr);
    FrameLog frames;
    frames.start();
    const auto start = Clock::now();
    const std::string client_pid = std::to_string(client.pid());
    const double cpu_start = cpu_seconds(client_pid);
    counter.run_until(start + kWindow, &frames);
    const std::size_t count = frames.stop().first;
    const double cpu = cpu_seconds(client_pid) - cpu_start;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!client.running())
        return std::unexpected("xfreerdp ended during the count: " + kv::test::read_file(dir / "xfreerdp.log"));
    client.stop();
    const std::size_t merged = frames.merged(kSameFrame);
    std::printf("xfreerdp_paints_per_s=%.1f\n", double(count) / seconds);
    std::printf("xfreerdp_cpu_ms_per_frame=%.2f\n", merged ? cpu * 1000 / double(merged) : 0.0);
    print_gaps("xfreerdp", frames.times);
    return double(merged) / seconds;
}

}  // namespace

int main() {
    if (auto missing = kv::test::rdp_shadow_missing()) {
        std::printf("rdp_frame_fps_skipped=%s\n", missing->c_str());
        return 1;
    }
    if (!kv::test::program_on_path("xterm")) {
        std::printf("rdp_frame_fps_skipped=xterm is not installed\n");
        return 1;
    }
    kv::register_repaint_hook(take_published_frame);
    std::printf("load_average=%.2f\n", load_average());

    kv::test::RdpShadowOptions options;
    options.width = kWidth;
    options.height = kHeight;
    auto server = kv::test::RdpShadowServer::start(options);
    if (!server) {
        std::printf("rdp_frame_fps_skipped=%s\n", server.error().c_str());
        return 1;
    }
    const auto& shadow = **server;
    std::printf("rdp_frame_size=%dx%d\n", shadow.width(), shadow.height());

    // Numbered lines, the number repeated across the line, so that every
    // scroll changes the whole width (plain `yes` scrolls identical lines
    // and leaves the screen as it was).
    kv::test::Started scrolling = kv::test::start_on_display(
        shadow.display(),
        {"xterm", "-geometry", "168x56+0+0", "-e", "sh", "-c", "yes | cat -n | sed 's/.*/& & & & & & & & & & & &/'"},
        shadow.folder() / "xterm.log", shadow.home());
    std::this_thread::sleep_for(1s);
    if (!scrolling.running()) {
        std::printf("rdp_frame_fps_skipped=xterm ended: %s\n", kv::test::read_file(shadow.folder() / "xterm.log").c_str());
        return 1;
    }

    int status = 0;
    if (auto fps = measure_builtin(shadow)) {
        std::printf("rdp_frame_fps=%.1f\n", *fps);
    } else {
        std::printf("rdp_frame_fps_failed=%s\n", fps.error().c_str());
        status = 1;
    }
    std::fflush(stdout);
    if (auto fps = measure_xfreerdp(shadow)) {
        std::printf("xfreerdp_frame_fps=%.1f\n", *fps);
    } else {
        std::printf("xfreerdp_frame_fps_unmeasured=%s\n", fps.error().c_str());
    }
    std::printf("load_average_end=%.2f\n", load_average());
    return status;
}
