// Where the fixed windows stay while their content changes height, on the
// headless harness through the program's own wiring: each window opens
// centred, then keeps its top through another protocol, an error line, a key
// that appears, another step, a row added; only a window that would leave
// the screen moves up, as far as the bottom edge needs, and a window opened
// again is centred again.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/ssh_agent_window.hpp"
#include "ui/dialogs/key_pair_window.hpp"
#include "ssh/private_agent.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "tool_window_fixture.hpp"

namespace kv {
namespace {

using test::ToolWindowFixture;

constexpr const char* kEllipsis = "\xE2\x80\xA6";

std::string with_ellipsis(const char* label) { return std::string(label) + kEllipsis; }

// Where the window is once the frames after a change have laid it out (the
// toolkit sizes a window from the content of the frame before).
WidgetRect placed(ToolWindowFixture& fx, const std::string& window) {
    for (int i = 0; i < 4; ++i) fx.frame();
    const auto rect = fx.harness->window_rect(window);
    EXPECT_TRUE(rect) << window << ": " << (rect ? "" : rect.error());
    return rect.value_or(WidgetRect{});
}

bool agent_settled(ToolWindowFixture& fx) {
    return fx.frames_until([&] { return !agent_job_running(fx.app) && fx.app.agent_window.state.loaded; });
}

// One window: how it opens and the changes of its content, each named.
struct WindowCase {
    std::string name;    // as the table shows it
    std::string window;  // the toolkit's name of the window
    std::function<void(ToolWindowFixture&)> open;
    std::vector<std::pair<std::string, std::function<void(ToolWindowFixture&)>>> changes;
    float lift = 0;  // points its centre sits above the screen's
    // It opens where it would be centred with the content its changes add
    // (it keeps room for them), not with what it shows at first.
    bool room_for_changes = false;
};

TEST(WindowPlace, EveryWindowKeepsItsTopWhenItsHeightChanges) {
    test::TempDir home;
    auto key = test::make_key_pair(home.path(), "id_agent", "ed25519", {}, "agent key");
    ASSERT_TRUE(key);
    test::PrivateAgent agent(home / "agent.sock");
    ASSERT_TRUE(agent.running());
    test::EnvGuard env;
    env.set("SSH_AUTH_SOCK", (home / "agent.sock").string());
    env.set("HOME", home.path().string());
    env.set("KELVARAN_CONFIG", (home / "config").string());

    Settings settings = ToolWindowFixture::empty_settings();
    settings.credentials.push_back(Credential{"Night Owl", "guest", "", 0});
    const std::string key_pair = "Generate SSH Key Pair";
    const std::string lists = "BBS lists###bbs-lists";
    const std::vector<WindowCase> cases = {
        {"Quick Connect",
         "Quick Connect",
         [](ToolWindowFixture& fx) { fx.menu(0, with_ellipsis("Quick Connect")); },
         {{"Telnet chosen", [](ToolWindowFixture& fx) { fx.choose("Quick Connect/##quick-protocol", "Telnet"); }},
          {"error line", [](ToolWindowFixture& fx) { fx.click("Quick Connect/Connect"); }},
          {"SSH2 again", [](ToolWindowFixture& fx) { fx.choose("Quick Connect/##quick-protocol", "SSH2"); }}},
         18},
        {"SSH Agent",
         "SSH Agent",
         [](ToolWindowFixture& fx) {
             fx.menu(6, with_ellipsis("SSH Agent"));
             ASSERT_TRUE(agent_settled(fx));
         },
         {{"error line",
           [&](ToolWindowFixture& fx) {
               fx.fill("SSH Agent/##agent-key-file", (home / "no-such-key").string());
               fx.click("SSH Agent/Add Key");
               ASSERT_TRUE(agent_settled(fx));
               ASSERT_TRUE(fx.app.agent_window.state.error);
           }},
          {"key listed", [&](ToolWindowFixture& fx) {
               fx.fill("SSH Agent/##agent-key-file", key->private_key.string());
               fx.click("SSH Agent/Add Key");
               ASSERT_TRUE(agent_settled(fx));
               ASSERT_EQ(fx.app.agent_window.state.keys.size(), 1U) << fx.app.agent_window.state.message;
           }}},
         0, true},
        {"Generate SSH Key Pair",
         key_pair,
         [](ToolWindowFixture& fx) {
             ImGui::SetCurrentContext(fx.harness->context());
             request_key_pair_window();
             fx.frame();
             ASSERT_TRUE(fx.app.key_gen);
         },
         {{"RSA length row", [&](ToolWindowFixture& fx) { fx.choose(key_pair + "/key-generation/##key-type", "RSA"); }},
          {"error line",
           [&](ToolWindowFixture& fx) {
               fx.fill(key_pair + "/key-generation/##key-passphrase", "one");
               fx.fill(key_pair + "/key-generation/##key-confirm", "two");
               fx.click(key_pair + "/Generate");
               ASSERT_EQ(fx.app.key_gen->error, "The passphrases do not match.");
           }}}},
        {"Credentials",
         "Credentials",
         [](ToolWindowFixture& fx) { fx.menu(6, with_ellipsis("Credentials")); },
         {{"password row", [](ToolWindowFixture& fx) {
               fx.click("Credentials/credentials/0/" + with_ellipsis("Set password"));
           }},
          {"error line", [](ToolWindowFixture& fx) { fx.click("Credentials/Add"); }}}},
        {"New Session",
         "New Session",
         [](ToolWindowFixture& fx) { fx.menu(0, with_ellipsis("New Session")); },
         {{"second step", [](ToolWindowFixture& fx) { fx.click("New Session/Next >"); }},
          {"error line", [](ToolWindowFixture& fx) { fx.click("New Session/Next >"); }}}},
        {"BBS lists",
         lists,
         [](ToolWindowFixture& fx) {
             fx.menu(6, with_ellipsis("BBS Directory"));
             fx.click("BBS Directory###bbs-directory/" + with_ellipsis("Lists"));
         },
         {{"row added", [&](ToolWindowFixture& fx) { fx.click(lists + "/Add"); }}}},
    };

    std::string table = "window                 change            top before  top after  height before  height after\n";
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A screen as high as a 1600 x 1000 one, where every window fits.
        ToolWindowFixture fx(settings, {.screen_height = 1000});
        ASSERT_TRUE(fx.harness);
        c.open(fx);
        if (HasFatalFailure()) return;
        WidgetRect before = placed(fx, c.window);
        if (!c.room_for_changes) {
            EXPECT_NEAR(before.y + before.height / 2, 500 - c.lift, 1) << "centred on opening";
        }
        const WidgetRect opened = before;
        for (const auto& [change, run] : c.changes) {
            SCOPED_TRACE(change);
            run(fx);
            if (HasFatalFailure()) return;
            const WidgetRect after = placed(fx, c.window);
            char line[160];
            std::snprintf(line, sizeof line, "%-22s %-17s %10.0f %10.0f %14.0f %13.0f\n", c.name.c_str(),
                          change.c_str(), before.y, after.y, before.height, after.height);
            table += line;
            EXPECT_NE(after.height, before.height) << "the change does not change the height";
            EXPECT_EQ(after.y, before.y);
            EXPECT_EQ(after.x, before.x);
            before = after;
        }
        EXPECT_EQ(before.y, opened.y);
        if (c.room_for_changes) {
            EXPECT_NEAR(opened.y + before.height / 2, 500 - c.lift, 3) << "centred as it is at the end";
        }
    }
    std::printf("%s", table.c_str());
}

// A window that grows past the screen's bottom edge moves up just as far as
// the edge needs; opened again, it is centred again.
TEST(WindowPlace, AWindowGrowingPastTheBottomMovesUpOnlyAsFarAsTheEdgeNeeds) {
    Settings settings = ToolWindowFixture::empty_settings();
    settings.credentials.push_back(Credential{"Night Owl", "guest", "", 0});
    constexpr float kScreen = 420;
    ToolWindowFixture fx(settings, {.screen_height = kScreen});
    ASSERT_TRUE(fx.harness);
    fx.menu(6, with_ellipsis("Credentials"));
    const WidgetRect opened = placed(fx, "Credentials");
    EXPECT_NEAR(opened.y + opened.height / 2, kScreen / 2, 1);

    fx.click("Credentials/credentials/0/" + with_ellipsis("Set password"));
    fx.click("Credentials/Add");
    const WidgetRect grown = placed(fx, "Credentials");
    ASSERT_GT(opened.y + grown.height, kScreen) << "the test needs a window that would leave the screen";
    ASSERT_LE(grown.height, kScreen) << "the test needs a window that fits the screen";
    EXPECT_EQ(grown.y + grown.height, kScreen) << "its bottom on the screen's edge";

    fx.click("Credentials/#CLOSE");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt);
    fx.frame();
    fx.menu(6, with_ellipsis("Credentials"));
    const WidgetRect again = placed(fx, "Credentials");
    EXPECT_NEAR(again.y + again.height / 2, kScreen / 2, 1) << "centred when it opens again";
}

// A window that had to move up for the bottom edge goes back to where it was
// once it is short enough to fit there again.
TEST(WindowPlace, AWindowThatMovedUpForTheEdgeGoesBackWhenItIsShorterAgain) {
    constexpr float kScreen = 360;
    ToolWindowFixture fx(ToolWindowFixture::empty_settings(), {.screen_height = kScreen});
    ASSERT_TRUE(fx.harness);
    const std::string window = "Generate SSH Key Pair";
    ImGui::SetCurrentContext(fx.harness->context());
    request_key_pair_window();
    fx.frame();
    ASSERT_TRUE(fx.app.key_gen);
    const WidgetRect opened = placed(fx, window);
    fx.choose(window + "/key-generation/##key-type", "RSA");
    const WidgetRect grown = placed(fx, window);
    ASSERT_GT(opened.y + grown.height, kScreen) << "the test needs a window that would leave the screen";
    ASSERT_LE(grown.height, kScreen) << "the test needs a window that fits the screen";
    EXPECT_EQ(grown.y + grown.height, kScreen);
    fx.choose(window + "/key-generation/##key-type", "Ed25519 (recommended)");
    const WidgetRect shorter = placed(fx, window);
    EXPECT_EQ(shorter.height, opened.height);
    EXPECT_EQ(shorter.y, opened.y);
}

// The SSH Agent window when its key list appears (the first key added,
// with the line that says so): it opened with room kept for both below it,
// so in no frame does its top move, on a screen as high as the program's
// window at its default size (760) and on higher ones.
TEST(WindowPlace, TheSshAgentWindowKeepsItsTopWhenItsKeyListAppears) {
    test::TempDir home;
    auto key = test::make_key_pair(home.path(), "id_agent", "ed25519", {}, "agent key");
    ASSERT_TRUE(key);
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    env.set("KELVARAN_CONFIG", (home / "config").string());
    std::string table = "screen  top before  top after  lowest top  height before  height after\n";
    for (const float screen : {760.0F, 800.0F, 900.0F, 1000.0F}) {
        SCOPED_TRACE(screen);
        const std::filesystem::path socket = home / ("agent-" + std::to_string(static_cast<int>(screen)) + ".sock");
        test::PrivateAgent agent(socket);
        ASSERT_TRUE(agent.running());
        env.set("SSH_AUTH_SOCK", socket.string());
        ToolWindowFixture fx(ToolWindowFixture::empty_settings(), {.screen_height = screen});
        ASSERT_TRUE(fx.harness);
        fx.menu(6, with_ellipsis("SSH Agent"));
        ASSERT_TRUE(agent_settled(fx));
        const WidgetRect before = placed(fx, "SSH Agent");
        fx.fill("SSH Agent/##agent-key-file", key->private_key.string());
        fx.click("SSH Agent/Add Key");
        // Frame by frame while the list comes in and settles.
        float lowest_top = before.y;
        const auto watch = [&] {
            const auto rect = fx.harness->window_rect("SSH Agent");
            if (rect) lowest_top = std::min(lowest_top, rect->y);
        };
        ASSERT_TRUE(fx.frames_until([&] {
            watch();
            return !agent_job_running(fx.app) && fx.app.agent_window.state.keys.size() == 1;
        })) << fx.app.agent_window.state.message;
        for (int i = 0; i < 6; ++i) {
            fx.frame();
            watch();
        }
        const WidgetRect after = placed(fx, "SSH Agent");
        ASSERT_GT(after.height, before.height) << "the list shows";
        ASSERT_LE(after.height, screen) << "the test needs a window that fits the screen";
        const float expected = before.y;
        char line[120];
        std::snprintf(line, sizeof line, "%6.0f %11.0f %10.0f %11.0f %14.0f %13.0f\n", screen, before.y, after.y,
                      lowest_top, before.height, after.height);
        table += line;
        EXPECT_EQ(after.y, expected);
        EXPECT_EQ(lowest_top, expected) << "a frame had it higher";
    }
    std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace kv
