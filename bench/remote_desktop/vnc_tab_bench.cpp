// CPU per shown update of a VNC tab on a scrolling desktop: TigerVNC's Xvnc
// (127.0.0.1, no login) shows an xterm printing numbered lines without pause,
// and the real program, on a private Xvfb of its own, connects a VNC tab to
// it (the desktop fitted to the tab). A damage object on that display's root
// counts the program's window updates; the program's CPU time over the count
// (every thread: the GUI, the software rasteriser, the session) divided by
// them is vnc_tab_cpu_ms_per_update. Then xtigervncviewer, on a second Xvfb,
// views the same desktop and is counted the same way:
// tigervnc_cpu_ms_per_update. Updates less than 4 ms apart are one (a viewer
// may show one update in several pieces).
//
// Also printed: each viewer's updates per second, the desktop's size, the
// ratio of the two CPU figures, and the load average at the start and end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_files.hpp"
#include "support/vnc_servers.hpp"
// Last: it brings Xlib, whose macros (Status, None, Bool) would clash with
// names above.
#include "remote_desktop/display_updates.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kv::bench::cpu_seconds;
using kv::bench::DamageCounter;
using kv::bench::FrameLog;

constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 10s;
constexpr auto kSameUpdate = 4ms;
// The desktop the tab fits to the main window's central area.
constexpr int kDesktopWidth = 880, kDesktopHeight = 616;

struct Measured {
    double cpu_ms_per_update = 0;
    double updates_per_s = 0;
};

// Counts a viewer's updates on its display for the window after a warm-up.
std::expected<Measured, std::string> count_updates(DamageCounter& counter, kv::test::Started& viewer,
                                                   const fs::path& log) {
    // The first update shows the desktop; the count starts a while later.
    FrameLog first;
    first.start();
    const auto connect_limit = Clock::now() + 60s;
    while (first.size() < 30 && Clock::now() < connect_limit && viewer.running())
        counter.run_until(Clock::now() + 200ms, &first);
    if (first.size() < 30 || !viewer.running()) return std::unexpected("no updates shown: " + kv::test::read_file(log));
    counter.run_until(Clock::now() + kWarmUp, nullptr);
    FrameLog updates;
    updates.start();
    const std::string pid = std::to_string(viewer.pid());
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds(pid);
    counter.run_until(start + kWindow, &updates);
    const double cpu = cpu_seconds(pid) - cpu_start;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    updates.stop();
    if (!viewer.running()) return std::unexpected("the viewer ended during the count: " + kv::test::read_file(log));
    const std::size_t shown = updates.merged(kSameUpdate);
    if (shown == 0) return std::unexpected("no updates shown during the count");
    return Measured{cpu * 1000 / double(shown), double(shown) / seconds};
}

kv::test::Started spawn_viewer(const std::vector<std::string>& argv, const std::vector<kv::EnvChange>& env,
                               const fs::path& log) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    kv::LaunchPlan plan;
    plan.program = argv.at(0);
    plan.argv = argv;
    plan.env = env;
    plan.stdout_fd = fd;
    plan.stderr_fd = fd;
    auto pid = kv::spawn_program(plan);
    ::close(fd);
    return pid ? kv::test::Started(*pid) : kv::test::Started();
}

// The program with a saved VNC session to the server, connected from the
// session manager's Connect button.
std::expected<Measured, std::string> measure_program(const fs::path& dir, std::uint16_t port) {
    kv::test::XServer screen({"Xvfb", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, dir / "program-xvfb.log");
    if (!screen.ok()) return std::unexpected("Xvfb did not start: " + kv::test::read_file(dir / "program-xvfb.log"));
    const fs::path home = dir / "program-home";
    fs::create_directories(home / "cfg");
    std::ofstream(home / "cfg" / "settings.json")
        << R"({"last_profile": 1, "sessions": [{"id": 1, "name": "scrolling desktop", "protocol": "Vnc",
               "hostname": "127.0.0.1", "port": )"
        << port << R"(, "rdp_fit": true}]})";
    const fs::path log = dir / "program.log";
    kv::test::Started program =
        spawn_viewer({std::string(KELVARAN_BINARY_DIR) + "/kelvaran"},
                     {{"KELVARAN_CONFIG", (home / "cfg").string()},
                      {"HOME", home.string()},
                      {"DISPLAY", screen.display()},
                      {"XAUTHORITY", std::nullopt}},
                     log);
    if (!program.running()) return std::unexpected("the program did not start: " + kv::test::read_file(log));
    auto search = kv::test::run_on_display(screen.display(),
                                           {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"});
    if (!search || search->exit_code != 0) return std::unexpected("the main window did not show: " + kv::test::read_file(log));
    std::this_thread::sleep_for(500ms);
    DamageCounter counter(screen.display());
    if (!counter.ok()) return std::unexpected("the X damage extension is not available");
    auto click = kv::test::run_on_display(screen.display(), {"xdotool", "mousemove", "33", "717", "click", "1"});
    if (!click || click->exit_code != 0) return std::unexpected("xdotool could not click Connect");
    // The pointer leaves the picture, so its moves send nothing.
    (void)kv::test::run_on_display(screen.display(), {"xdotool", "mousemove", "1500", "900"});
    return count_updates(counter, program, log);
}

std::expected<Measured, std::string> measure_tigervnc(const fs::path& dir, std::uint16_t port) {
    if (!kv::find_program("xtigervncviewer")) return std::unexpected("xtigervncviewer (tigervnc-viewer) is not installed");
    kv::test::XServer screen({"Xvfb", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, dir / "viewer-xvfb.log");
    if (!screen.ok()) return std::unexpected("Xvfb did not start: " + kv::test::read_file(dir / "viewer-xvfb.log"));
    DamageCounter counter(screen.display());
    if (!counter.ok()) return std::unexpected("the X damage extension is not available");
    const fs::path home = dir / "viewer-home";
    fs::create_directories(home);
    const fs::path log = dir / "xtigervncviewer.log";
    kv::test::Started viewer = spawn_viewer(
        {"xtigervncviewer", "-SecurityTypes", "None", "-Shared", "-AcceptClipboard=0", "-SendClipboard=0",
         "-geometry", "+0+0", "127.0.0.1::" + std::to_string(port)},
        {{"DISPLAY", screen.display()}, {"HOME", home.string()}, {"XAUTHORITY", std::nullopt}}, log);
    return count_updates(counter, viewer, log);
}

std::string desktop_size(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return "unknown";
    const std::string size = std::to_string(DisplayWidth(d, DefaultScreen(d))) + "x" +
                             std::to_string(DisplayHeight(d, DefaultScreen(d)));
    XCloseDisplay(d);
    return size;
}

}  // namespace

int main() {
    for (const char* p : {"Xvnc", "Xvfb", "xterm", "xdotool"})
        if (!kv::find_program(p)) {
            std::printf("vnc_tab_cpu_ms_per_update_skipped=%s is not installed\n", p);
            return 1;
        }
    std::printf("load_average=%.2f\n", kv::bench::load_average());
    kv::test::TempDir dir;
    kv::test::Xvnc server(dir.path(), kDesktopWidth, kDesktopHeight);
    if (!server.ok()) {
        std::printf("vnc_tab_cpu_ms_per_update_skipped=Xvnc did not start\n");
        return 1;
    }
    // Numbered lines, the number repeated across the line, so that every
    // scroll changes the whole width.
    kv::test::Started scrolling = kv::test::start_on_display(
        server.display(),
        {"xterm", "-geometry", "146x47+0+0", "-e", "sh", "-c", "yes | cat -n | sed 's/.*/& & & & & & & & & & & &/'"},
        dir / "xterm.log", dir.path());
    std::this_thread::sleep_for(1s);
    if (!scrolling.running()) {
        std::printf("vnc_tab_cpu_ms_per_update_skipped=xterm ended: %s\n", kv::test::read_file(dir / "xterm.log").c_str());
        return 1;
    }

    int status = 0;
    double program_ms = 0;
    if (auto m = measure_program(dir.path(), server.port())) {
        program_ms = m->cpu_ms_per_update;
        std::printf("vnc_tab_cpu_ms_per_update=%.2f\n", m->cpu_ms_per_update);
        std::printf("vnc_tab_updates_per_s=%.1f\n", m->updates_per_s);
    } else {
        std::printf("vnc_tab_cpu_ms_per_update_failed=%s\n", m.error().c_str());
        status = 1;
    }
    std::printf("vnc_desktop_size=%s\n", desktop_size(server.display()).c_str());
    std::fflush(stdout);
    if (auto m = measure_tigervnc(dir.path(), server.port())) {
        std::printf("tigervnc_cpu_ms_per_update=%.2f\n", m->cpu_ms_per_update);
        std::printf("tigervnc_updates_per_s=%.1f\n", m->updates_per_s);
        if (program_ms > 0) std::printf("vnc_tab_to_tigervnc_ratio=%.2f\n", program_ms / m->cpu_ms_per_update);
    } else {
        std::printf("tigervnc_cpu_ms_per_update_unmeasured=%s\n", m.error().c_str());
    }
    std::printf("load_average_end=%.2f\n", kv::bench::load_average());
    return status;
}
