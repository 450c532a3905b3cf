/*
 * Takes the updater from version strings and release records through checking, downloading and
 * installing. The plain tests need no server; UpdateOverHttps starts an HTTPS peer on loopback for
 * each test and steers the code under test mostly through environment variables, with a fake
 * pkexec placed first in PATH so that nothing is really installed. A check or an install runs in
 * the background of an UpdateModel: one call starts it, then update_frame has to be called until
 * it has reported, which frames_until_done does. Results are read from model.state, whose stage
 * and text are what the user would see. The expected values assume a running version of 1.11.7.
 */
#include "sync/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/text.hpp"
#include "core/version.hpp"
#include "https_peer.hpp"
#include "support/env_guard.hpp"
#include "sync_test_support.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EnvGuard;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(UpdateVersions, NewerTable) {
    struct Case {
        const char* candidate;
        bool newer;
    };
    // Blanks around the text and leading v letters of either case do not matter. Text without a
    // leading number is not newer than anything, and a suffix such as -beta is cut off, which
    // leaves a version equal to the running one.
    const Case cases[] = {
        {"v1.11.8", true}, {" V1.11.8 ", true}, {"1.11.7.1", true},     {"2", true},          {"1.12", true},
        {"1.11.7", false}, {"1.11.7.0", false}, {"1.11.7-beta", false}, {"1.11.6", false},    {"1.10.99", false},
        {"abc", false},    {"", false},         {"vv1.11.8", true},     {"1.11.8rc1", false},  // "8rc1" is not a
                                                                                               // number: 1.11 only
    };
    for (const Case& c : cases) EXPECT_EQ(version_is_newer(c.candidate, "1.11.7"), c.newer) << c.candidate;
}

TEST(UpdateVersions, NumbersStopAtTheFirstPartThatIsNotANumber) {
    using V = std::vector<std::uint64_t>;
    EXPECT_EQ(parse_version_numbers("2.0.1-rc.1"), (V{2, 0, 1}));
    // An empty part ends the list just as a word does, so the 2 behind it is not read.
    EXPECT_EQ(parse_version_numbers("1..2"), (V{1}));
    EXPECT_EQ(parse_version_numbers("1+build.5"), (V{1}));
    // The largest value that fits 64 bits is still a number; one more, in the next case, makes the
    // first part invalid and so leaves the whole list empty instead of wrapping to 0.
    EXPECT_EQ(parse_version_numbers("18446744073709551615.1"), (V{18446744073709551615ULL, 1}));
    EXPECT_EQ(parse_version_numbers("18446744073709551616.1"), V{});  // overflow
    // A plus sign starts a suffix and is not taken as a sign, so nothing is left in front of it.
    EXPECT_EQ(parse_version_numbers("+1"), V{});
}

TEST(UpdateFeed, ReadsReleaseRecords) {
    // The unknown field "other" is ignored, so a feed may gain fields without breaking this
    // reader. Blanks in the notes are kept as they are.
    auto r = release_from_text(R"({"version": "1.12.0", "released": "2026-12-01", "page": "https://p",
        "notes": " n ", "downloads": {"linux-deb": "https://x/k.deb"}, "sha256": {"linux-deb": "ab"}, "other": 1})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->version, "1.12.0");
    EXPECT_EQ(r->notes, " n ");
    EXPECT_EQ(r->downloads.at("linux-deb"), "https://x/k.deb");
    EXPECT_EQ(r->sha256.at("linux-deb"), "ab");

    // A record may also be an array, read by position: version first, then release date. Fields
    // past the end of the array stay empty.
    auto arr = release_from_text(R"(["2.0", "today"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->released, "today");
    EXPECT_TRUE(arr->downloads.empty());

    // A repeated field is an error; neither the first nor the last value wins silently.
    auto dup = release_from_text(R"({"version": "1", "version": "2"})");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().text().starts_with("duplicate field `version`")) << dup.error().text();
    EXPECT_FALSE(release_from_text(R"({"version": 5})"));
}

TEST(UpdateDownload, RefusedBeforeAnythingIsFetched) {
    TempDir cache;
    EnvGuard env;
    env.set("XDG_CACHE_HOME", cache.path().string());
    env.set("PATH", (cache / "no-programs").string());  // no curl: a run would fail differently
    const std::string good_sum(64, 'a');
    struct Case {
        const char* what;
        InstallKind kind;
        std::string address;
        std::string sum;
        std::string error;
    };
    // Each row breaks one rule and keeps the other values valid, so the expected text shows which
    // check refused it. The scheme is compared exactly: upper-case HTTPS is refused like plain
    // http.
    const Case cases[] = {
        {"no package kind", InstallKind::None, "https://h/k.deb", good_sum, "No package for this kind of installation"},
        {"no download", InstallKind::WindowsSetup, "https://h/k.deb", good_sum,
         "The new version has no windows-setup download"},
        {"plain http", InstallKind::LinuxDeb, "http://h/k.deb", good_sum,
         "The download address is not https, so it was not downloaded."},
        {"upper-case scheme", InstallKind::LinuxDeb, "HTTPS://h/k.deb", good_sum,
         "The download address is not https, so it was not downloaded."},
        {"63 digits", InstallKind::LinuxDeb, "https://h/k.deb", std::string(63, 'a'),
         "The new version has no checksum for the linux-deb download, so it was not downloaded."},
        {"not hexadecimal", InstallKind::LinuxDeb, "https://h/k.deb", std::string(63, 'a') + "g",
         "The new version has no checksum for the linux-deb download, so it was not downloaded."},
        {"no checksum", InstallKind::LinuxDeb, "https://h/k.deb", "",
         "The new version has no checksum for the linux-deb download, so it was not downloaded."},
        {"address ends in a slash", InstallKind::LinuxDeb, "https://h/dir/", good_sum, "Bad download address"},
        {"query in the name", InstallKind::LinuxDeb, "https://h/k.deb?x=1", good_sum, "Bad download address"},
        {"not a package", InstallKind::LinuxDeb, "https://h/k.sh", good_sum, "Bad download address"},
        {"option-like name", InstallKind::LinuxDeb, "https://h/-k.deb", good_sum, "Bad download address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Release release;
        release.version = "9.0";
        // The windows-setup row gets no download entry at all, while the row without a package
        // kind does get one, so there it is the kind alone that causes the refusal.
        if (c.kind != InstallKind::WindowsSetup) release.downloads.emplace("linux-deb", c.address);
        // An empty sum leaves the map without an entry, which must give the same text as a
        // malformed one. The added blanks make a good sum 66 characters long in the map, so a
        // length check has to trim before it counts 64.
        if (!c.sum.empty()) release.sha256.emplace("linux-deb", " " + c.sum + " ");
        auto r = download_update(release, c.kind);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // A refusal must also come before the download folder is created, so the cache stays
        // untouched.
        EXPECT_FALSE(fs::exists(cache / "kelvaran"));
    }
}

TEST(UpdateInstall, KindsAndNames) {
    EXPECT_EQ(install_kind_name(InstallKind::LinuxDeb), "linux-deb");
    EXPECT_EQ(install_kind_name(InstallKind::WindowsSetup), "windows-setup");
    EXPECT_EQ(install_kind_name(InstallKind::None), "");
    // This needs a host where a Debian package owns /usr/bin/curl; elsewhere the expectation fails
    // although the code is unchanged.
    EXPECT_EQ(installation_kind_of("/usr/bin/curl"), InstallKind::LinuxDeb);
    EXPECT_EQ(installation_kind(), InstallKind::None);  // the test program belongs to no package
    EXPECT_EQ(installation_kind_of("/nonexistent/kelvaran"), InstallKind::None);
    EXPECT_TRUE(is_plain_package_name("kelvaran_1.12.0-1_amd64.deb"));
    // The extension alone is no name: something has to stand in front of it.
    EXPECT_FALSE(is_plain_package_name(".deb"));
    EXPECT_FALSE(is_plain_package_name("a b.deb"));
    // An unfinished download carries the .part ending, so it must not pass as a package.
    EXPECT_FALSE(is_plain_package_name("k.deb.part"));
    EXPECT_EQ(user_agent(), "Kelvaran-Terminal/1.11.7 (linux)");
    // The message curl printed is used with its blanks trimmed. If nothing but blanks is left, as
    // in the next case, the exit code is reported instead.
    EXPECT_EQ(curl_error(7, "  curl: (7) Failed to connect\n"), "curl: (7) Failed to connect");
    EXPECT_EQ(curl_error(22, " \n"), "curl failed (22)");
}

TEST(UpdateInstall, DownloadFolderIsPrivate) {
    TempDir cache;
    EnvGuard env;
    env.set("XDG_CACHE_HOME", cache.path().string());
    fs::create_directories(cache / "kelvaran" / "updates");
    // The folder starts out open to everybody, so the test shows that an existing folder is
    // tightened and not just that a new one is created with narrow rights.
    fs::permissions(cache / "kelvaran" / "updates", fs::perms::all);
    auto folder = update_download_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, cache / "kelvaran" / "updates");
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions: 0700
    // gives access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    TempDir other;
    env.set("XDG_CACHE_HOME", other.path().string());
    fs::create_directories(other / "kelvaran");
    // The link leads to a folder that was accepted a moment ago, so the refusal is due to the link
    // itself and not to its target.
    fs::create_directory_symlink(cache / "kelvaran" / "updates", other / "kelvaran" / "updates");
    auto refused = update_download_folder();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Could not create ")) << refused.error();
}

// ---- against a real HTTPS server on loopback ----

class UpdateOverHttps : public ::testing::Test {
protected:
    // One certificate serves the whole suite, while every test gets its own peer. SetUpTestSuite
    // cannot report through the fixture object, so SetUp checks whether the certificate was made.
    static void SetUpTestSuite() { certificate_ = new test::TestCertificate(); }
    static void TearDownTestSuite() {
        delete certificate_;
        certificate_ = nullptr;
    }

    // The order matters: the peer needs the certificate, and the feed address needs a running
    // peer. A failed ASSERT here keeps the test body from running, so the tests may rely on both.
    void SetUp() override {
        ASSERT_TRUE(certificate_->made);
        peer_ = std::make_unique<test::HttpsPeer>(*certificate_);
        ASSERT_TRUE(peer_->running());
        // An inherited proxy setting would send the loopback requests to the proxy instead of the
        // peer.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            env_.set(name, std::nullopt);
        env_.set("NO_PROXY", "*");
        env_.set("HOME", home_.path().string());  // no ~/.curlrc
        env_.set("XDG_CACHE_HOME", (home_ / "cache").string());
        // Makes curl accept the peer's certificate, which no system store knows. Without it each
        // transfer would fail before any request is answered.
        env_.set("CURL_CA_BUNDLE", certificate_->cert.string());
        env_.set("KELVARAN_UPDATE_URL", peer_->url("latest.json"));
        env_.set("KELVARAN_NO_UPDATE_CHECK", std::nullopt);
        fs::create_directory(bin_.path());
        // The script writes its arguments to the log one per line and replaces the log on each
        // run, so the log holds the latest call only. A status other than 0 also prints a line to
        // stderr, which shows up in the error texts.
        write_file(bin_ / "pkexec",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_PKEXEC_LOG\"\n"
                   "if [ \"$FAKE_PKEXEC_STATUS\" != 0 ]; then echo 'fake pkexec refused' >&2; fi\n"
                   "exit \"$FAKE_PKEXEC_STATUS\"\n");
        // Without the execute permission the search through PATH would pass over the script and
        // might find a real pkexec.
        fs::permissions(bin_ / "pkexec", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The new folder goes in front so that the fake is found first. The old entries stay
        // because curl and other programs are still looked up there.
        env_.set("PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
        env_.set("FAKE_PKEXEC_LOG", (bin_ / "pkexec.log").string());
        env_.set("FAKE_PKEXEC_STATUS", "0");
    }

    void feed(std::string_view text) { write_file(peer_->root() / "latest.json", text); }

    // A package on the server and a release that names it.
    Release package_release(std::string_view name, std::string_view content, std::string sum = {}) {
        write_file(peer_->root() / std::string(name), content);
        // Without a given sum the digest is taken from a copy outside the server folder, so the
        // release is consistent. A caller that passes its own sum gets a release that does not
        // match its content.
        if (sum.empty()) {
            write_file(home_ / "sum-input", content);
            sum = *file_sha256_hex(home_ / "sum-input");
        }
        Release r;
        r.version = "1.12.0";
        r.downloads.emplace("linux-deb", peer_->url(name));
        r.sha256.emplace("linux-deb", sum);
        return r;
    }

    // Has to follow the XDG_CACHE_HOME value from SetUp; if that changes, this path must change
    // with it.
    fs::path updates() const { return home_ / "cache" / "kelvaran" / "updates"; }
    std::string pkexec_args() const { return read_file(bin_ / "pkexec.log"); }

    static test::TestCertificate* certificate_;
    std::unique_ptr<test::HttpsPeer> peer_;
    EnvGuard env_;
    TempDir home_;
    TempDir bin_;
};

test::TestCertificate* UpdateOverHttps::certificate_ = nullptr;

// Runs the per-frame step until the running check or install has reported.
UpdateFrameResult frames_until_done(UpdateModel& model, Settings& settings, UpdateFrame frame) {
    UpdateFrameResult last;
    // Bounds the wait, so a check that hangs ends in failed expectations of the caller and not in
    // a test run that stands still.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // With nothing running, the loop is skipped and a default result comes back, so calling this
    // after a check that failed at once does no harm.
    while ((model.check || model.install) && std::chrono::steady_clock::now() < deadline) {
        last = update_frame(model, settings, frame);
        // Asked again because the frame just run may have finished the work; then no pause is
        // needed.
        if (model.check || model.install) std::this_thread::sleep_for(5ms);
    }
    return last;
}

TEST_F(UpdateOverHttps, ManualCheckShowsNewerSameAndOlderVersions) {
    struct Case {
        const char* version;
        UpdateStage stage;
    };
    // 1.9.0 is older because 9 is less than 11 as a number, though as text it would sort after
    // 1.11.7.
    const Case cases[] = {
        {"v1.11.8", UpdateStage::Available}, {"1.11.7", UpdateStage::UpToDate}, {"1.9.0", UpdateStage::UpToDate}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        feed(std::string(R"({"version": ")") + c.version + R"(", "page": "https://example.invalid/p"})");
        UpdateModel model = new_update_model({});
        Settings settings;
        settings.skipped_version = c.version;  // a manual check shows a skipped version anyway
        check_for_updates(model);
        // The Checking stage is set by the call itself, before any frame has run, so the window
        // can show it immediately.
        ASSERT_TRUE(model.state);
        EXPECT_EQ(model.state->stage, UpdateStage::Checking);
        // An uptime of 0 s is below the 3 s an automatic check waits for, so these frames can only
        // finish the manual one.
        frames_until_done(model, settings, UpdateFrame{0s, false, 0});
        ASSERT_TRUE(model.state);
        EXPECT_EQ(model.state->stage, c.stage);
        if (c.stage == UpdateStage::Available) {
            EXPECT_EQ(model.state->release.version, c.version);
        }
    }
    // The peer logs the user agent with the path, which proves that the agent text really reaches
    // the server.
    EXPECT_NE(peer_->requests().find("Kelvaran-Terminal/1.11.7 (linux) /latest.json"), std::string::npos);
}

TEST_F(UpdateOverHttps, CheckFailures) {
    struct Case {
        const char* what;
        std::optional<std::string> feed_text;
        std::string error_prefix;
    };
    // The three rows fail at different depths: text that does not parse, a valid record whose
    // version holds no number, and an HTTP error, for which curl exits with 22.
    const Case cases[] = {
        {"not JSON", "<html>", "The version information is not valid: "},
        {"no version number", R"({"version": "latest"})", "The version information has no version number"},
        {"missing feed", std::nullopt, "curl: (22)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // The feed of the row before has to go, otherwise the row without a feed would be served
        // old text and fail with the wrong message.
        fs::remove(peer_->root() / "latest.json", ec);
        if (c.feed_text) feed(*c.feed_text);
        // The same failure is provoked twice, first through the direct call and then through the
        // model, and both have to give the same start of the text.
        auto r = fetch_release();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();

        // Shown for a manual check, dropped for an automatic one.
        UpdateModel model = new_update_model({});
        Settings settings;
        check_for_updates(model);
        frames_until_done(model, settings, UpdateFrame{0s, false, 0});
        ASSERT_TRUE(model.state);
        EXPECT_EQ(model.state->stage, UpdateStage::CheckFailed);
        EXPECT_TRUE(model.state->text.starts_with(c.error_prefix));
    }
}

TEST_F(UpdateOverHttps, FeedAddressFromTheEnvironment) {
    env_.set("KELVARAN_UPDATE_URL", "");  // set but empty: curl gets an empty address
    auto r = fetch_release();
    ASSERT_FALSE(r);
    // Set but empty is not the same as unset: the attempt is made and its failure is curl's, so
    // only the difference from the fixed text is checked.
    EXPECT_NE(r.error(), std::string(kNoUpdateAddressText));
    env_.set("KELVARAN_UPDATE_URL", std::nullopt);
    // This build has no built-in address.
    r = fetch_release();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoUpdateAddressText);
    UpdateModel model = new_update_model({});
    // Without an address there is nothing to run, so the state is final after this call and no
    // frames are needed.
    check_for_updates(model);
    ASSERT_TRUE(model.state);
    EXPECT_EQ(model.state->stage, UpdateStage::CheckFailed);
    EXPECT_EQ(model.state->text, kNoUpdateAddressText);
    // Replaces the five letters of https by http and keeps host, port and path, so the scheme is
    // the only thing that can be refused.
    env_.set("KELVARAN_UPDATE_URL", peer_->url("latest.json").replace(0, 5, "http"));
    r = fetch_release();  // curl refuses anything but https
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("curl: (1)")) << r.error();
}

TEST_F(UpdateOverHttps, AutomaticCheckRunsDailyAndHonoursSkippedVersions) {
    feed(R"({"version": "1.12.0"})");
    Settings settings;
    settings.skipped_version = "1.12.0";
    settings.last_update_check = 1'000'000;
    UpdateModel model = new_update_model({});

    // Before the GUI has run 3 s: only a repaint in 3 s.
    UpdateFrameResult r = update_frame(model, settings, UpdateFrame{1s, false, 2'000'000});
    EXPECT_EQ(r.repaint_after, std::chrono::seconds(3));
    EXPECT_FALSE(model.check);

    // Less than a day since the last check (the clock set back counts as 0).
    r = update_frame(model, settings, UpdateFrame{5s, false, 1'000'000 + 86'399});
    EXPECT_FALSE(model.check);
    EXPECT_EQ(r.repaint_after, std::chrono::seconds(3600));
    // A plain unsigned difference of 500 and 1,000,000 would wrap to a huge number and start a
    // check.
    r = update_frame(model, settings, UpdateFrame{5s, false, 500});
    EXPECT_FALSE(model.check);

    // Screenshots and KELVARAN_NO_UPDATE_CHECK never check.
    r = update_frame(model, settings, UpdateFrame{5s, true, 9'000'000});
    EXPECT_FALSE(model.check);
    env_.set("KELVARAN_NO_UPDATE_CHECK", "");  // set, even empty
    r = update_frame(model, settings, UpdateFrame{5s, false, 9'000'000});
    EXPECT_FALSE(model.check);
    env_.set("KELVARAN_NO_UPDATE_CHECK", std::nullopt);

    // A day later: the time is saved first, the skipped version shows nothing.
    r = update_frame(model, settings, UpdateFrame{5s, false, 1'000'000 + 86'400});
    EXPECT_TRUE(r.save_settings);
    EXPECT_EQ(settings.last_update_check, 1'086'400u);
    ASSERT_TRUE(model.check);
    // The frames keep the same time, so once the check is done the time since the last one is 0
    // and no further check starts.
    frames_until_done(model, settings, UpdateFrame{5s, false, 1'086'400});
    EXPECT_FALSE(model.state);

    // Another version is shown.
    feed(R"({"version": "1.12.1"})");
    update_frame(model, settings, UpdateFrame{5s, false, 1'086'400 + 86'400});
    frames_until_done(model, settings, UpdateFrame{5s, false, 1'086'400 + 86'400});
    ASSERT_TRUE(model.state);
    EXPECT_EQ(model.state->stage, UpdateStage::Available);
}

TEST_F(UpdateOverHttps, VerifiedDownloadIsInstalledWithPkexec) {
    Release release = package_release("kelvaran_1.12.0_amd64.deb", "package bytes");
    release.sha256["linux-deb"] = ascii_upper(release.sha256["linux-deb"]);  // upper case matches too
    auto file = download_update(release, InstallKind::LinuxDeb);
    ASSERT_TRUE(file) << file.error();
    // The local name is the last part of the address. The bytes arrive under a .part name first,
    // so a file with the final name is a complete one.
    EXPECT_EQ(*file, updates() / "kelvaran_1.12.0_amd64.deb");
    EXPECT_EQ(read_file(*file), "package bytes");
    EXPECT_FALSE(fs::exists(updates() / "kelvaran_1.12.0_amd64.deb.part"));

    struct Case {
        const char* status;
        std::string result;
    };
    // 126 and 127 are pkexec's own codes for a dismissed or refused authorization. Any other
    // failure is put down to apt-get and shown with its number; what was printed to stderr follows
    // in both cases.
    const Case cases[] = {
        {"0", ""},
        {"126", "Installing was cancelled (no administrator password given). fake pkexec refused"},
        {"127", "Installing was cancelled (no administrator password given). fake pkexec refused"},
        {"100", "apt-get could not install the package (100). fake pkexec refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        env_.set("FAKE_PKEXEC_STATUS", c.status);
        auto installed = install_update(*file, InstallKind::LinuxDeb);
        EXPECT_EQ(installed ? std::string() : installed.error(), c.result);
        // The full path is passed on, since apt-get would take a bare name for a package to look
        // up in its sources.
        EXPECT_EQ(pkexec_args(), "apt-get\ninstall\n-y\n--allow-downgrades\n" + file->string() + "\n");
    }
    EXPECT_EQ(install_update(*file, InstallKind::None).error(), "This copy was not installed from a package");
    // This hides the fake as well as a real pkexec, so it comes last: no later step here could
    // start a program by name.
    env_.set("PATH", (home_ / "empty").string());
    auto missing = install_update(*file, InstallKind::LinuxDeb);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not run pkexec: ")) << missing.error();
}

TEST_F(UpdateOverHttps, BadDownloadsAreNeverInstalled) {
    struct Case {
        const char* what;
        std::string path;  // on the server
        bool wrong_sum;
        std::string error_prefix;
    };
    // The wrong sum has the full 64 digits, so it passes the format check and fails only after the
    // download. In the redirect row the first address is https, and curl stops at the second one.
    const Case cases[] = {
        {"wrong checksum", "kelvaran_2_amd64.deb", true,
         "The download is damaged (checksum does not match). Try again later."},
        {"missing file", "gone/kelvaran_2_amd64.deb", false, "curl: (22)"},
        {"redirect to plain http", "redirect-http/kelvaran_2_amd64.deb", false, "curl: (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Release release =
            package_release("kelvaran_2_amd64.deb", "good bytes", c.wrong_sum ? std::string(64, '0') : std::string());
        release.downloads["linux-deb"] = peer_->url(c.path);
        UpdateModel model = new_update_model({});
        // The test program belongs to no package, so the real lookup would give None and the
        // request would open the release page instead of installing.
        model.kind = [] { return InstallKind::LinuxDeb; };
        model.state = UpdateState{UpdateStage::Available, release, {}};
        Settings settings;
        UpdateRequests install;
        install.install = true;
        apply_update_requests(model, settings, install);
        ASSERT_TRUE(model.state);
        EXPECT_EQ(model.state->stage, UpdateStage::Installing);
        // The text of the Installing stage is the release's version and is not read from the file
        // name, which says 2 here.
        EXPECT_EQ(model.state->text, "1.12.0");
        frames_until_done(model, settings, UpdateFrame{0s, false, 0});
        ASSERT_TRUE(model.state);
        EXPECT_EQ(model.state->stage, UpdateStage::InstallFailed);
        EXPECT_TRUE(model.state->text.starts_with(c.error_prefix)) << model.state->text;
        // The fake writes its log on every run, so a missing log proves that pkexec was not
        // started.
        EXPECT_FALSE(fs::exists(bin_ / "pkexec.log"));
        // The .part file must be gone as well, so that a bad download leaves nothing behind to be
        // picked up later.
        EXPECT_TRUE(fs::is_empty(updates())) << c.what;
    }
}

TEST_F(UpdateOverHttps, InstallThenRestart) {
    Release release = package_release("kelvaran_1.12.0_amd64.deb", "bytes");
    UpdateModel model = new_update_model({});
    model.kind = [] { return InstallKind::LinuxDeb; };
    model.state = UpdateState{UpdateStage::Available, release, {}};
    Settings settings;
    settings.window.width = 900;
    settings.window.height = 700;
    UpdateRequests install;
    install.install = true;
    apply_update_requests(model, settings, install);
    UpdateRequests close;
    close.close = true;
    // The request is ignored and the state stays, otherwise the result of the running install
    // would have nowhere to appear.
    apply_update_requests(model, settings, close);  // cannot close while installing
    ASSERT_TRUE(model.state);
    frames_until_done(model, settings, UpdateFrame{0s, false, 0});
    ASSERT_TRUE(model.state);
    EXPECT_EQ(model.state->stage, UpdateStage::Installed);
    EXPECT_EQ(model.state->text, "1.12.0");
    UpdateRequests restart;
    restart.restart = true;
    // The caller does the restart: it gets the order to save and quit plus the arguments that give
    // the new process the same window.
    UpdateRequestResult r = apply_update_requests(model, settings, restart);
    EXPECT_TRUE(r.quit);
    EXPECT_TRUE(r.save_settings);
    ASSERT_TRUE(r.restart_args);
    EXPECT_EQ(*r.restart_args, window_state_args(settings.window));
    EXPECT_FALSE(model.state);
}

TEST(UpdateWindow, RequestsWithoutAPackage) {
    UpdateModel model;
    model.kind = [] { return InstallKind::None; };
    Release release;
    release.version = "1.12.0";
    release.page = "https://example.invalid/release";
    model.state = UpdateState{UpdateStage::Available, release, {}};
    Settings settings;
    UpdateRequests req;
    req.notifications = false;
    req.open_address = "https://example.invalid/notes";
    req.install = true;
    // Without a package kind, install means opening the release page. It comes after the address
    // asked for in the same request, and the window closes.
    UpdateRequestResult r = apply_update_requests(model, settings, req);
    EXPECT_FALSE(settings.update_notifications);
    EXPECT_TRUE(r.save_settings);
    EXPECT_EQ(r.open_addresses,
              (std::vector<std::string>{"https://example.invalid/notes", "https://example.invalid/release"}));
    EXPECT_FALSE(model.state);

    // The state is set again because the request before has cleared it, and a skip needs a release
    // to take the version from.
    model.state = UpdateState{UpdateStage::Available, release, {}};
    UpdateRequests skip;
    skip.skip = true;
    r = apply_update_requests(model, settings, skip);
    // The version is stored as the feed wrote it; a later automatic check stays silent for it, a
    // manual one does not.
    EXPECT_EQ(settings.skipped_version, "1.12.0");
    EXPECT_TRUE(r.save_settings);
    EXPECT_FALSE(model.state);
}

}  // namespace
}  // namespace kv
