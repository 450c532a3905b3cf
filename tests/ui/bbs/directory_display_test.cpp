// The real program under a private X server: Tools > BBS Directory, a search,
// a selected row, the entry editor and the lists window in the light and the
// dark theme, then Connect to a board served by busybox telnetd on loopback.
// KELVARAN_KEEP_SHOTS names a folder that keeps the pictures to look at.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "bbs/directory_file.hpp"
#include "gui/image_cache.hpp"
#include "gui/screenshot.hpp"
#include "gui/xvfb.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/peer_process.hpp"
#include "support/program_on_display.hpp"
#include "support/sshd_fixture.hpp"
#include "ui/bbs/bbs_colours.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKelvaran = std::string(KELVARAN_BINARY_DIR) + "/kelvaran";

// Pixels lie row by row, four bytes each. In a picture 1600 wide, (560, 153) starts at byte (153 *
// 1600 + 560) * 4 = 981440. Nothing is checked here, so the caller must keep x and y inside the
// picture.
Rgba pixel_at(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t(y) * image.width + x) * 4;
    return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

// Pixels of a rectangle that differ from the colour.
int ink_in(const DecodedImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
           Rgba background) {
    int n = 0;
    // A rectangle that runs past the right or bottom edge is cut off there, so the part outside
    // adds nothing to the count.
    for (std::uint32_t y = y0; y < y0 + h && y < image.height; ++y)
        for (std::uint32_t x = x0; x < x0 + w && x < image.width; ++x)
            if (pixel_at(image, x, y) != background) ++n;
    return n;
}

class BbsDirectoryOnScreen : public ::testing::Test {
protected:
    // A display that did not start fails the test, while a missing tool skips it; in both cases
    // the body does not run.
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        if (!find_program("xdotool") || !find_program("import")) GTEST_SKIP() << "xdotool and import are needed";
    }
    // The program under test and the xdotool calls share this environment, so they meet on the
    // same display, and settings come from the temporary home instead of the user's own.
    RunOptions options(const fs::path& home) const {
        RunOptions o;
        o.timeout = 60s;
        o.env = {{"KELVARAN_CONFIG", (home / "cfg").string()},
                 {"HOME", home.string()},
                 {"DISPLAY", xvfb.display()},
                 {"ASAN_OPTIONS", std::string("detect_leaks=0")}};
        return o;
    }
    test::Xvfb xvfb{1600, 1000};
};

TEST_F(BbsDirectoryOnScreen, SearchSelectEditListsAndConnectInBothThemes) {
    test::TempFolder logs;
    // The port is chosen first because the server's command line and the directory entry must both
    // carry it. One server serves both themes.
    const std::uint16_t port = test::free_loopback_port();
    test::PeerProcess telnetd({"busybox", "telnetd", "-F", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                               "/bin/sh"},
                              logs.path() / "telnetd.log");
    ASSERT_TRUE(telnetd.started());

    // The settings text and the choice must name the same theme: the program draws from the first,
    // and the expected colours are worked out from the second.
    struct Theme {
        const char* name;
        const char* settings;
        ThemeChoice choice;
    };
    for (const Theme& theme : {Theme{"light", "{}", ThemeChoice::Light},
                               Theme{"dark", R"({"theme": "Dark"})", ThemeChoice::Dark}}) {
        SCOPED_TRACE(theme.name);
        // A new home for each theme keeps the directory file saved in the light pass from
        // satisfying the dark pass's check for "lastConnected".
        test::TempFolder home;
        fs::create_directories(home.path() / "cfg");
        std::ofstream(home.path() / "cfg" / "settings.json") << theme.settings;
        auto fixture = bbs_file_data_from_text(
            test::read_text_file(fs::path(KELVARAN_TEST_DATA) / "bbs-directory.json"));
        ASSERT_TRUE(fixture);
        fixture->entries.push_back(Entry{.id = "66666666-6666-6666-6666-666666666666",
                                         .name = "Loopback Board",
                                         .protocol = "Telnet",
                                         .host = "127.0.0.1",
                                         .port = port,
                                         .description = "busybox telnetd on this machine",
                                         .source = "manual"});
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before the program starts.
        std::ofstream(home.path() / "cfg" / "bbs-directory.json") << bbs_file_text(fixture->lists, fixture->entries);

        const RunOptions o = options(home.path());
        LaunchPlan plan;
        plan.program = kKelvaran;
        plan.env = o.env;
        auto pid = spawn_program(plan);
        ASSERT_TRUE(pid) << pid.error();
        auto xdo = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "xdotool");
            auto run = run_program(args, o);
            return run && run->exit_code == 0;
        };
        // The pause between move and press gives the program time to notice the pointer at its new
        // place; the one after gives it time to react.
        auto click = [&](int x, int y) {
            xdo({"mousemove", std::to_string(x), std::to_string(y)});
            std::this_thread::sleep_for(100ms);
            xdo({"click", "1"});
            std::this_thread::sleep_for(300ms);
        };
        auto grab = [&] { return test::grab_window_area(xvfb.display(), home.path() / "grab.png"); };
        // Tries up to 100 pictures with 100 ms between them, so it waits at least 10 seconds
        // before giving up. A failed grab counts as not done yet.
        auto wait_for = [&](auto done) {
            for (int i = 0; i < 100; ++i) {
                if (auto image = grab(); image && done(*image)) return true;
                std::this_thread::sleep_for(100ms);
            }
            return false;
        };
        // Does nothing unless the variable is set. A picture is named like "bbs-editor-dark.png",
        // and a failed write does not fail the test.
        auto keep = [&](const std::string& name) {
            if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
                if (auto im = grab())
                    (void)write_png_file(fs::path(folder) / (name + "-" + theme.name + ".png"),
                                         {im->width, im->height, im->rgba});
        };
        ASSERT_TRUE(run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o));
        const BbsColours colours = bbs_colours(theme.choice);

        // Tools > BBS Directory…: the column header band stands below the search row.
        click(284, 12);
        click(315, 38);
        // This point is the sign that the directory is open; after Connect the same point must
        // have lost the band's colour.
        ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel_at(im, 560, 153) == colours.header_band; }));
        click(330, 122);
        xdo({"type", "--delay", "30", "loopback board"});
        // One group row and one entry row are left: below them the table is empty.
        ASSERT_TRUE(wait_for([&](const DecodedImage& im) {
            // The background is sampled from the picture itself, so the check holds in both
            // themes. More than 20 differing pixels at y 205 to 218 mean the entry's text is
            // there; none at y 228 to 427 means the other rows are gone.
            return ink_in(im, 110, 205, 300, 14, pixel_at(im, 110, 230)) > 20 &&
                   ink_in(im, 110, 228, 900, 200, pixel_at(im, 110, 230)) == 0;
        }));
        click(300, 212);
        // Looks far to the right of the click at the same height, since the highlight spans the
        // row.
        ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel_at(im, 1000, 212) == colours.selected_row; }));
        keep("bbs-directory");

        // Add…: the entry editor over the directory, its "Name" label where
        // the table was empty; Cancel closes it.
        auto empty_table = [](const DecodedImage& im) { return pixel_at(im, 1000, 450); };
        auto editor_shown = [&](const DecodedImage& im) { return ink_in(im, 338, 285, 40, 16, empty_table(im)) > 20; };
        click(310, 655);
        ASSERT_TRUE(wait_for(editor_shown));
        keep("bbs-editor");
        click(407, 494);
        // The next click is aimed at the directory underneath, so the editor must be gone first.
        ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return !editor_shown(im); }));

        // Lists…: the lists window with its column titles; Cancel closes it.
        auto lists_shown = [&](const DecodedImage& im) { return ink_in(im, 238, 351, 40, 16, empty_table(im)) > 20; };
        click(928, 655);
        ASSERT_TRUE(wait_for(lists_shown));
        keep("bbs-lists");
        click(307, 459);
        ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return !lists_shown(im); }));

        // Connect: a tab named after the board opens, and the directory closes.
        click(139, 655);
        // With --sync xdotool waits until a match appears, so this timeout bounds the wait if the
        // connection never gives the window its new title.
        RunOptions search = o;
        search.timeout = 30s;
        auto titled = run_program(
            {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Loopback Board - Kelvaran$"}, search);
        ASSERT_TRUE(titled && titled->exit_code == 0) << telnetd.output();
        EXPECT_TRUE(wait_for([&](const DecodedImage& im) { return pixel_at(im, 560, 153) != colours.header_band; }));
        keep("bbs-connected");
        // Read while the program is still running, so the connection time must be saved by now and
        // not first at exit.
        const std::string saved = test::read_text_file(home.path() / "cfg" / "bbs-directory.json");
        EXPECT_NE(saved.find("\"lastConnected\""), std::string::npos);

        ::kill(*pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
        // True only if the program ended by exiting; being killed outright by SIGTERM would fail
        // here. The exit code itself is not checked.
        EXPECT_TRUE(WIFEXITED(status)) << status;
    }
}

}  // namespace
}  // namespace kv
