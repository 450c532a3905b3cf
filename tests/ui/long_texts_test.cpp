// Texts far longer than a form expects (names that arrive through a BBS
// import or the sync, a full key list, a long status message) never push a
// window's buttons out of reach: on the headless harness, through the
// program's own wiring, each button that matters lies inside its window and
// the window inside the screen.
#include <gtest/gtest.h>

#include <functional>

#include "app/connect.hpp"
#include "app/ssh_agent_window.hpp"
#include "ssh/private_agent.hpp"
#include "support/drawn_text.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "tool_window_fixture.hpp"

namespace kv {

std::ostream& operator<<(std::ostream& out, const WidgetRect& r) {
    return out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}

namespace {

using test::ToolWindowFixture;

constexpr float kScreenWidth = 1120, kScreenHeight = 760;  // the fixture's window

bool inside(const WidgetRect& in, const WidgetRect& out) {
    constexpr float slack = 0.5F;
    return in.x >= out.x - slack && in.y >= out.y - slack && in.x + in.width <= out.x + out.width + slack &&
           in.y + in.height <= out.y + out.height + slack;
}

// The window lies inside the screen and each button inside the window.
void expect_reachable(ToolWindowFixture& fx, const std::string& window, const std::vector<std::string>& buttons) {
    for (int i = 0; i < 4; ++i) fx.frame();  // placed and measured
    const auto rect = fx.harness->window_rect(window);
    ASSERT_TRUE(rect) << rect.error();
    EXPECT_TRUE(inside(*rect, WidgetRect{0, 0, kScreenWidth, kScreenHeight})) << window << " at " << *rect;
    for (const std::string& button : buttons) {
        const auto at = fx.harness->locate(window + "/" + button);
        ASSERT_TRUE(at) << at.error();
        EXPECT_TRUE(inside(*at, *rect)) << button << " at " << *at << " outside " << window << " at " << *rect;
    }
}

std::string long_name(std::size_t length) {
    std::string name;
    while (name.size() < length) name += "Imported board ";
    name.resize(length);
    return name;
}

struct LongTextCase {
    const char* what;
    std::function<void(Settings&)> settings;
    std::function<void(ToolWindowFixture&)> open;
    std::string window;
    std::vector<std::string> buttons;
};

TEST(LongTexts, ButtonsStayInsideTheirWindows) {
    auto credentials = [](std::size_t length) {
        return [length](Settings& s) {
            s.credentials = {{.name = "home", .username = "me"},
                             {.name = long_name(length), .username = "guest"},
                             {.name = "board", .username = long_name(length)}};
        };
    };
    std::vector<std::string> credential_buttons;
    for (const char* row : {"0", "1", "2"})
        for (const char* button : {"Set password\xE2\x80\xA6", "Delete"})
            credential_buttons.push_back(std::string("credentials/") + row + "/" + button);
    auto open_credentials = [](ToolWindowFixture& fx) { fx.menu(6, "Credentials\xE2\x80\xA6"); };

    const LongTextCase cases[] = {
        {"a credential named with 71 characters", credentials(71), open_credentials, "Credentials",
         credential_buttons},
        {"a credential named with 9,999 characters", credentials(9999), open_credentials, "Credentials",
         credential_buttons},
        {"the question before deleting a session named with 9,999 characters",
         [](Settings& s) {
             SessionProfile p = default_session_profile();
             p.id = 5;
             p.name = long_name(9999);
             s.sessions.push_back(p);
         },
         [](ToolWindowFixture& fx) {
             click_session(fx.app, 5, false);
             fx.click("sessions/Delete");
             ASSERT_TRUE(fx.app.pending_confirm);
         },
         "Delete Sessions", {"Cancel", "Delete"}},
        {"a button bar of three buttons",
         [](Settings& s) {
             ButtonBar bar{.id = "bar-1", .name = long_name(300)};
             for (const char* label : {"ls", "top", "exit"})
                 bar.buttons.push_back({.label = label, .action = "sendline", .value = label});
             s.button_bars = {bar};
         },
         [](ToolWindowFixture& fx) { fx.menu(6, "Button Bars\xE2\x80\xA6"); }, "Button Bars",
         {"bar-editor/bar-buttons/0/Remove", "bar-editor/bar-buttons/1/Up", "bar-editor/bar-buttons/1/Remove",
          "bar-editor/bar-buttons/2/Up", "bar-editor/bar-buttons/2/Remove", "bar-editor/Add button"}},
    };
    for (const LongTextCase& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings = ToolWindowFixture::empty_settings();
        c.settings(settings);
        ToolWindowFixture fx(settings);
        ASSERT_TRUE(fx.harness);
        c.open(fx);
        expect_reachable(fx, c.window, c.buttons);
    }
}

// A cut name shows whole in a tooltip while the pointer rests on it.
TEST(LongTexts, ACutNameShowsWholeInATooltip) {
    Settings settings = ToolWindowFixture::empty_settings();
    const std::string name = long_name(500) + " END";
    settings.credentials = {{.name = name, .username = "guest"}};
    ToolWindowFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    fx.menu(6, "Credentials\xE2\x80\xA6");
    fx.frame();
    const auto row = fx.harness->locate("Credentials/credentials/0/Delete");
    ASSERT_TRUE(row);
    // The name's cell, and the user name's after it on the same line.
    const auto cut = test::runs_with(fx.harness->draw_data(), "Imported board Imported");
    ASSERT_EQ(cut.size(), 1U);
    EXPECT_NE(cut[0].text.find("\xE2\x80\xA6guest"), std::string::npos) << cut[0].text;
    EXPECT_EQ(cut[0].text.find("END"), std::string::npos) << cut[0].text;
    EXPECT_LT(cut[0].max.x, row->x);
    fx.harness->push(PointerMoveEvent{cut[0].min.x + 20, (cut[0].min.y + cut[0].max.y) / 2});
    fx.harness->settle();
    EXPECT_FALSE(test::runs_with(fx.harness->draw_data(), "END").empty()) << "the tooltip holds the whole name";
}

// Five keys in the agent: the window fits the screen, the key list scrolls
// inside it and Close stays in sight.
TEST(LongTexts, TheAgentWindowWithFiveKeysFitsTheScreen) {
    test::TempDir home;
    test::PrivateAgent agent(home / "agent.sock");
    ASSERT_TRUE(agent.running());
    test::EnvGuard env;
    env.set("SSH_AUTH_SOCK", (home / "agent.sock").string());
    env.set("HOME", home.path().string());
    for (int i = 0; i < 5; ++i) {
        const std::string name = "id_" + std::to_string(i);
        auto key = test::make_key_pair(home.path(), name, "ed25519", {}, "key " + std::to_string(i) + " " + long_name(200));
        ASSERT_TRUE(key) << key.error();
        const auto added = test::run_tool({"ssh-add", key->private_key.string()});
        ASSERT_EQ(added.status, 0) << added.output;
    }
    ToolWindowFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.menu(6, "SSH Agent\xE2\x80\xA6");
    ASSERT_TRUE(fx.frames_until([&] { return !agent_job_running(fx.app) && fx.app.agent_window.state.loaded; }));
    ASSERT_EQ(fx.app.agent_window.state.keys.size(), 5U);
    expect_reachable(fx, "SSH Agent",
                     {"Close", "Refresh", "Add Key", "Lock", "agent-key-list/agent-keys/0/Remove"});
    // The last key is reached by scrolling the list.
    const auto list = fx.harness->locate("SSH Agent/agent-key-list/agent-keys/4/Remove");
    EXPECT_TRUE(list) << list.error();
}

// A status message longer than its bar is cut before the bar's own fields,
// whole in a tooltip and in the Activity log (once).
TEST(LongTexts, ALongStatusMessageIsCutBeforeTheBarsFields) {
    ToolWindowFixture fx;
    ASSERT_TRUE(fx.harness);
    const std::string message = "WARNING: the certificate of files.example:990 has changed since it was accepted. " +
                                long_name(400) + " TAIL";
    set_status(fx.app, message);
    fx.frame();
    fx.frame();
    const auto bar = fx.harness->window_rect("statusbar");
    ASSERT_TRUE(bar);
    const auto ready = test::runs_with(fx.harness->draw_data(), "Ready");
    const auto shown = test::runs_with(fx.harness->draw_data(), "WARNING:");
    ASSERT_EQ(ready.size(), 1U);
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_GT(shown[0].min.x, ready[0].max.x + 6) << "drawn over the bar's own field";
    EXPECT_LE(shown[0].max.x, bar->x + bar->width);
    EXPECT_TRUE(shown[0].text.ends_with("\xE2\x80\xA6")) << shown[0].text;

    fx.harness->push(PointerMoveEvent{shown[0].min.x + 10, (shown[0].min.y + shown[0].max.y) / 2});
    fx.harness->settle();
    EXPECT_FALSE(test::runs_with(fx.harness->draw_data(), "TAIL").empty()) << "the tooltip holds the whole message";
    for (int i = 0; i < 5; ++i) fx.frame();
    ASSERT_EQ(fx.app.activity().activity_lines.size(), 1U);
    EXPECT_EQ(fx.app.activity().activity_lines.back().text, message);
    EXPECT_FALSE(fx.app.activity().activity_show) << "a message is no error: the panel stays shut";

    // A message that fits is not logged.
    set_status(fx.app, "Session saved");
    for (int i = 0; i < 3; ++i) fx.frame();
    EXPECT_EQ(fx.app.activity().activity_lines.size(), 1U);
}

}  // namespace
}  // namespace kv
