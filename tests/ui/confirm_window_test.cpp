// The confirmation window on the headless harness: Delete asks first, Cancel
// and Escape keep the sessions, the action button deletes exactly the chosen
// ones from the saved settings.json; a paste of several lines asks, a single
// line or the setting turned off does not.
#include "ui/confirm_window.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>

#include "app/confirm.hpp"
#include "app/connect.hpp"
#include "app/support.hpp"
#include "gui/headless.hpp"
#include "store/settings_store.hpp"
#include "support/null_frame_window.hpp"
#include "ui/frame.hpp"
#include "ui/panels/pane_area.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The harness's frame callback holds this fixture's address, so a ConfirmFixture must stay where
// it was built. The harness is declared after the state, UI and window that its frames use, and so
// is destroyed before them.
struct ConfirmFixture {
    test::AppFixture f;
    UiState ui;
    test::NullFrameWindow window;
    std::unique_ptr<HeadlessUi> harness;
    fs::path folder;

    ConfirmFixture() {
        // The process id keeps test programs running side by side apart. Fixtures in one process
        // share the path, so only one may live at a time; clearing it here and in the destructor
        // starts each with no saved file.
        folder = fs::temp_directory_path() / ("kv-confirm-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        // Saves go to the test's folder, the same one saved_ids() reads. The lambda holds its own
        // copy of the path.
        f.app.env.save_settings = [dir = folder](const Settings& s) { return save_settings_in(dir, s); };
        auto made = HeadlessUi::create([this] { update_frame(f.app, ui, window); }, 1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        // If creation fails, harness stays null. A constructor cannot use ASSERT_, which returns
        // from the function, so each test checks the harness before its first use.
        if (made) harness = std::move(*made);
    }
    ~ConfirmFixture() { fs::remove_all(folder); }
    AppState& app() { return f.app; }

    // The confirmation window's place and size, when it is shown.
    std::optional<ImRect> window_rect(const char* title) {
        // ImGui looks windows up in the current context, which is global; the caller's context is
        // put back before returning.
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* w = ImGui::FindWindowByName(title);
        std::optional<ImRect> r;
        // ImGui keeps a window's record after it is no longer drawn, so finding the name is not
        // enough: a closed window would still seem shown without the Active check.
        if (w && w->Active) r = w->Rect();
        ImGui::SetCurrentContext(previous);
        return r;
    }
    // Reads the file again on each call, so it shows what was really saved, in saved order,
    // whatever the sessions in memory say.
    std::vector<std::uint64_t> saved_ids() {
        std::vector<std::uint64_t> ids;
        for (const SessionProfile& p : read_settings_file(folder).settings.sessions) ids.push_back(p.id);
        return ids;
    }
};

// Changes only the settings in memory. The callers save afterwards, so that the file holds 11, 12
// and 13 before anything is deleted.
void add_sessions(AppState& app) {
    app.settings.sessions.clear();
    for (auto [id, name] : {std::pair{11, "alpha"}, {12, "beta"}, {13, "gamma"}}) {
        SessionProfile p = test::raw_profile();
        p.id = id;
        p.name = name;
        app.settings.sessions.push_back(p);
    }
}

TEST(ConfirmWindow, DeleteAsksAndCancelOrEscapeKeepTheSession) {
    ConfirmFixture fx;
    ASSERT_TRUE(fx.harness);
    add_sessions(fx.app());
    ASSERT_TRUE(save_settings_now(fx.app()));
    click_session(fx.app(), 12, false);
    ASSERT_TRUE(fx.harness->click("sessions/Delete"));
    ASSERT_EQ(fx.app().pending_confirm, (ConfirmDialog{ConfirmDialog::DeleteSessions{{12}}}));

    // Shown 420 points wide in the middle of the window; it waits for an answer.
    for (int i = 0; i < 5; ++i) fx.harness->frame();
    auto rect = fx.window_rect("Delete Sessions");
    ASSERT_TRUE(rect);
    EXPECT_FLOAT_EQ(rect->GetWidth(), 420);
    // The harness is 1120 by 760, so its middle is at 560, 380; a point of rounding is allowed.
    EXPECT_NEAR(rect->GetCenter().x, 560, 1);
    EXPECT_NEAR(rect->GetCenter().y, 380, 1);
    EXPECT_TRUE(fx.app().pending_confirm);
    // It is in front of every other window (its message part is a child of it).
    EXPECT_EQ(std::string(fx.harness->context()->Windows.back()->RootWindow->Name), "Delete Sessions");
    // Cancel is left of the action button.
    auto cancel = fx.harness->locate("Delete Sessions/Cancel");
    auto action = fx.harness->locate("Delete Sessions/Delete");
    ASSERT_TRUE(cancel && action);
    EXPECT_LT(cancel->x, action->x);
    EXPECT_NEAR(cancel->y, action->y, 0.5);

    ASSERT_TRUE(fx.harness->click("Delete Sessions/Cancel"));
    EXPECT_FALSE(fx.app().pending_confirm);
    EXPECT_FALSE(fx.window_rect("Delete Sessions"));
    EXPECT_EQ(fx.app().settings.sessions.size(), 3U);
    EXPECT_EQ(fx.saved_ids(), (std::vector<std::uint64_t>{11, 12, 13}));

    // Session 12 is not clicked again: this relies on Cancel having left it selected.
    ASSERT_TRUE(fx.harness->click("sessions/Delete"));
    ASSERT_TRUE(fx.app().pending_confirm);
    // The window gets a frame on screen before Escape is pressed.
    fx.harness->frame();
    fx.harness->press_key(Key::Escape);
    fx.harness->settle();
    EXPECT_FALSE(fx.app().pending_confirm);
    EXPECT_EQ(fx.saved_ids(), (std::vector<std::uint64_t>{11, 12, 13}));
}

TEST(ConfirmWindow, DeleteConfirmedRemovesExactlyTheChosenSessionsFromTheFile) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> chosen;
        std::vector<std::uint64_t> left;
    };
    const Case cases[] = {
        {"the middle one", {12}, {11, 13}},
        {"two of three", {11, 13}, {12}},
    };
    for (const Case& c : cases) {
        // A new fixture for each case brings back all three sessions and an empty folder.
        ConfirmFixture fx;
        ASSERT_TRUE(fx.harness);
        add_sessions(fx.app());
        ASSERT_TRUE(save_settings_now(fx.app()));
        // Set directly, as one case needs two sessions; for {11, 13} the status must read "Deleted
        // 2 session(s)" and only 12 may stay in the file.
        fx.app().selected_sessions = c.chosen;
        ASSERT_TRUE(fx.harness->click("sessions/Delete")) << c.name;
        fx.harness->frame();
        ASSERT_TRUE(fx.harness->click("Delete Sessions/Delete")) << c.name;
        EXPECT_FALSE(fx.app().pending_confirm) << c.name;
        EXPECT_EQ(fx.saved_ids(), c.left) << c.name;
        EXPECT_TRUE(fx.app().selected_sessions.empty()) << c.name;
        EXPECT_EQ(fx.app().status_text, "Deleted " + std::to_string(c.chosen.size()) + " session(s)") << c.name;
    }
}

TEST(ConfirmWindow, SeveralPastedLinesAskFirst) {
    struct Case {
        const char* name;
        std::string text;
        bool flag;
        bool asks;
    };
    const Case cases[] = {
        {"several lines", "echo one\necho two\n", true, true},
        {"one line", "echo one\n", true, false},
        {"several lines, asking turned off", "echo one\necho two\n", false, false},
    };
    for (const Case& c : cases) {
        ConfirmFixture fx;
        ASSERT_TRUE(fx.harness);
        fx.app().settings.confirm_multiline_paste = c.flag;
        fx.f.open_tab("shell");
        auto [handle, link] = test::fake_connection();
        // The tab turns Connected only once a frame has taken up this event, and the paste needs a
        // connection to go to.
        fx.f.sender_of(0).send(ConnectionEvent::Connected{std::move(handle)});
        fx.harness->frame();
        ASSERT_EQ(fx.app().tabs[0].tab.state, TabState::Connected) << c.name;

        // The paste is handed over as a terminal action, so neither the clipboard nor a key chord
        // plays a part.
        apply_terminal_actions(fx.app(), fx.ui, TerminalActions{TerminalAction{TerminalAction::Paste{c.text}}});
        fx.harness->frame();
        fx.harness->frame();
        if (!c.asks) {
            EXPECT_FALSE(fx.window_rect("Paste Several Lines")) << c.name;
            // Looks for part of the text only, so the check does not depend on how line ends are
            // sent.
            EXPECT_NE(link.take().find("echo one"), std::string::npos) << c.name;
            continue;
        }
        ASSERT_TRUE(fx.window_rect("Paste Several Lines")) << c.name;
        // Until the question is answered, not even the first line may reach the connection.
        EXPECT_EQ(link.take(), "") << c.name;
        ASSERT_TRUE(fx.harness->click("Paste Several Lines/Paste")) << c.name;
        // Taken once and kept, because both the check and its failure message need the text.
        const std::string sent = link.take();
        EXPECT_NE(sent.find("echo two"), std::string::npos) << c.name << ": " << sent;
        EXPECT_FALSE(fx.app().pending_confirm) << c.name;
    }
}

}  // namespace
}  // namespace kv
