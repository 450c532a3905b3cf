#include "first_paint.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

// Last: X11's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kv::bench {

namespace {

// The colour the screen shows where no window draws: a window that maps
// without a background shows it, one colour, until it paints.
constexpr unsigned long kRootColour = 0x123456;
// The part of the window looked at: a menu bar's first words, xterm's
// cursor and first prompt characters.
constexpr int kLookWidth = 200, kLookHeight = 24;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

double peak_rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// Whether the window's top left holds more than one colour; false while it
// cannot be read (not mapped yet, or gone).
bool painted(Display* display, ::Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
    const int width = std::min(kLookWidth, attributes.width), height = std::min(kLookHeight, attributes.height);
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long first = XGetPixel(image, 0, 0);
    bool more = false;
    for (int y = 0; y < height && !more; ++y)
        for (int x = 0; x < width && !more; ++x) more = XGetPixel(image, x, y) != first;
    XDestroyImage(image);
    return more;
}

}  // namespace

FirstPaint::FirstPaint(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XSetErrorHandler(ignore_x_error);
    display_ = d;
}

FirstPaint::~FirstPaint() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

FirstPaint::Run FirstPaint::run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const std::function<void(const std::string&, std::chrono::steady_clock::time_point)>& on_line,
                                const std::string& also_line, std::chrono::milliseconds timeout) {
    Run out;
    auto* display = static_cast<Display*>(display_);
    if (!display || argv.empty()) return out;
    const ::Window root = DefaultRootWindow(display);
    XSetWindowBackground(display, root, kRootColour);
    XClearWindow(display, root);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);  // and drop the events of earlier runs

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return out;
    std::vector<std::string> args = argv, envs = env;
    std::vector<char*> arg_ptrs, env_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    for (auto& e : envs) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return out;
    }
    const auto deadline = start + timeout;
    ::Window window = 0;
    bool line_seen = also_line.empty();
    bool pipe_open = true;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline && (out.first_paint_ms < 0 || !line_seen)) {
        pollfd polls[2] = {{pipe_open ? fds[0] : -1, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
        // Looked at every millisecond once the window is there.
        (void)::poll(polls, 2, window && out.first_paint_ms < 0 ? 1 : 20);
        if (pipe_open && (polls[0].revents & (POLLIN | POLLHUP))) {
            char buf[4096];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) pipe_open = false;
            const auto now = std::chrono::steady_clock::now();
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    line += buf[i];
                    continue;
                }
                if (on_line) on_line(line, now);
                if (!also_line.empty() && line.find(also_line) != std::string::npos) line_seen = true;
                line.clear();
            }
        }
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !window && event.xmap.event == root) {
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display, event.xmap.window, &attributes) && attributes.width > 100)
                    window = event.xmap.window;
            }
        }
        if (window && out.first_paint_ms < 0 && painted(display, window))
            out.first_paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    out.peak_rss_mib = peak_rss_mib(pid);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    XSelectInput(display, root, NoEventMask);
    XSync(display, True);
    return out;
}

}  // namespace kv::bench
