// VNC servers for tests, each on 127.0.0.1 only with a port and a display it
// picks at run time, stopped by process id: TigerVNC's Xvnc (no login or the
// VNC password), and x11vnc sharing a private Xvfb. Also the screen of a
// display read back with xwd, and programs run on a display.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"

namespace kv::test {

// Whether something accepts connections on the loopback port.
inline bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// A started program, stopped (SIGTERM, then SIGKILL) and reaped when dropped.
class Started {
public:
    Started() = default;
    explicit Started(pid_t pid) : pid_(pid) {}
    Started(Started&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Started& operator=(Started&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    ~Started() { stop(); }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Whether the process has ended by itself; an ended one is reaped and
    // forgotten, so nothing is sent to its id again.
    bool ended() {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 400; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Starts a program on a display; its output goes to the log file.
inline Started start_on_display(const std::string& display, const std::vector<std::string>& argv,
                                const std::filesystem::path& log, const std::filesystem::path& home,
                                std::vector<EnvChange> env = {}) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    LaunchPlan plan;
    plan.program = argv.at(0);
    plan.argv = argv;
    plan.env = {{"DISPLAY", display}, {"HOME", home.string()}, {"XAUTHORITY", std::nullopt}};
    plan.env.insert(plan.env.end(), env.begin(), env.end());
    plan.stdout_fd = fd;
    plan.stderr_fd = fd;
    auto pid = spawn_program(plan);
    ::close(fd);
    return pid ? Started(*pid) : Started();
}

// Runs a program on a display to its end.
inline std::optional<ProcessOutput> run_on_display(const std::string& display, const std::vector<std::string>& argv,
                                                   std::optional<std::string> input = std::nullopt) {
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env = {{"DISPLAY", display}, {"XAUTHORITY", std::nullopt}};
    options.input = std::move(input);
    auto run = run_program(argv, options);
    if (!run) return std::nullopt;
    return *run;
}

// An X server started with -displayfd 1: its display once it is ready. It
// runs with -noreset: a server that resets when its last client leaves drops
// a client that connects while it resets (an xdotool poll ending just as the
// program under test opens the display).
class XServer {
public:
    XServer(std::vector<std::string> argv, const std::filesystem::path& log) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        argv.insert(argv.begin() + 1, {"-displayfd", "1", "-noreset"});
        LaunchPlan plan;
        plan.program = argv.at(0);
        plan.argv = argv;
        plan.env = {{"XAUTHORITY", std::nullopt}};
        plan.stdout_fd = fds[1];
        plan.stderr_fd = err;
        auto pid = spawn_program(plan);
        ::close(fds[1]);
        ::close(err);
        if (!pid) {
            ::close(fds[0]);
            return;
        }
        process_ = Started(*pid);
        std::string number;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit && number.find('\n') == std::string::npos) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (const auto end = number.find('\n'); end != std::string::npos) {
            display_ = ":";
            display_.append(number, 0, end);
        }
    }
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    pid_t pid() const { return process_.pid(); }

private:
    Started process_;
    std::string display_;
};

inline bool wait_for_port(std::uint16_t port) {
    for (int i = 0; i < 600; ++i) {
        if (port_open(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// TigerVNC's Xvnc; with a password it asks for the VNC password only.
class Xvnc {
public:
    Xvnc(const std::filesystem::path& dir, int width, int height, std::optional<std::string> password = std::nullopt)
        : port_(free_loopback_port()) {
        std::vector<std::string> argv = {"Xvnc", "-rfbport", std::to_string(port_), "-localhost", "-nolisten", "tcp",
                                         "-geometry", std::to_string(width) + "x" + std::to_string(height),
                                         "-depth", "24", "-AlwaysShared", "-desktop", "kelvaran-test"};
        if (password) {
            const auto file = dir / "vncpasswd";
            auto made = run_program({"vncpasswd", "-f"}, RunOptions{std::chrono::seconds(30), *password + "\n" + *password + "\n"});
            if (!made || made->exit_code != 0) return;
            std::ofstream(file, std::ios::binary) << made->out;
            argv.insert(argv.end(), {"-SecurityTypes", "VncAuth", "-rfbauth", file.string()});
        } else {
            argv.insert(argv.end(), {"-SecurityTypes", "None"});
        }
        server_.emplace(argv, dir / "xvnc.log");
        if (!server_->ok() || !wait_for_port(port_)) server_.reset();
    }
    bool ok() const { return server_.has_value(); }
    const std::string& display() const { return server_->display(); }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    std::optional<XServer> server_;
};

// x11vnc serving a private Xvfb, speaking the given RFB version.
class X11vnc {
public:
    X11vnc(const std::filesystem::path& dir, int width, int height, const std::string& version)
        : port_(free_loopback_port()),
          xvfb_({"Xvfb", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
                dir / "xvfb.log") {
        if (!xvfb_.ok()) return;
        x11vnc_ = start_on_display(xvfb_.display(),
                                   {"x11vnc", "-display", xvfb_.display(), "-rfbport", std::to_string(port_), "-localhost",
                                    "-nopw", "-forever", "-shared", "-nocursor", "-rfbversion", version, "-noxdamage"},
                                   dir / "x11vnc.log", dir);
        ready_ = wait_for_port(port_);
    }
    bool ok() const { return ready_; }
    const std::string& display() const { return xvfb_.display(); }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    XServer xvfb_;
    Started x11vnc_;
    bool ready_ = false;
};

// The screen of a display as RGBA, read back with xwd.
struct ScreenPicture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

inline std::optional<ScreenPicture> xwd_root(const std::string& display) {
    auto run = run_on_display(display, {"xwd", "-root", "-silent"});
    if (!run || run->exit_code != 0) return std::nullopt;
    const std::string& f = run->out;
    if (f.size() < 100) return std::nullopt;
    auto word = [&](std::size_t i) {
        const auto* p = reinterpret_cast<const unsigned char*>(f.data()) + i * 4;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    const std::uint32_t header = word(0), width = word(4), height = word(5), byte_order = word(7);
    const std::uint32_t bits = word(11), line = word(12), red = word(14), green = word(15), blue = word(16);
    const std::uint32_t colours = word(19);
    // With some windows on the screen xwd packs the pixels into 3 bytes.
    if (bits != 32 && bits != 24) return std::nullopt;
    const std::size_t step = bits / 8;
    const std::size_t data = header + std::size_t(colours) * 12;
    if (f.size() < data + std::size_t(line) * height) return std::nullopt;
    auto channel = [](std::uint32_t pixel, std::uint32_t mask) {
        if (mask == 0) return std::uint8_t{0};
        return static_cast<std::uint8_t>((pixel & mask) >> __builtin_ctz(mask));
    };
    ScreenPicture picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(f.data()) + data + std::size_t(y) * line + x * step;
            std::uint32_t pixel = 0;
            for (std::size_t k = 0; k < step; ++k)
                pixel |= std::uint32_t(p[byte_order == 0 ? k : step - 1 - k]) << (8 * k);
            std::uint8_t* out = picture.rgba.data() + (std::size_t(y) * width + x) * 4;
            out[0] = channel(pixel, red);
            out[1] = channel(pixel, green);
            out[2] = channel(pixel, blue);
            out[3] = 255;
        }
    return picture;
}

}  // namespace kv::test
