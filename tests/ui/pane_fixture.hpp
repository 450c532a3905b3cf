// The main window's frame on the headless harness with an application
// object on a hand-driven clock: the window the frame draws into, a
// clipboard held in memory, and a wait over frames.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/support.hpp"
#include "support/memory_clipboard.hpp"
#include "support/null_frame_window.hpp"
#include "emulator/screen.hpp"
#include "gui/font_atlas.hpp"
#include "gui/headless.hpp"
#include "ui/frame.hpp"
#include "ui/system_clipboard.hpp"
#include "ui/terminal_view/gui_events.hpp"
#include "ui/terminal_view/selection.hpp"

namespace kv::test {

class HarnessWindow : public NullFrameWindow {
public:
    HeadlessUi* harness = nullptr;
    ViewEvents input_events() const override { return harness ? terminal_events(*harness) : ViewEvents{}; }
};

using FakeClipboard = MemoryClipboard;

struct PaneFixture {
    test::AppFixture f;
    UiState ui;
    HarnessWindow window;
    std::unique_ptr<HeadlessUi> harness;
    // A font rebuild the host would do between frames.
    std::optional<TerminalFontSet::FontAdder> pending_fonts;
    // When set, a frame draws this instead of the main window's frame.
    std::function<void()> draw_instead;

    PaneFixture() {
        auto made = HeadlessUi::create(
            [this] {
                if (draw_instead)
                    draw_instead();
                else
                    update_frame(f.app, ui, window);
            },
            1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
        window.harness = harness.get();
        ui.terminal_fonts->set_rebuild([this](TerminalFontSet::FontAdder add) { pending_fonts = std::move(add); });
        f.app.env.install_terminal_font = [fonts = ui.terminal_fonts](const std::string& family,
                                                                     std::vector<std::uint8_t> bytes) {
            return fonts->add_family(family, std::move(bytes));
        };
    }
    AppState& app() { return f.app; }
    void frame() {
        harness->frame();
        if (pending_fonts) {
            ImGuiContext* previous = ImGui::GetCurrentContext();
            ImGui::SetCurrentContext(harness->context());
            auto built = build_font_atlas(*ImGui::GetIO().Fonts, install_fonts(), 1, *pending_fonts);
            EXPECT_TRUE(built) << (built ? "" : built.error());
            ImGui::GetIO().FontDefault = text_font(TextStyle::Body);
            ImGui::SetCurrentContext(previous);
            pending_fonts.reset();
        }
    }
    template <typename Done>
    bool frames_until(Done done) {
        for (int i = 0; i < 500; ++i) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

inline bool screen_has_line(const EmulatorScreen& screen, std::string_view wanted) {
    const std::string text = screen_text_all(screen);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line == wanted) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace kv::test
