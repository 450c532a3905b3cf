// The file browser in the real program under a private X server, driven
// with xdotool in the light and the dark theme: opened from a saved SSH
// session's right-click menu, a download by double click, and an upload by
// dragging a row from this computer's pane onto the server's. With
// KELVARAN_KEEP_SHOTS set, the pictures are kept in that folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <thread>

#include "gui/image_cache.hpp"
#include "gui/screenshot.hpp"
#include "gui/xvfb.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_files.hpp"

extern char** environ;

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(KELVARAN_BINARY_DIR) + "/kelvaran";

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class BrowserOnScreen : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!find_program("xdotool") || !find_program("import")) GTEST_SKIP() << "xdotool and import are needed";
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        auto started = test::SshdServer::start();
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
        auto key = test::make_key_pair(server_->home() / ".ssh", "id_ed25519", "ed25519");
        ASSERT_TRUE(key) << key.error();
        server_->authorize(key->public_line);
        key_ = *key;
        test::write_text_file(server_->home() / ".ssh" / "known_hosts", server_->known_hosts_line("ed25519") + "\n");
        fs::create_directories(dir_ / "cfg");
        test::write_file(remote_ / "a.txt", "from the server");
        test::write_file(local_ / "drag.txt", "dragged over");
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry = *e;
            if (!entry.starts_with("DISPLAY=") && !entry.starts_with("HOME=") && !entry.starts_with("KELVARAN_CONFIG=") &&
                !entry.starts_with("ASAN_OPTIONS=") && !entry.starts_with("SSH_AUTH_SOCK="))
                env.emplace_back(entry);
        }
        env.push_back("DISPLAY=" + xvfb_.display());
        env.push_back("HOME=" + server_->home().string());
        env.push_back("KELVARAN_CONFIG=" + (dir_ / "cfg").string());
        env.push_back("KELVARAN_NO_UPDATE_CHECK=1");
        env.push_back("ASAN_OPTIONS=detect_leaks=0");  // Mesa keeps allocations
        return env;
    }
    RunOptions tool_options() const {
        RunOptions o;
        o.timeout = 60s;
        o.env = {{"DISPLAY", xvfb_.display()}};
        return o;
    }
    bool xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto run = run_program(args, tool_options());
        return run && run->exit_code == 0;
    }
    std::optional<DecodedImage> grab(const char* keep = nullptr) {
        const fs::path file = dir_ / "grab.png";
        auto run = run_program({"import", "-window", "root", "-crop", "1120x760+0+0", file.string()}, tool_options());
        if (!run || run->exit_code != 0) return std::nullopt;
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto image = decode_image(bytes);
        if (!image) return std::nullopt;
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"); folder && keep)
            (void)write_png_file(fs::path(folder) / (std::string(GetParam()) + "-" + keep),
                                 {image->width, image->height, image->rgba});
        return std::move(*image);
    }

    // Ink in the first and the second row of a pane's listing.
    // Pixels of a rectangle unlike the one at (bg_x, bg_y); by default the
    // listing's own background further down.
    static int ink(const DecodedImage& im, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                   std::uint32_t bg_x = 0, std::uint32_t bg_y = 480) {
        auto at = [&](std::uint32_t x, std::uint32_t y) {
            const std::size_t i = (std::size_t(y) * im.width + x) * 4;
            return std::array{im.rgba[i], im.rgba[i + 1], im.rgba[i + 2]};
        };
        const auto bg = at(bg_x ? bg_x : x0 + w / 2, bg_y);
        int n = 0;
        for (std::uint32_t y = y0; y < y0 + h; ++y)
            for (std::uint32_t x = x0; x < x0 + w; ++x) n += at(x, y) != bg ? 1 : 0;
        return n;
    }
    static std::pair<int, int> server_rows(const DecodedImage& im) { return {ink(im, 474, 232, 380, 14), ink(im, 474, 249, 380, 14)}; }
    static std::pair<int, int> local_rows(const DecodedImage& im) { return {ink(im, 68, 203, 380, 14), ink(im, 68, 220, 380, 14)}; }

    test::Xvfb xvfb_{1600, 1000};
    std::unique_ptr<test::SshdServer> server_;
    test::KeyPair key_;
    test::TempDir dir_, remote_, local_;
};

TEST_P(BrowserOnScreen, OpensDownloadsByDoubleClickAndUploadsADraggedRow) {
    passwd* pw = ::getpwuid(::geteuid());
    const std::string user = pw ? pw->pw_name : "root";
    std::ofstream(dir_ / "cfg" / "settings.json")
        << R"({"theme": ")" << GetParam() << R"(", "last_profile": 1, "sessions": [{"id": 1, "name": "Test server",
            "protocol": "Ssh2", "hostname": "127.0.0.1", "port": )"
        << server_->port() << R"(, "username": ")" << user << R"(", "identity_file": ")" << key_.private_key.string()
        << R"(", "known_hosts_file": ")" << (server_->home() / ".ssh" / "known_hosts").string()
        << R"(", "ssh_ignore_config": true, "keepalive_seconds": 0, "download_dir": ")" << local_.path().string()
        << R"("}]})";
    const pid_t pid = start({kProgram}, environment());
    ASSERT_GT(pid, 0);
    RunOptions o = tool_options();
    auto found = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o);
    ASSERT_TRUE(found) << found.error();

    // The session's right-click menu, fourth entry: "SFTP Browser…" (again,
    // should a loaded machine draw the menu after the click meant for it).
    auto menu_shown = [&] {
        auto im = grab();
        return im && ink(*im, 45, 250, 150, 20, 120, 600) > 50;
    };
    bool opened = false;
    for (int attempt = 0; attempt < 4 && !opened; ++attempt) {
        ASSERT_TRUE(xdotool({"mousemove", "40", "189", "click", "3"}));
        if (!wait_until(menu_shown, 15s)) continue;
        ASSERT_TRUE(xdotool({"mousemove", "90", "261", "click", "1", "mousemove", "1000", "700"}));
        opened = server_->wait_for_log("subsystem 'sftp'", 30s);
    }
    ASSERT_TRUE(opened) << server_->log_text();
    // The server's listing: the login folder has more than one entry, the
    // test's folder one.
    ASSERT_TRUE(wait_until([&] {
        auto im = grab();
        return im && server_rows(*im).second > 20;
    })) << "no listing";
    (void)grab("connected.png");

    // The test's folder, typed into the server's path field (again, should
    // the keys come before the field could take them).
    auto one_row = [&] {
        auto im = grab();
        return im && server_rows(*im).first > 20 && server_rows(*im).second == 0;
    };
    for (int attempt = 0; attempt < 4 && !one_row(); ++attempt) {
        ASSERT_TRUE(xdotool({"mousemove", "700", "136", "click", "1", "key", "ctrl+a"}));
        ASSERT_TRUE(xdotool({"type", "--delay", "10", remote_.path().string()}));
        ASSERT_TRUE(xdotool({"key", "Return", "mousemove", "1000", "700"}));
        (void)wait_until(one_row, 15s);
    }
    ASSERT_TRUE(one_row());
    (void)grab("server-folder.png");

    // Its one file, downloaded by a double click on its row (again when a
    // loaded machine drew the two clicks too far apart to be one).
    auto downloaded = [&] { return test::read_file(local_ / "a.txt") == "from the server"; };
    for (int attempt = 0; attempt < 4 && !downloaded(); ++attempt) {
        ASSERT_TRUE(xdotool({"mousemove", "500", "239", "click", "--repeat", "2", "--delay", "60", "1"}));
        ASSERT_TRUE(xdotool({"mousemove", "1000", "700"}));
        (void)wait_until(downloaded, 15s);
    }
    ASSERT_TRUE(downloaded());

    // This computer lists a.txt and drag.txt now: drag the second onto the server's pane.
    ASSERT_TRUE(wait_until([&] {
        auto im = grab();
        return im && local_rows(*im).second > 20;
    }));
    auto uploaded = [&] { return test::read_file(remote_ / "drag.txt") == "dragged over"; };
    for (int attempt = 0; attempt < 3 && !uploaded(); ++attempt) {
        ASSERT_TRUE(xdotool({"mousemove", "100", "227", "mousedown", "1"}));
        for (const char* step : {"130 240", "300 300", "520 380", "600 400"}) {
            const std::string at = step;
            ASSERT_TRUE(xdotool({"mousemove", at.substr(0, at.find(' ')), at.substr(at.find(' ') + 1)}));
            std::this_thread::sleep_for(150ms);
        }
        (void)grab("dragging.png");
        ASSERT_TRUE(xdotool({"mouseup", "1", "mousemove", "1000", "700"}));
        (void)wait_until(uploaded, 15s);
    }
    EXPECT_TRUE(uploaded());
    ASSERT_TRUE(wait_until([&] {
        auto im = grab();
        return im && server_rows(*im).second > 20;
    }));
    (void)grab("uploaded.png");

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

INSTANTIATE_TEST_SUITE_P(Themes, BrowserOnScreen, ::testing::Values("Light", "Dark"));

}  // namespace
}  // namespace kv
