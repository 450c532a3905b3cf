// The main window's frame in a window of this process on a private X server,
// over a local shell's tab whose screen the test writes itself: each kind of
// popup (a menu of the menu bar, the terminal's context menu, a tooltip, the
// command palette) opened over the terminal, rows changed and scrolled
// beneath it, and the popup closed again, while the cursor blinks. After each
// step the window shows exactly what a whole frame of the same state shows.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/connect.hpp"
#include "emulator/screen.hpp"
#include "gui/screenshot.hpp"
#include "gui/window_manager.hpp"
#include "gui/xvfb.hpp"
#include "terminal/tab.hpp"
#include "ui/frame.hpp"
#include "ui/host_frame_window.hpp"
#include "ui/terminal_view/gui_events.hpp"

// Last: it brings Xlib.
#include "gui/shown_pixels.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1120, kHeight = 760;

// What the test does to the window, step by step.
enum class Popup { Menu, ContextMenu, Tooltip, Palette };

const char* name_of(Popup popup) {
    switch (popup) {
        case Popup::Menu: return "menu";
        case Popup::ContextMenu: return "context menu";
        case Popup::Tooltip: return "tooltip";
        case Popup::Palette: return "command palette";
    }
    return "?";
}

// The main window with one local shell whose program prints nothing: what
// the terminal shows is what the test writes into its screen.
class Scene {
public:
    Scene() : app_(new_app_state(settings(), environment())) {}

    static Settings settings() {
        Settings s = default_settings();
        s.theme = ThemeChoice::Light;
        s.default_session.shell = "/bin/sleep";
        s.default_session.shell_args = "600";
        return s;
    }
    static AppEnvironment environment() {
        AppEnvironment env;
        env.save_settings = [](const Settings&) -> std::expected<void, std::string> { return {}; };
        return env;
    }

    bool start(std::string& why) {
        auto host = WindowManager::create();
        if (!host) {
            why = host.error().message;
            return false;
        }
        host_ = std::move(*host);
        host_->apply_theme(ThemeChoice::Light);
        WindowOptions options = main_window_options();
        options.position = std::pair{0, 0};
        options.on_frame = [this](Window& w) {
            // The palette's text cursor keeps still, as the terminal's does.
            ImGui::GetIO().ConfigInputTextCursorBlink = false;
            HostFrameWindow frame_window(w, nullptr);
            update_frame(app_, ui_, frame_window);
        };
        auto window = host_->open_window(std::move(options));
        if (!window) {
            why = window.error().message;
            return false;
        }
        window_ = *window;
        open_local_shell(app_);
        for (int i = 0; i < 600 && !connected(); ++i) frames(1);
        if (!connected()) {
            why = "the local shell did not connect";
            return false;
        }
        write(kScreen);
        frames(6);
        return true;
    }
    ~Scene() {
        app_.tabs.clear();
        host_.reset();
    }

    bool connected() const { return app_.tabs.size() == 1 && app_.tabs[0].tab.state == TabState::Connected; }

    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            const std::uint64_t before = window_->frame_count();
            window_->request_repaint();
            for (int k = 0; k < 100 && window_->frame_count() == before; ++k) host_->run_once(10ms);
        }
    }
    // Frames until the window asks for none (a popup settles its size over
    // a few), then one more.
    void settle() {
        frames(3);
        for (int i = 0; i < 20; ++i) host_->run_once(5ms);
        frames(1);
    }

    void write(std::string_view bytes) {
        TerminalTab& tab = app_.tabs[0].tab;
        feed_bytes(tab.screen, bytes);
        tab.repaint = true;
    }

    void move(ImVec2 at) {
        window_->inject_input(PointerMoveEvent{at.x, at.y});
        frames(2);
    }
    void click(PointerButton button, ImVec2 at) {
        move(at);
        window_->inject_input(PointerButtonEvent{button, true, {}, at.x, at.y});
        frames(2);
        window_->inject_input(PointerButtonEvent{button, false, {}, at.x, at.y});
        frames(3);
    }
    void key(Key k) {
        window_->inject_input(KeyEvent{k, 0, {}, true, false});
        window_->inject_input(KeyEvent{k, 0, {}, false, false});
        frames(3);
    }

    ImGuiWindow* find(std::string_view prefix) const {
        for (ImGuiWindow* w : window_->context()->Windows)
            if (w->Active && std::string_view(w->Name).starts_with(prefix)) return w;
        return nullptr;
    }
    bool popup_shown() const {
        const ImGuiContext& g = *window_->context();
        for (ImGuiWindow* w : g.Windows)
            if (w->Active && !w->Hidden && (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip))) return true;
        return app_.open_dialog.has_value();
    }

    // Opens the popup over the terminal; false when it did not show.
    bool open(Popup popup) {
        ImGuiWindow* central = find("central");
        if (!central) return false;
        const ImVec2 terminal(central->Pos.x + central->Size.x / 2, central->Pos.y + central->Size.y / 3);
        switch (popup) {
            case Popup::Menu:
                // The Script menu drops over the terminal's first rows.
                click(PointerButton::Primary, ImVec2(240, 12));
                break;
            case Popup::ContextMenu:
                click(PointerButton::Primary, terminal);
                click(PointerButton::Secondary, terminal);
                break;
            case Popup::Tooltip: {
                // Along the Session Manager's heading from its right end,
                // until a button's tooltip shows (it reaches over the
                // terminal beside the panel).
                ImGuiWindow* sessions = find("sessions");
                if (!sessions) return false;
                for (float x = sessions->Pos.x + sessions->Size.x - 4; x > sessions->Pos.x && !popup_shown(); x -= 4)
                    move(ImVec2(x, sessions->Pos.y + 20));
                break;
            }
            case Popup::Palette:
                app_.open_dialog = DialogKind::CommandPalette;
                break;
        }
        settle();
        return popup_shown();
    }
    void close(Popup popup) {
        switch (popup) {
            case Popup::Menu:
            case Popup::ContextMenu:
            case Popup::Palette: key(Key::Escape); break;
            case Popup::Tooltip: move(ImVec2(kWidth - 40, kHeight - 200)); break;
        }
        settle();
    }

    // Rows rewritten beneath the popup, the cursor moved with them, then the
    // screen scrolled by a line.
    void change_rows(int round) {
        write("\x1b[2;1H\x1b[2Krow two, round " + std::to_string(round) + "\x1b[3;5H\x1b[2K\x1b[41m red \x1b[0m" +
              std::to_string(round * 7));
        frames(2);
        write("\x1b[40;1H\r\nline after the scroll " + std::to_string(round));
        frames(2);
        settle();
    }

    // The window's pixels as shown, then as a whole frame of the same state
    // draws them (the window keeps no frame from then on); the number of
    // pixels that differ.
    // The cursor's blink phase: its number since the screen last changed,
    // and the milliseconds left of it.
    std::pair<long, long> blink_phase() const {
        const TerminalTab& tab = app_.tabs[0].tab;
        const long since = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tab.now() - tab.last_change).count());
        return {since / 530, 530 - since % 530};
    }
    void run_for(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) host_->run_once(5ms);
    }
    // Runs the loop until the blink phase is one with the cursor shown (or
    // hidden) and at least `margin` milliseconds of it are left.
    void wait_for_phase(bool shown, long margin) {
        for (int i = 0; i < 400; ++i) {
            const auto [number, left] = blink_phase();
            if ((number % 2 == 0) == shown && left >= margin) return;
            run_for(10ms);
        }
    }

    // The window's pixels as shown, then as a whole frame of the same state
    // draws them (the window keeps no frame from then on), in the same phase
    // of the blinking cursor; the number of pixels that differ.
    std::size_t pixels_against_whole_frame(const std::string& picture_name) {
        settle();
        wait_for_phase(blink_phase().first % 2 == 0, 200);
        run_for(20ms);
        const bool shown_phase = blink_phase().first % 2 == 0;
        XImage* kept = test::shown_pixels(window_->handle(), kWidth, kHeight);
        ::setenv("KELVARAN_NO_OFFSCREEN_FRAME", "1", 1);
        frames(2);
        settle();
        ::unsetenv("KELVARAN_NO_OFFSCREEN_FRAME");
        std::shared_ptr<const RgbaImage> whole;
        for (int attempt = 0; attempt < 6 && !whole; ++attempt) {
            wait_for_phase(shown_phase, 300);
            const long phase = blink_phase().first;
            (void)take_screenshot();
            window_->request_screenshot(ScreenshotReceiver(window_->repaint_handle()));
            for (int i = 0; i < 400 && !whole; ++i) {
                host_->run_once(10ms);
                whole = take_screenshot();
            }
            // Drawn in another phase: once more.
            if (blink_phase().first != phase) whole.reset();
        }
        const std::size_t differing = test::pixels_differing(kept, whole.get(), kWidth, kHeight);
        if (const char* keep = std::getenv("KELVARAN_KEEP_PICTURES"); keep && whole) {
            (void)write_png_file(std::filesystem::path(keep) / (picture_name + "-whole.png"), *whole);
            RgbaImage shown = *whole;
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    const unsigned long v = XGetPixel(kept, x, y);
                    std::uint8_t* p = shown.pixels.data() + (std::size_t(y) * shown.width + std::size_t(x)) * 4;
                    p[0] = (v >> 16) & 0xFF;
                    p[1] = (v >> 8) & 0xFF;
                    p[2] = v & 0xFF;
                }
            (void)write_png_file(std::filesystem::path(keep) / (picture_name + "-kept.png"), shown);
        }
        if (kept) XDestroyImage(kept);
        return differing;
    }

private:
    static constexpr std::string_view kScreen =
        "\x1b[H\x1b[2J$ echo the prompt and its rows\r\nthe prompt and its rows\r\n\x1b[1mbold\x1b[0m "
        "\x1b[4munderlined\x1b[0m \x1b[7minverse\x1b[0m\r\n$ ";

    AppState app_;
    UiState ui_;
    std::unique_ptr<WindowManager> host_;
    Window* window_ = nullptr;
};

class PopupFrames : public testing::TestWithParam<Popup> {
protected:
    void SetUp() override { ASSERT_TRUE(xvfb_.ok()) << xvfb_.error(); }
    test::Xvfb xvfb_{1300, 900};
};

// Steps of the check: the popup open over the terminal with rows changing
// beneath it, and the popup closed afterwards. Each is compared in a window
// of its own, as a window shows whole frames for good once it is asked to.
TEST_P(PopupFrames, TheWindowShowsWhatAWholeFrameShows) {
    const Popup popup = GetParam();
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(std::string(name_of(popup)) + (closed ? ", closed" : ", open"));
        Scene scene;
        std::string why;
        ASSERT_TRUE(scene.start(why)) << why;
        ASSERT_TRUE(scene.open(popup)) << "the " << name_of(popup) << " did not show";
        for (int round = 1; round <= 3; ++round) scene.change_rows(round);
        if (closed) scene.close(popup);
        std::string picture = std::string("popup-") + name_of(popup) + (closed ? "-closed" : "-open");
        for (char& c : picture)
            if (c == ' ') c = '-';
        EXPECT_EQ(scene.pixels_against_whole_frame(picture), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(EachKind, PopupFrames,
                         testing::Values(Popup::Menu, Popup::ContextMenu, Popup::Tooltip, Popup::Palette),
                         [](const testing::TestParamInfo<Popup>& info) {
                             std::string name = name_of(info.param);
                             std::string out;
                             bool upper = true;
                             for (char c : name) {
                                 if (c == ' ') {
                                     upper = true;
                                     continue;
                                 }
                                 out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
                                 upper = false;
                             }
                             return out;
                         });

}  // namespace
}  // namespace kv
