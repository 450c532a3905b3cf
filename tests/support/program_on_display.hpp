// The real program on a private X server of its own, with its configuration
// and HOME in a test's folder and its output in program.log there, driven
// from outside with xdotool and looked at with ImageMagick's `import`.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/image_cache.hpp"
#include "gui/xvfb.hpp"
#include "platform/process.hpp"
#include "support/temp_files.hpp"
#include "support/vnc_servers.hpp"

namespace kv::test {

// The program's window area of a display's screen (1120 x 760 at the top
// left unless told), taken through `file`; nothing when it could not be taken.
inline std::optional<DecodedImage> grab_window_area(const std::string& display, const std::filesystem::path& file,
                                                    int width = 1120, int height = 760) {
    auto run = run_on_display(display, {"import", "-window", "root", "-crop",
                                        std::to_string(width) + "x" + std::to_string(height) + "+0+0", file.string()});
    if (!run || run->exit_code != 0) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto image = decode_image(bytes);
    if (!image) return std::nullopt;
    return std::move(*image);
}

// Calls `done` every 200 ms until it is true, for up to a minute of
// wall-clock time (a slow check under load does not stretch the wait).
template <class Done>
bool poll_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

class ProgramOnDisplay {
public:
    // The X server starts here; the program starts with start().
    explicit ProgramOnDisplay(std::filesystem::path dir, int width = 1600, int height = 1000)
        : dir_(std::move(dir)), xvfb_(width, height) {
        std::filesystem::create_directories(dir_ / "cfg");
    }

    bool ok() const { return xvfb_.ok(); }
    const std::string& error() const { return xvfb_.error(); }
    const std::string& display() const { return xvfb_.display(); }
    std::filesystem::path settings_file() const { return dir_ / "cfg" / "settings.json"; }
    std::string log() const { return read_file(dir_ / "program.log"); }
    pid_t pid() const { return program_.pid(); }
    // Whether the program has ended by itself.
    bool ended() { return program_.ended(); }

    // Starts the program and waits for its main window to show; `env` is
    // added to its environment.
    std::expected<void, std::string> start(const std::vector<EnvChange>& env = {}) {
        LaunchPlan plan;
        plan.program = std::string(KELVARAN_BINARY_DIR) + "/kelvaran";
        plan.argv = {plan.program};
        plan.env = {{"KELVARAN_CONFIG", (dir_ / "cfg").string()},
                    {"HOME", dir_.string()},
                    {"DISPLAY", xvfb_.display()},
                    {"ASAN_OPTIONS", std::string("detect_leaks=0")}};
        plan.env.insert(plan.env.end(), env.begin(), env.end());
        const int log = ::open((dir_ / "program.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        plan.stdout_fd = log;
        plan.stderr_fd = log;
        auto pid = spawn_program(plan);
        if (log >= 0) ::close(log);
        if (!pid) return std::unexpected(pid.error());
        program_ = Started(*pid);
        if (!xdo({"search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}))
            return std::unexpected("the main window did not show: " + this->log());
        return {};
    }

    // Runs xdotool with the arguments on the program's display.
    bool xdo(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        auto run = run_on_display(xvfb_.display(), args);
        return run && run->exit_code == 0;
    }

    // The main window's area of the screen, or nothing when it could not be
    // taken.
    std::optional<DecodedImage> grab() const { return grab_window_area(xvfb_.display(), dir_ / "shot.png"); }

    // Keeps a picture of the window as NAME in $KELVARAN_KEEP_SHOTS, when set.
    void keep_shot(const std::string& name) const {
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
            (void)run_on_display(xvfb_.display(), {"import", "-window", "root", "-crop", "1120x760+0+0",
                                                   (std::filesystem::path(folder) / name).string()});
    }

private:
    std::filesystem::path dir_;
    Xvfb xvfb_;
    Started program_;  // stopped before the X server goes
};

}  // namespace kv::test
