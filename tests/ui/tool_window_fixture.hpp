// The main window on the headless harness for the option and tool windows
// (Global Options, Button Bars, the key-pair and SSH Agent windows, Updates),
// through the program's own wiring, with settings.json in a folder of the
// test's own. Writes of settings.json are counted, and the clocks can be
// held still and moved by the test.
#pragma once

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_state.hpp"
#include "app/menu_bar.hpp"
#include "app/status.hpp"
#include "gui/headless.hpp"
#include "store/settings_store.hpp"
#include "support/env_guard.hpp"
#include "support/memory_clipboard.hpp"
#include "support/null_frame_window.hpp"
#include "support/temp_files.hpp"
#include "ui/frame.hpp"
#include "ui/terminal_view/gui_events.hpp"
#include "ui/wiring.hpp"

namespace kv::test {

// The program itself: its askpass mode answers ssh-add and ssh-keygen.
inline const std::filesystem::path kKelvaranProgram = std::filesystem::path(KELVARAN_BINARY_DIR) / "kelvaran";

inline constexpr Modifiers kCtrlKey{.ctrl = true};

class ToolHarnessWindow : public NullFrameWindow {
public:
    HeadlessUi* harness = nullptr;
    ViewEvents input_events() const override { return harness ? terminal_events(*harness) : ViewEvents{}; }
};

struct ToolWindowOptions {
    bool still_clocks = false;  // the steady and wall clocks move only when the test moves them
    std::int64_t wall_ms = 1'700'000'000'000;
    float screen_height = 760;  // the main window's height on the harness
};

struct ToolWindowFixture {
    using Options = ToolWindowOptions;

    // No automatic update check starts while a test runs its frames (it
    // would write settings.json on its own).
    struct NoUpdateCheck {
        EnvGuard env;
        NoUpdateCheck() { env.set("KELVARAN_NO_UPDATE_CHECK", "1"); }
    } no_update_check;
    TempDir folder;
    UiState ui;
    ToolHarnessWindow window;
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Instant> steady_now = std::make_shared<Instant>(std::chrono::steady_clock::now());
    std::shared_ptr<std::int64_t> wall_now;
    AppState app;
    std::unique_ptr<HeadlessUi> harness;

    explicit ToolWindowFixture(Settings settings = empty_settings(), Options options = {})
        : wall_now(std::make_shared<std::int64_t>(options.wall_ms)),
          app(new_app_state(std::move(settings), environment(options))) {
        app.env.askpass_program = kKelvaranProgram;
        wire_window_services(app, ui);
        auto made = HeadlessUi::create([this] { update_frame(app, ui, window); }, 1120, options.screen_height);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
        window.harness = harness.get();
        frame();
    }
    ~ToolWindowFixture() {
        app.tabs.clear();
        harness.reset();
    }
    ToolWindowFixture(const ToolWindowFixture&) = delete;
    ToolWindowFixture& operator=(const ToolWindowFixture&) = delete;

    static Settings empty_settings() {
        Settings s = default_settings();
        s.sessions.clear();
        return s;
    }
    AppEnvironment environment(const Options& options) {
        AppEnvironment env;
        env.save_settings = [dir = folder.path(), writes = writes](const Settings& s) {
            ++*writes;
            return save_settings_in(dir, s);
        };
        env.clipboard = clipboard;
        if (options.still_clocks) {
            env.clock.steady = [now = steady_now] { return *now; };
            env.clock.wall_ms = [now = wall_now] { return *now; };
        }
        return env;
    }
    Settings on_disk() { return read_settings_file(folder.path()).settings; }
    std::string disk_text() { return read_file(folder.path() / "settings.json"); }

    void frame() { harness->frame(); }
    void advance(std::chrono::milliseconds by) { *steady_now += by; }
    template <typename Done>
    bool frames_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // A window that just opened is placed before a widget in it is looked for.
    void click(const std::string& path) {
        frame();
        frame();
        auto clicked = harness->click(path);
        ASSERT_TRUE(clicked) << clicked.error();
    }
    bool can_find(const std::string& path) {
        frame();
        return harness->locate(path).has_value();
    }
    // Clicks a text field and replaces what it holds with the text.
    void fill(const std::string& path, std::string_view text) {
        click(path);
        harness->press_key(Key::A, kCtrlKey);
        harness->press_key(Key::Delete);
        harness->type_text(text);
        frame();
    }
    // An entry of an open drop-down list, by its label.
    void choose(const std::string& combo, const std::string& entry) {
        click(combo);
        ImGui::SetCurrentContext(harness->context());
        std::string popup;
        for (ImGuiWindow* w : harness->context()->Windows)
            if (w->Active && std::string_view(w->Name).starts_with("##Combo_")) popup = w->Name;
        ASSERT_FALSE(popup.empty()) << combo;
        click(popup + "/" + entry);
    }
    // Runs a menu entry the way a click on it does.
    void menu(std::size_t index, std::string_view label) {
        const Menu built = build_menu(app, menu_facts(app), index);
        for (const MenuEntry& entry : built.entries)
            if (entry.label == label) {
                ASSERT_TRUE(entry.enabled) << label;
                entry.run(app);
                frame();
                return;
            }
        FAIL() << "no menu entry " << label;
    }
    bool window_shown(const char* title) {
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* w = ImGui::FindWindowByName(title);
        return w && w->Active;
    }
};

}  // namespace kv::test
