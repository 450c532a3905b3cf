// The remote-desktop view: the texture rewritten only where the picture
// changed, the picture's placement, the login panel, and the input pass from
// the frame's events to the session's requests.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "gui/headless.hpp"
#include "support/drawn_text.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "support/null_frame_window.hpp"
#include "terminal/tab.hpp"
#include "ui/remote_desktop/desktop_input.hpp"
#include "ui/remote_desktop/remote_view.hpp"
#include "ui/terminal_view/gui_events.hpp"

namespace kv {
namespace {

namespace ri = remote_input;
using namespace std::chrono_literals;

// A session thread that keeps its shared state and requests and does nothing.
struct Quiet {
    // Guards the hand-over of shared and requests from the session's thread to the test's. The
    // state behind shared has a mutex of its own, which status() and picture() take.
    std::mutex mutex;
    std::condition_variable arrived;
    RemoteSharedPtr shared;
    std::optional<RequestReceiver> requests;

    RemoteDesktopOptions options() {
        RemoteDesktopOptions o;
        // The body stores what it is given and returns at once, so the test alone plays the
        // server. It holds a pointer to this Quiet, which therefore has to stay in place until
        // wait() has seen it run.
        o.bodies.built_in = [this](RemoteSettings, RemoteSharedPtr s, RequestReceiver r) {
            std::lock_guard lock(mutex);
            shared = std::move(s);
            requests = std::move(r);
            arrived.notify_all();
        };
        return o;
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate makes the order of the two threads irrelevant: if the body ran first, its
        // notification is gone but requests already has a value, and the wait ends at once.
        arrived.wait_for(lock, 30s, [&] { return requests.has_value(); });
    }
    // Takes what is queued without blocking, oldest first, and leaves the queue empty, so a second
    // call returns just the requests made since the first. Call it after wait(), as requests is
    // empty until then.
    std::vector<RemoteRequest> drain() {
        std::vector<RemoteRequest> out;
        while (auto r = requests->try_recv()) out.push_back(std::move(*r));
        return out;
    }
    // Puts the session into a state as a server would, for the next frame to draw. shared is null
    // until the body has run, so wait() comes first here and in picture().
    void status(RemoteStatus s) {
        std::lock_guard lock(shared->mutex);
        shared->status = std::move(s);
    }
    // Gives the frame a size and no content of its own; the texture test brings pixels in through
    // store_desktop_region().
    void picture(std::uint16_t w, std::uint16_t h) {
        std::lock_guard lock(shared->mutex);
        resize_desktop_frame(shared->frame, w, h);
    }
};

// Stands in for the GPU: it hands out numbers as textures and writes down each call, so a test can
// tell a rewritten rectangle from a whole new texture.
struct RecordingHost final : TextureHost {
    struct Update {
        std::uint32_t x, y, w, h;
        std::vector<std::uint8_t> pixels;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> created;
    std::vector<Update> updates;
    std::vector<TextureHandle> destroyed;
    // The first texture gets 10, the number the texture test expects to see freed after the size
    // change. It also differs from 0, which that test stores for no texture.
    TextureHandle next = 10;
    TextureHandle create_texture(std::uint32_t w, std::uint32_t h, const std::uint8_t*, bool) override {
        created.emplace_back(w, h);
        return next++;
    }
    void update_texture(TextureHandle, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                        const std::uint8_t* rgba, std::uint32_t row_pixels) override {
        Update update{x, y, w, h, {}};
        // row_pixels is the width of the source picture in pixels, and 0 means the rows lie end to
        // end. With row_pixels 40 and w 2, each row starts 160 bytes after the last and 8 bytes of
        // it are kept.
        const std::size_t stride = std::size_t(row_pixels ? row_pixels : w) * 4;
        // The pixels are copied row by row, so the record holds just the rectangle and stays valid
        // after the caller's buffer changes.
        for (std::uint32_t row = 0; row < h; ++row)
            update.pixels.insert(update.pixels.end(), rgba + row * stride, rgba + row * stride + std::size_t(w) * 4);
        updates.push_back(std::move(update));
    }
    void destroy_texture(TextureHandle t) override { destroyed.push_back(t); }
};

// The host is never contacted in these tests, because the body in Quiet replaces the one that
// would connect.
SessionProfile vnc_profile() {
    SessionProfile p;
    p.protocol = Protocol::Vnc;
    p.hostname = "desk.example";
    p.port = 5901;
    return p;
}

TEST(DesktopTexture, RewrittenOnlyWhereThePictureChanged) {
    Quiet quiet;
    auto handle = open_remote_desktop(vnc_profile(), std::nullopt, "", std::nullopt, quiet.options());
    quiet.wait();
    RecordingHost host;
    RemoteDesktopTexture texture;
    EXPECT_FALSE(upload_desktop_texture(*handle, texture, host));  // no picture yet

    quiet.picture(40, 30);
    // True means that there is a picture to draw, not that anything was sent: the second call
    // returns true as well, yet records no update.
    ASSERT_TRUE(upload_desktop_texture(*handle, texture, host));
    ASSERT_TRUE(upload_desktop_texture(*handle, texture, host));  // nothing changed: nothing goes to the GPU
    EXPECT_EQ(host.created, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{40, 30}}));
    EXPECT_TRUE(host.updates.empty());

    std::vector<std::uint8_t> picture(40 * 30 * 4, 0);
    // Four bytes a pixel: column 7 of row 5 is pixel 207, so this sets the first channel at byte
    // 828.
    picture[(5 * 40 + 7) * 4] = 99;
    // The numbers are left, top, right and bottom, the last two exclusive: {7, 5, 9, 6} arrives
    // below as 2 by 1 pixels at (7, 5), and {1, 2, 3, 3} as 2 by 1 at (1, 2).
    store_desktop_region(*quiet.shared, picture, 40, 30, {7, 5, 9, 6});
    store_desktop_region(*quiet.shared, picture, 40, 30, {1, 2, 3, 3});
    // Each changed rectangle on its own, not the box around both.
    ASSERT_TRUE(upload_desktop_texture(*handle, texture, host));
    ASSERT_EQ(host.updates.size(), 2U);
    EXPECT_EQ((std::array{host.updates[0].x, host.updates[0].y, host.updates[0].w, host.updates[0].h}),
              (std::array{7U, 5U, 2U, 1U}));
    EXPECT_EQ((std::array{host.updates[1].x, host.updates[1].y, host.updates[1].w, host.updates[1].h}),
              (std::array{1U, 2U, 2U, 1U}));
    // Byte 0 is the changed pixel at (7, 5) and byte 4 its untouched neighbour at (8, 5), which
    // shows that the upload read from the right column and row.
    EXPECT_EQ(host.updates[0].pixels[0], 99);
    EXPECT_EQ(host.updates[0].pixels[4], 0);

    // Another size: a new texture, the old one freed.
    quiet.picture(50, 30);
    ASSERT_TRUE(upload_desktop_texture(*handle, texture, host));
    EXPECT_EQ(host.created.size(), 2U);
    EXPECT_EQ(host.destroyed, std::vector<TextureHandle>{10});
    texture.handle = 0;  // the recording host is not the process's texture host
}

TEST(DesktopPicture, ScaledDownToFitNeverEnlarged) {
    auto near = [](ImVec2 a, ImVec2 b) { return std::abs(a.x - b.x) < 0.01F && std::abs(a.y - b.y) < 0.01F; };
    // The smaller of the two ratios wins: 1000/2000 is 0.5 and 800/1000 is 0.8, so both sides are
    // halved.
    EXPECT_TRUE(near(picture_size(2000, 1000, 1000, 800), ImVec2(1000, 500)));
    // Both ratios are above 1 here, and the scale stops at 1.
    EXPECT_TRUE(near(picture_size(640, 480, 1000, 800), ImVec2(640, 480)));
    // Here the height decides: 400/800 is 0.5, though the width alone would have fitted.
    EXPECT_TRUE(near(picture_size(800, 800, 1000, 400), ImVec2(400, 400)));
}

TEST(DesktopInputPass, PointerButtonsWheelAndKeys) {
    Quiet quiet;
    auto handle = open_remote_desktop(vnc_profile(), std::nullopt, "", std::nullopt, quiet.options());
    quiet.wait();
    DesktopInputFrame f;
    // The picture covers 500 by 250 units of the window and the desktop has 1000 by 500 pixels, so
    // each unit is two pixels. The pointer at (350, 175) is desktop pixel ((350 - 100) * 2, (175 -
    // 50) * 2), or (500, 250).
    f.x0 = 100;
    f.y0 = 50;
    f.x1 = 600;
    f.y1 = 300;
    f.width = 1000;
    f.height = 500;
    f.keyboard = true;
    f.hovered = true;
    f.pointer = std::pair{350.0F, 175.0F};
    const ViewEvents events{
        ViewPointerMove{350, 175},
        ViewPointerMove{350.2F, 175.1F},  // the same desktop pixel: not sent again
        ViewPointerMove{700, 175},        // outside the picture
        ViewPointerButton{ViewButton::Primary, true, {}, 350, 175},
        ViewPointerButton{ViewButton::Primary, false, {}, 900, 10},  // let go outside: clamped to the edge
        ViewWheel{0, 1, {}},
        ViewKeyPress{Key::A, {}},
        ViewText{"a"},
        ViewKeyRelease{Key::A, {}},
        ViewWindowFocus{false},
    };
    DesktopInput input = read_desktop_input(*handle, events, f);
    // The press needs no move, as the pointer is already at (500, 250). The release at (900, 10)
    // lies right of and above the picture, so a move to (999, 0) goes first. The text event adds
    // nothing, since the key events carry the typing, and the wheel's one step becomes 120 and
    // comes after the keys.
    EXPECT_EQ(input.inputs, (std::vector<RemoteInput>{ri::PointerMove{500, 250}, ri::ButtonDown{0},
                                                       ri::PointerMove{999, 0}, ri::ButtonUp{0}, ri::KeyDown{false, 0x1E},
                                                       ri::KeyUp{false, 0x1E}, ri::Wheel{120, true}}));
    EXPECT_TRUE(input.window_lost_focus);

    // Without the keyboard, keys and pastes stay here; a paste's text is kept.
    f.keyboard = false;
    // The paste is dropped entirely here: neither its text nor any key for it comes back.
    input = read_desktop_input(*handle, ViewEvents{ViewKeyPress{Key::B, {}}, ViewPaste{"x", false, {}}}, f);
    EXPECT_TRUE(input.inputs.empty());
    EXPECT_FALSE(input.paste);
    f.keyboard = true;
    // With the keyboard the same kind of event yields two things: the text, for the caller to pass
    // on, and four inputs for the desktop.
    input = read_desktop_input(*handle, ViewEvents{ViewPaste{"pasted", false, {}}}, f);
    EXPECT_EQ(input.paste, "pasted");
    EXPECT_EQ(input.inputs.size(), 4U);
}

// ---- the view on the headless harness ---------------------------------------------------

struct ViewFixture {
    // The order of the members matters. ui goes first on destruction, as its frame callback uses
    // tab, view and window; quiet goes last, as the session's body points to it.
    Quiet quiet;
    TerminalTab tab;
    RemoteDesktopView view;
    test::NullFrameWindow window;
    std::unique_ptr<HeadlessUi> ui;

    explicit ViewFixture(SessionProfile profile = vnc_profile()) {
        tab.profile = profile;
        tab.remote_desktop = open_remote_desktop(profile, std::nullopt, "", std::nullopt, quiet.options());
        quiet.wait();
        auto made = HeadlessUi::create(
            [this] {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(ImVec2(800, 600));
                ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
                // ui is filled once create() has returned, so the callback may run only after
                // that, from the frames the tests ask for.
                const ViewEvents events = terminal_events(*ui);
                RemoteViewContext context;
                context.window = &window;
                context.active_pane = true;
                context.events = events;
                context.min = ImVec2(0, 0);
                context.max = ImVec2(800, 600);
                show_rdp_view(tab, view, context);
                ImGui::End();
            },
            800, 600);
        EXPECT_TRUE(made);
        ui = std::move(*made);
    }
    RemoteDesktop& handle() { return *dynamic_cast<RemoteDesktop*>(tab.remote_desktop.get()); }
    // Clicks a button of a panel (a child window of the host) by its label.
    bool click(std::string_view panel, std::string_view label) {
        ImGuiContext& g = *ui->context();
        ImGuiWindow* child = nullptr;
        // ImGui names a child window after its parent, a slash, its own name, an underscore and
        // its ID in hex, so the prefix finds the panel without knowing the ID.
        for (ImGuiWindow* w : g.Windows)
            if (std::string_view(w->Name).starts_with("host/" + std::string(panel) + "_")) child = w;
        if (!child) return false;
        // ImGui derives a button's ID from its label seeded with the window's ID. This matches
        // buttons placed directly in the panel, not those inside a pushed ID.
        const ImGuiID id = ImHashStr(label.data(), label.size(), child->ID);
        ImGui::SetCurrentContext(&g);
        ImGui::FocusWindow(child);
        ImGui::SetFocusID(id, child);
        // The button's rectangle is recorded when it is drawn with the focus, so a frame has to
        // pass before NavRectRel can be read.
        ui->frame();
        if (g.NavId != id || !g.NavWindow) return false;
        const ImRect r = g.NavWindow->NavRectRel[g.NavLayer];
        // NavRectRel is relative to the place where the window's content starts, scrolling
        // included. Adding that origin gives the position in the display, where the pointer events
        // need it.
        const ImVec2 origin = g.NavWindow->DC.CursorStartPos;
        const float x = origin.x + (r.Min.x + r.Max.x) / 2, y = origin.y + (r.Min.y + r.Max.y) / 2;
        ui->push(PointerMoveEvent{x, y});
        ui->push(PointerButtonEvent{PointerButton::Primary, true, {}, x, y});
        ui->push(PointerButtonEvent{PointerButton::Primary, false, {}, x, y});
        ui->settle();
        return true;
    }
};

TEST(RemoteView, VncLoginPanelTakesThePassword) {
    ViewFixture f;
    f.quiet.status(remote_status::LoginQuestion{"", "", "This VNC server asks for its password."});
    f.ui->frame();
    f.ui->frame();
    // Nothing is clicked first, so this also requires the panel to put the focus into the password
    // field by itself.
    f.ui->type_text("pw");
    f.ui->press_key(Key::Enter);
    auto requests = f.quiet.drain();
    ASSERT_EQ(requests.size(), 1U);
    const auto& login = std::get<remote_request::Login>(requests[0]);
    ASSERT_TRUE(login.credentials);
    EXPECT_EQ(login.credentials->password, "pw");
    // The form forgets the password once it is sent, while the session's credentials keep it.
    EXPECT_TRUE(f.handle().form_password.empty());
    EXPECT_EQ(f.handle().session_credentials->password, "pw");

    // A second question of the same attempt shows the form as it was; Cancel answers none.
    ASSERT_TRUE(f.click("rdp-login", "Cancel"));
    requests = f.quiet.drain();
    ASSERT_EQ(requests.size(), 1U);
    // Cancelling still sends a Login, with no credentials in it, so the session's question gets an
    // answer.
    EXPECT_FALSE(std::get<remote_request::Login>(requests[0]).credentials);
}

// A SHA-256 fingerprint is wider than the certificate panel: its lines break
// between byte pairs, and together they are the whole fingerprint.
TEST(RemoteView, CertificateFingerprintWrapsBetweenBytePairs) {
    SessionProfile rdp = vnc_profile();
    rdp.protocol = Protocol::Rdp;
    rdp.port = 3389;
    ViewFixture f(rdp);
    std::string fingerprint;
    // The step 37 is odd, so the 32 bytes all differ (0B, 30, 55 and so on) and a lost or swapped
    // line cannot go unnoticed. With the colons the text has 95 characters.
    for (int i = 0; i < 32; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", (i * 37 + 11) & 0xFF);
        fingerprint += (i ? ":" : "") + std::string(pair);
    }
    ServerCertificate cert;
    cert.target = "desk.example:3389";
    cert.fingerprint = fingerprint;
    cert.subject = cert.issuer = "CN=desk";
    cert.validity = "2026-01-01 to 2027-01-01";
    f.quiet.status(remote_status::CertificateQuestion{cert});
    f.ui->frame();
    f.ui->frame();

    // Whole pairs only: a line may end with the colon it was broken after, but may not begin with
    // one or split a pair.
    const std::regex pairs("([0-9A-F]{2}:)*[0-9A-F]{2}:?");
    std::vector<std::string> lines;
    for (const test::DrawnText& run : test::drawn_texts(ImGui::GetDrawData())) {
        // The label and the first line share a baseline, so they come as one run.
        std::string_view text = run.text;
        if (text.starts_with("Fingerprint:")) text.remove_prefix(12);
        // Keeps runs made up of hex digits and colons alone; the target, the names and the
        // validity all contain other characters.
        if (text.size() > 2 && text.find_first_not_of("0123456789ABCDEF:") == std::string_view::npos)
            lines.emplace_back(text);
    }
    ASSERT_GT(lines.size(), 1U) << "the fingerprint did not need wrapping";
    std::string joined;
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, pairs)) << line;
        joined += line;
    }
    // The lines are joined with nothing between them, so a colon dropped or doubled at a break
    // would show here.
    EXPECT_EQ(joined, fingerprint);
}

TEST(RemoteView, RunningDesktopTakesKeysAndReleasesThemOnFocusLoss) {
    SessionProfile profile = vnc_profile();
    // With this set, the view asks the session for a desktop of the pane's size, which is checked
    // after the first frame.
    profile.rdp_fit = true;
    ViewFixture f(profile);
    f.tab.state = TabState::Connected;
    f.quiet.picture(400, 300);
    f.quiet.status(remote_status::Running{});
    f.ui->frame();
    {
        // The pane asks for its own size, the width even.
        std::lock_guard lock(f.quiet.shared->mutex);
        ASSERT_TRUE(f.quiet.shared->requested_size);
        EXPECT_EQ(f.quiet.shared->requested_size->width % 2, 0);
        EXPECT_GE(f.quiet.shared->requested_size->height, 200);
    }
    f.ui->press_key(Key::Q);
    f.ui->push(FocusEvent{false});
    f.ui->settle();
    std::vector<RemoteInput> inputs;
    bool released = false;
    // The view may spread its inputs over several requests, so they are gathered in order before
    // they are compared.
    for (RemoteRequest& r : f.quiet.drain()) {
        if (auto* in = std::get_if<remote_request::Input>(&r)) inputs.insert(inputs.end(), in->inputs.begin(), in->inputs.end());
        if (std::holds_alternative<remote_request::ReleaseAll>(r)) released = true;
    }
    // Q goes down and up exactly once; losing the focus adds no second key release to the inputs
    // but sends a ReleaseAll request of its own.
    EXPECT_EQ(inputs, (std::vector<RemoteInput>{ri::KeyDown{false, 0x10}, ri::KeyUp{false, 0x10}}));
    EXPECT_TRUE(released);
}

}  // namespace
}  // namespace kv
