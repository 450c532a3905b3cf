// The Updates window on the headless harness through Help > Check for
// Updates, against an HTTPS server of the test's own (its certificate trusted
// through CURL_CA_BUNDLE), with a .deb built by dpkg-deb, a stand-in pkexec
// that records its arguments, and the restart through the launcher hook.
#include <gtest/gtest.h>

#include "app/updates.hpp"
#include "core/version.hpp"
#include "support/env_guard.hpp"
#include "sync/https_peer.hpp"
#include "tool_window_fixture.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ToolWindowFixture;

// Serves both as the toolkit's name of the window, for window_shown, and as the first part of the
// widget paths that button() makes, so a changed window title has to be followed here.
constexpr const char* kWindow = "Kelvaran Updates";
// The package's file name is spelled out with this version in build_package and in the tests, so a
// new number has to be put there too.
constexpr const char* kNewVersion = "9.1.0";

// Each test gets its own server, home and bin folders; the updater is led to them through
// environment variables alone, which SetUp sets before a test opens its fixture. feed() decides
// what the server offers, the pkexec script leaves its arguments in a log, and the restart hook
// leaves its own in restarted_ and restart_argv_, where the tests read them.
class UpdatesWindow : public ::testing::Test {
protected:
    // One certificate serves the whole suite. Whether it could be made is asserted in SetUp, so a
    // failure there stops each test before its body.
    static void SetUpTestSuite() { certificate_ = new test::TestCertificate(); }
    static void TearDownTestSuite() {
        delete certificate_;
        certificate_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(certificate_->made);
        // The server has to run before the environment is set, because its address goes into
        // KELVARAN_UPDATE_URL.
        peer_ = std::make_unique<test::HttpsPeer>(*certificate_);
        ASSERT_TRUE(peer_->running());
        // A proxy set on the developer's machine would otherwise receive the requests meant for
        // the local server. NO_PROXY with a star tells curl to use no proxy for any host.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            env_.set(name, std::nullopt);
        env_.set("NO_PROXY", "*");
        env_.set("HOME", home_.path().string());
        env_.set("XDG_CACHE_HOME", (home_ / "cache").string());
        env_.set("CURL_CA_BUNDLE", certificate_->cert.string());
        env_.set("KELVARAN_UPDATE_URL", peer_->url("latest.json"));
        fs::create_directory(bin_.path());
        // Writes one argument a line and starts the log afresh on every run. It creates the log
        // even without arguments, so a missing pkexec.log shows that pkexec was not run.
        test::write_file(bin_ / "pkexec",
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_PKEXEC_LOG\"\n");
        fs::permissions(bin_ / "pkexec", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The test's folder comes first, so its pkexec is found before the system's. The old PATH
        // stays behind it, as dpkg-deb and the script's shell tools are still needed.
        env_.set("PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
        env_.set("FAKE_PKEXEC_LOG", (bin_ / "pkexec.log").string());
        ASSERT_TRUE(build_package());
    }

    // A small Debian package of the new version, built as a user's would be.
    bool build_package() {
        // The tree lies under home_, while the finished package goes into the server's root, from
        // where it can be downloaded. Architecture "all" keeps the package independent of the test
        // machine, and --root-owner-group gives its files to root without the test running as
        // root.
        const fs::path tree = home_ / "pkg";
        fs::create_directories(tree / "DEBIAN");
        fs::create_directories(tree / "usr" / "share" / "doc" / "kelvaran");
        test::write_file(tree / "DEBIAN" / "control", std::string("Package: kelvaran\nVersion: ") + kNewVersion +
                                                          "\nArchitecture: all\nMaintainer: Test <t@example.invalid>\n"
                                                          "Description: test package\n");
        test::write_file(tree / "usr" / "share" / "doc" / "kelvaran" / "README", "new\n");
        package_ = peer_->root() / "kelvaran_9.1.0_all.deb";
        if (!test::run_quietly({"dpkg-deb", "--root-owner-group", "--build", tree.string(), package_.string()}))
            return false;
        return true;
    }
    std::string package_sum() { return *file_sha256_hex(package_); }

    // Writes the sum as it is given, so a test can offer a package with a hash that does not
    // match. The path is relative to the server's root, and nothing is escaped for JSON, so
    // neither argument may hold a quote or a backslash.
    void feed(std::string_view package_path, std::string_view sum) {
        test::write_file(peer_->root() / "latest.json",
                         std::string(R"({"version": ")") + kNewVersion +
                             R"(", "released": "2026-12-01", "page": "https://example.invalid/release",)"
                             R"( "notes": "Faster tabs.", "downloads": {"linux-deb": ")" +
                             peer_->url(package_path) + R"("}, "sha256": {"linux-deb": ")" + std::string(sum) +
                             "\"}}");
    }

    // The fixture, told that this copy came from a Debian package.
    std::unique_ptr<ToolWindowFixture> open_fixture(Settings settings = ToolWindowFixture::empty_settings()) {
        auto fx = std::make_unique<ToolWindowFixture>(std::move(settings));
        fx->app.update.kind = [] { return InstallKind::LinuxDeb; };
        fx->app.env.executable = bin_ / "kelvaran-installed";
        // The --window pair is an option a restart has to replace with the current window state,
        // and --verbose one it has to keep.
        fx->app.program_args = {"kelvaran", "--window", "10,10,800,600", "--verbose"};
        // The hook reads restart_error_ when it is called, so a test can switch between failure
        // and success after the fixture is open. It captures this, so the fixture must not outlive
        // the test object.
        fx->app.env.restart_program = [this](const fs::path& program, const std::vector<std::string>& argv)
            -> std::expected<void, std::string> {
            restarted_ = program;
            restart_argv_ = argv;
            if (!restart_error_.empty()) return std::unexpected(restart_error_);
            return {};
        };
        return fx;
    }
    // Runs frames until the stage is reached, for up to the 60 seconds of frames_until. A state
    // that was dropped counts as not there yet, so false can also mean that the window was closed.
    bool stage_is(ToolWindowFixture& fx, UpdateStage stage) {
        return fx.frames_until([&] { return fx.app.update.state && fx.app.update.state->stage == stage; });
    }
    std::string button(const char* label) { return std::string(kWindow) + "/" + label; }
    // Follows from the XDG_CACHE_HOME that SetUp sets.
    fs::path updates_folder() const { return home_ / "cache" / "kelvaran" / "updates"; }

    static test::TestCertificate* certificate_;
    std::unique_ptr<test::HttpsPeer> peer_;
    test::EnvGuard env_;
    test::TempDir home_;
    test::TempDir bin_;
    fs::path package_;
    fs::path restarted_;
    std::vector<std::string> restart_argv_;
    std::string restart_error_;
};

test::TestCertificate* UpdatesWindow::certificate_ = nullptr;

TEST_F(UpdatesWindow, CheckOfferInstallAndRestart) {
    feed("kelvaran_9.1.0_all.deb", package_sum());
    auto fx = open_fixture();
    ASSERT_TRUE(fx->harness);
    // The label is compared byte for byte, so the ellipsis is written as its three UTF-8 bytes.
    fx->menu(8, "Check for Updates\xE2\x80\xA6");
    ASSERT_TRUE(fx->app.update.state);
    ASSERT_TRUE(stage_is(*fx, UpdateStage::Available));
    EXPECT_TRUE(fx->window_shown(kWindow));
    EXPECT_EQ(fx->app.update.state->release.notes, "Faster tabs.");
    EXPECT_NE(peer_->requests().find("/latest.json"), std::string::npos);

    fx->click(button("Update Now"));
    // Looked at once, without waiting: the click itself has to change the stage.
    EXPECT_EQ(fx->app.update.state->stage, UpdateStage::Installing);
    // The title bar's close does not drop an install that runs.
    fx->click(button("#CLOSE"));
    ASSERT_TRUE(fx->app.update.state);
    ASSERT_TRUE(stage_is(*fx, UpdateStage::Installed)) << fx->app.update.state->text;
    const std::string installed = (updates_folder() / "kelvaran_9.1.0_all.deb").string();
    // Comparing the whole log fixes the order of the arguments too, and the last one shows that
    // the package is installed from the updates folder.
    EXPECT_EQ(test::read_file(bin_ / "pkexec.log"), "apt-get\ninstall\n-y\n--allow-downgrades\n" + installed + "\n");

    // A program that cannot start: this one keeps running and says so.
    restart_error_ = "No such file or directory";
    fx->click(button("Restart Now"));
    EXPECT_FALSE(fx->app.quit_requested);
    EXPECT_EQ(visible_status(fx->app),
              "Kelvaran could not restart: No such file or directory. Start it again yourself.");

    // Settings are written first; the window-state options are the saved window's.
    restart_error_.clear();
    // Sets the stage by hand, so the second restart needs no further download and install.
    fx->app.update.state = UpdateState{UpdateStage::Installed, {}, kNewVersion};
    // Changed in memory only: the 1000 read back from disk below can only come from the write that
    // the restart makes.
    fx->app.settings.window.width = 1000;
    fx->app.settings.window.height = 700;
    const int writes = *fx->writes;
    fx->click(button("Restart Now"));
    EXPECT_TRUE(fx->app.quit_requested);
    EXPECT_EQ(*fx->writes, writes + 1);
    EXPECT_EQ(fx->on_disk().window.width, 1000);
    EXPECT_EQ(restarted_, bin_ / "kelvaran-installed");
    // The first argument becomes the installed program's full path instead of "kelvaran",
    // "--window" goes together with its value, and the options for the saved window follow
    // "--verbose".
    std::vector<std::string> expected{(bin_ / "kelvaran-installed").string(), "--verbose"};
    for (std::string& a : window_state_args(fx->app.settings.window)) expected.push_back(std::move(a));
    EXPECT_EQ(restart_argv_, expected);
}

TEST_F(UpdatesWindow, SkipAndTheCheckBoxAreSaved) {
    feed("kelvaran_9.1.0_all.deb", package_sum());
    auto fx = open_fixture();
    ASSERT_TRUE(fx->harness);
    fx->menu(8, "Check for Updates\xE2\x80\xA6");
    ASSERT_TRUE(stage_is(*fx, UpdateStage::Available));
    fx->click(button("Tell me when a new version is available"));
    EXPECT_FALSE(fx->on_disk().update_notifications);
    fx->click(button("Skip This Version"));
    EXPECT_FALSE(fx->app.update.state);
    EXPECT_EQ(fx->on_disk().skipped_version, kNewVersion);
    // One more frame, because the window may still count as active from the frame in which its
    // button was clicked.
    fx->frame();
    EXPECT_FALSE(fx->window_shown(kWindow));
    EXPECT_FALSE(fs::exists(bin_ / "pkexec.log"));

    // The same version once more: a check the user asked for shows it anyway.
    fx->menu(8, "Check for Updates\xE2\x80\xA6");
    ASSERT_TRUE(stage_is(*fx, UpdateStage::Available));
    fx->click(button("Not Now"));
    EXPECT_FALSE(fx->app.update.state);
}

TEST_F(UpdatesWindow, FailuresAreShownAndNothingIsInstalled) {
    struct Case {
        const char* what;
        std::string feed_text;  // empty: no feed on the server
        std::string package_path;
        std::string sum;
        UpdateStage stage;
        std::string text_prefix;
    };
    // The stalled download gets the right hash, so the time limit is the only reason left for it
    // to fail.
    const std::string good = package_sum();
    // A feed_text of "-" has feed() write a valid feed from the path and sum; other text goes out
    // as it is. Curl's exit code 22 is an HTTP error such as 404, and 28 is a timeout.
    const Case cases[] = {
        {"feed not JSON", "<html>", "", "", UpdateStage::CheckFailed, "The version information is not valid: "},
        {"no feed (404)", "", "", "", UpdateStage::CheckFailed, "curl: (22)"},
        {"wrong hash", "-", "kelvaran_9.1.0_all.deb", std::string(64, '0'), UpdateStage::InstallFailed,
         "The download is damaged (checksum does not match). Try again later."},
        {"download stalls", "-", "stall/kelvaran_9.1.0_all.deb", good, UpdateStage::InstallFailed, "curl: (28)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // The server is shared by all cases, so the feed of the case before has to go, or the 404
        // case would find it.
        fs::remove(peer_->root() / "latest.json", ec);
        if (c.feed_text == "-")
            feed(c.package_path, c.sum);
        else if (!c.feed_text.empty())
            test::write_file(peer_->root() / "latest.json", c.feed_text);
        auto fx = open_fixture();
        ASSERT_TRUE(fx->harness);
        // A stall is given up after 2 s of silence.
        UpdateModel quick = new_update_model({}, DownloadLimits{std::chrono::seconds(120), std::chrono::seconds(2)});
        // Only the install step is taken from the quick model; the check and the install kind set
        // by open_fixture stay.
        fx->app.update.start_install = std::move(quick.start_install);
        fx->menu(8, "Check for Updates\xE2\x80\xA6");
        // An install can fail only after a check that succeeded, so these cases go through the
        // offer first.
        if (c.stage == UpdateStage::InstallFailed) {
            ASSERT_TRUE(stage_is(*fx, UpdateStage::Available));
            fx->click(button("Update Now"));
        }
        ASSERT_TRUE(stage_is(*fx, c.stage));
        EXPECT_TRUE(fx->app.update.state->text.starts_with(c.text_prefix)) << fx->app.update.state->text;
        EXPECT_TRUE(fx->window_shown(kWindow));
        EXPECT_FALSE(fs::exists(bin_ / "pkexec.log"));
        // The folder may be missing when no download began, but a failed one must leave no file
        // behind.
        EXPECT_TRUE(!fs::exists(updates_folder()) || fs::is_empty(updates_folder()));
        fx->click(button("Close"));
        EXPECT_FALSE(fx->app.update.state);
    }
}

TEST_F(UpdatesWindow, ABuildWithoutAnAddressSaysSo) {
    env_.set("KELVARAN_UPDATE_URL", std::nullopt);
    // With the variable unset, a built-in address would be asked instead, and the test would reach
    // a real server.
    if (update_feed_address()) GTEST_SKIP() << "this build has an update address of its own";
    auto fx = open_fixture();
    ASSERT_TRUE(fx->harness);
    fx->menu(8, "Check for Updates\xE2\x80\xA6");
    ASSERT_TRUE(stage_is(*fx, UpdateStage::CheckFailed));
    EXPECT_EQ(fx->app.update.state->text, kNoUpdateAddressText);
    // The server still runs, so an empty request log shows that the check failed without asking
    // it.
    EXPECT_EQ(peer_->requests(), "");
}

}  // namespace
}  // namespace kv
