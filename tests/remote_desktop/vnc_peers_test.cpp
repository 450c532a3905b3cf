// Remote-desktop tabs against real VNC servers: TigerVNC's Xvnc with no login
// and with the VNC password, and x11vnc speaking RFB 3.3 and 3.7. The tab's
// picture is compared with the server's screen read back with xwd, and what
// the tab types, clicks and copies is read back on the server's display.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/paths.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "support/remote_tab.hpp"
#include "support/temp_files.hpp"
#include "support/vnc_servers.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace ri = remote_input;

bool have(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
        if (!find_program(p)) return false;
    return true;
}

using test::Tab;
using test::until;

// A VNC tab on a loopback port.
Tab vnc_tab(std::uint16_t port, std::optional<RemoteCredentials> credentials = std::nullopt) {
    return Tab({.protocol = Protocol::Vnc, .port = port, .login = std::move(credentials)});
}

// Pixels that differ, leaving out a box (the server's drawn pointer); the
// first of them is described.
std::size_t differences(const test::ScreenPicture& a, const test::ScreenPicture& b, int skip_x, int skip_y, int box,
                        std::string& first) {
    if (a.width != b.width || a.height != b.height) {
        first = std::to_string(a.width) + "x" + std::to_string(a.height) + " against " + std::to_string(b.width) + "x" +
                std::to_string(b.height);
        return std::size_t(-1);
    }
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < a.height; ++y)
        for (std::uint32_t x = 0; x < a.width; ++x) {
            if (box && int(x) >= skip_x - box && int(x) <= skip_x + box && int(y) >= skip_y - box && int(y) <= skip_y + box)
                continue;
            const std::size_t i = (std::size_t(y) * a.width + x) * 4;
            if (a.rgba[i] != b.rgba[i] || a.rgba[i + 1] != b.rgba[i + 1] || a.rgba[i + 2] != b.rgba[i + 2]) {
                if (n++ == 0) {
                    char text[96];
                    std::snprintf(text, sizeof text, "at %u,%u: %02x%02x%02x against %02x%02x%02x", x, y, a.rgba[i],
                                  a.rgba[i + 1], a.rgba[i + 2], b.rgba[i], b.rgba[i + 1], b.rgba[i + 2]);
                    first = text;
                }
            }
        }
    return n;
}

// The tab's picture becomes the server's screen pixel for pixel.
::testing::AssertionResult shows_the_screen(Tab& tab, const std::string& display, int skip_x = -1, int skip_y = -1,
                                            int box = 0) {
    std::size_t last = 0;
    std::string first = "the screen could not be read";
    const bool same = until([&] {
        auto screen = test::xwd_root(display);
        if (!screen) return false;
        last = differences(tab.frame(), *screen, skip_x, skip_y, box, first);
        return last == 0;
    });
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last << " pixels differ, first " << first;
}

// A picture with a colour in every pixel, for the server to show.
void write_gradient(const std::filesystem::path& file, int w, int h) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out << char(x * 255 / w) << char(y * 255 / h) << char((x * 7 + y * 13) & 255);
}

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A selection of the display, without the line end a selection to the end of a line takes.
std::string selection(const std::string& display, const char* which) {
    auto run = test::run_on_display(display, {"xclip", "-o", "-selection", which});
    std::string text = run && run->exit_code == 0 ? run->out : std::string();
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

TEST(XvncPeer, PictureTypingPointerClipboardAndResize) {
    if (!have({"Xvnc", "xwd", "xterm", "xclip", "xsetroot", "display", "xdotool"}))
        GTEST_SKIP() << "the VNC test peers are not installed";
    test::TempDir dir;
    test::Xvnc server(dir.path(), 640, 480);
    ASSERT_TRUE(server.ok()) << test::read_file(dir / "xvnc.log");
    const std::string& d = server.display();
    ASSERT_TRUE(test::run_on_display(d, {"xsetroot", "-solid", "#3366cc"}));
    write_gradient(dir / "gradient.ppm", 96, 64);
    test::Started picture = test::start_on_display(d, {"display", "-geometry", "+420+300", (dir / "gradient.ppm").string()},
                                                   dir / "display.log", dir.path());

    Tab tab = vnc_tab(server.port());
    ASSERT_TRUE(until([&] { return tab.running() || tab.closed(); })) << "no connection";
    ASSERT_TRUE(tab.running()) << tab.closed().value_or("");
    // The status text follows the running state by a moment.
    EXPECT_TRUE(until([&] { return tab.statuses().back() == "Connected, 640x480 (kelvaran-test)"; }))
        << tab.statuses().back();

    // The pointer goes to the corner; Xvnc draws it into the picture there.
    tab.send({ri::PointerMove{639, 479}});
    EXPECT_TRUE(shows_the_screen(tab, d, 639, 479, 24));

    // An xterm shows a word and then writes a typed line to a file.
    const auto out = dir / "typed.txt";
    test::Started xterm = test::start_on_display(
        d,
        {"xterm", "-geometry", "40x5+40+40", "-e", "sh", "-c",
         "echo SELECTME; read line; printf '%s' \"$line\" > " + out.string() + "; sleep 600"},
        dir / "xterm.log", dir.path(), {{"LC_ALL", "C.UTF-8"}});
    ASSERT_TRUE(until([&] {
        auto found = test::run_on_display(d, {"xdotool", "search", "--onlyvisible", "--class", "xterm"});
        return found && !found->out.empty();
    }));
    // Pointer into the xterm: without a window manager the keyboard follows it.
    tab.send({ri::PointerMove{100, 60}});
    ASSERT_TRUE(until([&] {
        auto where = test::run_on_display(d, {"xdotool", "getmouselocation"});
        return where && where->out.starts_with("x:100 y:60 ");
    }));
    // A drag over the word selects it.
    tab.send({ri::PointerMove{41, 48}, ri::ButtonDown{0}, ri::PointerMove{150, 48}, ri::ButtonUp{0}});
    EXPECT_TRUE(until([&] { return selection(d, "primary") == "SELECTME"; })) << selection(d, "primary");
    // Shift+H as keys, the rest as text.
    tab.send({ri::KeyDown{false, 0x2A}, ri::KeyDown{false, 0x23}, ri::KeyUp{false, 0x2A}, ri::KeyUp{false, 0x23}});
    type_text(*tab.handle, "ello, W\u00f6rld!\n");
    EXPECT_TRUE(until([&] { return file_text(out) == "Hello, W\u00f6rld!"; })) << file_text(out);

    // The server's clipboard reaches the tab, and the tab's reaches the server.
    std::ofstream(dir / "clip.txt") << "from the server";
    test::Started clip = test::start_on_display(d, {"xclip", "-selection", "clipboard", "-i", (dir / "clip.txt").string()},
                                                dir / "xclip.log", dir.path());
    EXPECT_TRUE(until([&] {
        tab.poll();
        for (const RemoteEvent& e : tab.events)
            if (const auto* c = std::get_if<RemoteEvent::Clipboard>(&e.value); c && c->text == "from the server") return true;
        return false;
    }));
    send_clipboard_text(*tab.handle, "from the tab");
    EXPECT_TRUE(until([&] { return selection(d, "clipboard") == "from the tab"; })) << selection(d, "clipboard");

    // The tab's size becomes the desktop's.
    request_desktop_size(*tab.handle, 800, 600, 100);
    EXPECT_TRUE(until([&] { return desktop_size(*tab.handle) == DesktopSize{800, 600}; }));
    tab.send({ri::PointerMove{799, 599}});
    EXPECT_TRUE(shows_the_screen(tab, d, 799, 599, 24));
    auto screen = test::xwd_root(d);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->width, 800U);

    close_remote_desktop(*tab.handle);
    EXPECT_EQ(tab.wait_closed(), "Disconnected");
}

TEST(XvncPeer, VncPassword) {
    if (!have({"Xvnc", "vncpasswd"})) GTEST_SKIP() << "the VNC test peers are not installed";
    test::TempDir dir;
    test::Xvnc server(dir.path(), 320, 200, "s3cret-pw");
    ASSERT_TRUE(server.ok()) << test::read_file(dir / "xvnc.log");

    {
        Tab wrong = vnc_tab(server.port(), RemoteCredentials{"", "guess", ""});
        const std::string text = wrong.wait_closed();
        EXPECT_TRUE(text.starts_with("Login failed: The VNC password was not accepted")) << text;
        EXPECT_FALSE(wrong.handle->session_credentials);
    }
    {
        // Without a saved password the tab is asked for it.
        Tab asked = vnc_tab(server.port());
        ASSERT_TRUE(until([&] {
            auto status = read_remote_status(*asked.handle);
            auto* q = std::get_if<remote_status::LoginQuestion>(&status);
            return q && q->prompt == "This VNC server asks for its password.";
        }));
        submit_login(*asked.handle, RemoteCredentials{"", "s3cret-pw", ""});
        EXPECT_TRUE(until([&] { return asked.running() || asked.closed(); }));
        EXPECT_TRUE(asked.running()) << asked.closed().value_or("");
        EXPECT_TRUE(shows_the_screen(asked, server.display(), 160, 100, 24));
    }
}

TEST(X11vncPeer, ProtocolVersions33And37) {
    if (!have({"x11vnc", "Xvfb", "xwd", "xsetroot", "display"})) GTEST_SKIP() << "the VNC test peers are not installed";
    for (const std::string version : {"3.3", "3.7"}) {
        test::TempDir dir;
        test::X11vnc server(dir.path(), 400, 300, version);
        ASSERT_TRUE(server.ok()) << version << ": " << test::read_file(dir / "x11vnc.log");
        ASSERT_TRUE(test::run_on_display(server.display(), {"xsetroot", "-solid", "#a05010"}));
        write_gradient(dir / "gradient.ppm", 80, 60);
        test::Started picture = test::start_on_display(
            server.display(), {"display", "-geometry", "+30+40", (dir / "gradient.ppm").string()}, dir / "display.log",
            dir.path());
        Tab tab = vnc_tab(server.port());
        ASSERT_TRUE(until([&] { return tab.running() || tab.closed(); })) << version;
        ASSERT_TRUE(tab.running()) << version << ": " << tab.closed().value_or("");
        EXPECT_TRUE(shows_the_screen(tab, server.display())) << version;
        EXPECT_NE(test::read_file(dir / "x11vnc.log").find("Protocol version sent " + version), std::string::npos)
            << test::read_file(dir / "x11vnc.log");
    }
}

}  // namespace
}  // namespace kv
