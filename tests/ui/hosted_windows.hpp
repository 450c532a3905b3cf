// The main window's frame on the headless harness with the program's own
// window services, and what the tests of its hosted windows (file browsers,
// Copy Public Key) need to drive them: clicks by label, clicks on listing
// rows, typing, dropped files, and waiting while the workers run.
#pragma once

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "gui/headless.hpp"
#include "support/null_frame_window.hpp"
#include "ui/file_browser/browser_view.hpp"
#include "ui/frame.hpp"
#include "ui/ui_state.hpp"
#include "ui/wiring.hpp"

namespace kv::test {

using namespace std::chrono_literals;

// A frame window that hands the frame the files dropped in one frame.
class DropFrameWindow : public NullFrameWindow {
public:
    mutable std::vector<std::string> drop;
    std::vector<std::string> dropped_files() const override { return std::exchange(drop, {}); }
};

class HostedWindows {
public:
    // The settings are written through the settings store of the
    // configuration folder when `store_settings` is set, else kept in `saved`.
    explicit HostedWindows(Settings settings = default_settings(), bool store_settings = false)
        : app(new_app_state(std::move(settings), environment(store_settings))) {
        wire_window_services(app, ui);
        auto made = HeadlessUi::create([this] { update_frame(app, ui, window); }, 1400, 900);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
    }

    void frame() { harness->frame(); }
    // Draws frames until the condition holds; false when the time runs out.
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            harness->frame();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    FileBrowser& browser(std::size_t i = 0) { return app.file_browsers.at(i); }
    std::string browser_window(std::size_t i = 0) { return "###sftp-browser-" + std::to_string(browser(i).id); }
    std::string bottom(std::size_t i = 0) { return "sftp-bottom-" + std::to_string(browser(i).id) + "/"; }
    // Connected with its first listing, or ended.
    bool settled(std::size_t i = 0) {
        return frames_until([&] { return !browser(i).busy && (browser(i).connected || browser(i).disconnect_reason); });
    }
    bool idle(std::size_t i = 0, std::chrono::seconds limit = 60s) {
        return frames_until([&] { return !browser(i).busy; }, limit);
    }

    // Clicks a widget by its id path below a window's name.
    bool click(const std::string& path) {
        auto done = harness->click(path);
        EXPECT_TRUE(done) << path << ": " << (done ? "" : done.error());
        return done.has_value();
    }
    // A widget of the browser window: "panes/server/Up", bottom() + "OK".
    bool click_browser(const std::string& widget, std::size_t i = 0) { return click(browser_window(i) + "/" + widget); }
    // Clicks a field and types into it; with `replace` the field's text is
    // selected first, with `enter` Enter ends the typing.
    void type_into(const std::string& path, const std::string& text, bool replace = false, bool enter = false) {
        click(path);
        if (replace) {
            harness->press_key(Key::A, Modifiers{.ctrl = true});
            harness->push(KeyEvent{Key::LeftCtrl, 0, {}, false, false});  // Ctrl let go
        }
        harness->type_text(text);
        if (enter) harness->press_key(Key::Enter);
    }

    // Clicks the listing row of the entry with this name, once or twice.
    bool click_entry(bool server, const std::string& name, bool twice = false, std::size_t i = 0) {
        const auto& entries = server ? browser(i).remote_entries : browser(i).local_pane.entries;
        for (std::size_t row = 0; row < entries.size(); ++row)
            if (entries[row].name == name) return click_row(server, row, twice, i);
        ADD_FAILURE() << name << " is not listed";
        return false;
    }

    // Where the browser window is (toolkit units), after a frame.
    ScreenRect browser_rect(std::size_t i = 0) { return browser(i).window_rect.value_or(ScreenRect{}); }

    // The settings saves (when they are not written to the store); first,
    // since the application object's environment holds it.
    std::shared_ptr<std::vector<Settings>> saved = std::make_shared<std::vector<Settings>>();
    AppState app;
    UiState ui;
    DropFrameWindow window;
    std::unique_ptr<HeadlessUi> harness;

private:
    AppEnvironment environment(bool store_settings) {
        AppEnvironment env;
        if (!store_settings)
            env.save_settings = [s = saved](const Settings& settings) -> std::expected<void, std::string> {
                s->push_back(settings);
                return {};
            };
        return env;
    }

    // The rows live in the pane's scroll area, a window of its own; the
    // row's id is found the way the listing pushes it, then it is clicked
    // where the toolkit drew it.
    bool click_row(bool server, std::size_t row, bool twice, std::size_t i) {
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* window = ImGui::FindWindowByName(browser_window(i).c_str());
        if (!window) {
            ADD_FAILURE() << "no browser window";
            return false;
        }
        const std::string salt = std::string(server ? "sftp-remote-" : "sftp-local-") + std::to_string(browser(i).id);
        ImGuiID id = ImHashStr("panes", 0, window->ID);
        id = ImHashStr(server ? "server" : "local", 0, id);
        id = ImHashStr(salt.c_str(), 0, id);
        const ImGuiID scroll = ImHashStr("scroll", 0, id);
        char name[512];
        ImFormatString(name, sizeof name, "%s/%s_%08X", window->Name, "scroll", scroll);
        ImGuiWindow* child = ImGui::FindWindowByName(name);
        if (!child) {
            ADD_FAILURE() << "no listing " << name;
            return false;
        }
        const int index = static_cast<int>(row);
        ImGuiID target = ImHashData(&index, sizeof index, ImHashStr("grid", 0, child->ID));
        target = ImHashStr("##row", 0, target);
        ImGui::FocusWindow(child);
        ImGui::SetFocusID(target, child);
        harness->frame();
        ImGuiContext& g = *harness->context();
        if (g.NavId != target || !g.NavIdIsAlive || !g.NavWindow) {
            ADD_FAILURE() << "row " << row << " is not shown";
            return false;
        }
        const ImRect rel = g.NavWindow->NavRectRel[g.NavLayer];
        const ImVec2 origin = g.NavWindow->DC.CursorStartPos;
        g.NavDisableHighlight = true;
        const float x = origin.x + rel.Min.x + std::min(rel.GetWidth() / 2, 30.0F);
        const float y = origin.y + (rel.Min.y + rel.Max.y) / 2;
        harness->push(PointerMoveEvent{x, y});
        for (int n = 0; n < (twice ? 2 : 1); ++n) {
            harness->push(PointerButtonEvent{PointerButton::Primary, true, {}, x, y});
            harness->push(PointerButtonEvent{PointerButton::Primary, false, {}, x, y});
        }
        harness->settle();
        return true;
    }
};

}  // namespace kv::test
