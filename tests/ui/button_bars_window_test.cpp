// The Button Bars window on the headless harness: bars made, filled,
// reordered and deleted through its buttons and fields, read back from
// settings.json; typing is written once it pauses, not per keystroke.
#include <gtest/gtest.h>

#include "app/actions.hpp"
#include "app/button_bar_editor.hpp"
#include "tool_window_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::ToolWindowFixture;

ToolWindowFixture::Options still_clocks() {
    ToolWindowFixture::Options options;
    options.still_clocks = true;
    return options;
}

TEST(ButtonBarsWindow, NewBarsButtonsReorderAndDelete) {
    ToolWindowFixture fx(ToolWindowFixture::empty_settings(), still_clocks());
    ASSERT_TRUE(fx.harness);
    fx.menu(6, "Button Bars\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::ButtonBars);
    // No bar yet: no "Delete bar", and the right side says how to begin.
    EXPECT_FALSE(fx.can_find("Button Bars/bar-editor/Delete bar"));

    // Two bars in the same millisecond: ids of their own.
    fx.click("Button Bars/bar-editor/New bar");
    fx.click("Button Bars/bar-editor/New bar");
    auto& bars = fx.app.settings.button_bars;
    ASSERT_EQ(bars.size(), 2U);
    EXPECT_EQ(bars[0].name, "Buttons 1");
    EXPECT_EQ(bars[1].name, "Buttons 2");
    EXPECT_EQ(bars[0].id, "bar-1700000000000");
    EXPECT_EQ(bars[1].id, "bar-1700000000001");
    EXPECT_EQ(bars[1].buttons, (std::vector<BarButton>{{"ls", "sendline", "ls -la"}}));
    EXPECT_EQ(fx.app.button_bar_editor.selected, 1U);

    // The second bar: renamed, three buttons added and filled.
    fx.fill("Button Bars/bar-editor/##bar-name", "Router");
    for (int i = 0; i < 3; ++i) fx.click("Button Bars/bar-editor/Add button");
    const char* labels[] = {"uptime", "reboot", "log"};
    for (int row = 1; row <= 3; ++row) {
        const std::string prefix = "Button Bars/bar-editor/bar-buttons/" + std::to_string(row) + "/";
        fx.fill(prefix + "##label", labels[row - 1]);
        fx.fill(prefix + "##value", std::string(labels[row - 1]) + "\\r");
    }
    fx.choose("Button Bars/bar-editor/bar-buttons/3/##bar-action3", "log");
    fx.choose("Button Bars/bar-editor/bar-buttons/1/##bar-action1", "send");
    // The first row has no "Up".
    EXPECT_FALSE(fx.can_find("Button Bars/bar-editor/bar-buttons/0/Up"));
    fx.click("Button Bars/bar-editor/bar-buttons/3/Up");  // log above reboot
    fx.click("Button Bars/bar-editor/bar-buttons/0/Remove");  // the example button goes

    // The first bar is the global one; deleting the other keeps the choice,
    // deleting it clears the choice.
    fx.app.settings.global_button_bar = bars[0].id;
    fx.advance(1s);
    fx.frame();
    const Settings before_delete = fx.on_disk();
    ASSERT_EQ(before_delete.button_bars.size(), 2U);
    const ButtonBar& router = before_delete.button_bars[1];
    EXPECT_EQ(router.name, "Router");
    const std::vector<BarButton> expected{
        {"uptime", "send", "uptime\\r"}, {"log", "log", "log\\r"}, {"reboot", "sendline", "reboot\\r"}};
    EXPECT_EQ(router.buttons, expected);

    fx.click("Button Bars/bar-editor/1/##bar-row");
    fx.click("Button Bars/bar-editor/Delete bar");
    EXPECT_EQ(fx.app.settings.global_button_bar, "bar-1700000000000");
    // A stale selection past the end deletes the last bar.
    fx.app.button_bar_editor.selected = 7;
    fx.click("Button Bars/bar-editor/Delete bar");
    EXPECT_TRUE(bars.empty());
    EXPECT_EQ(fx.app.settings.global_button_bar, "");
    fx.click("Button Bars/#CLOSE");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    const Settings saved = fx.on_disk();
    EXPECT_TRUE(saved.button_bars.empty());
    EXPECT_EQ(saved.global_button_bar, "");
}

TEST(ButtonBarsWindow, TypingIsWrittenWhenItPausesNotPerKeystroke) {
    ToolWindowFixture fx(ToolWindowFixture::empty_settings(), still_clocks());
    ASSERT_TRUE(fx.harness);
    fx.menu(6, "Button Bars\xE2\x80\xA6");
    fx.click("Button Bars/bar-editor/New bar");
    fx.advance(1s);
    fx.frame();
    const int after_new_bar = *fx.writes;
    EXPECT_EQ(after_new_bar, 1);

    // 200 characters typed 40 ms apart, a frame for each.
    fx.fill("Button Bars/bar-editor/bar-buttons/0/##label", "");
    std::string typed;
    for (int i = 0; i < 200; ++i) {
        typed += static_cast<char>('a' + i % 26);
        fx.harness->push(TextEvent{static_cast<char32_t>(typed.back())});
        fx.advance(40ms);
        fx.frame();
    }
    EXPECT_EQ(fx.app.settings.button_bars[0].buttons[0].label, typed);
    const int while_typing = *fx.writes - after_new_bar;
    EXPECT_LE(while_typing, 4) << "typing for 8 s is written every 2 s at most";
    // The pause writes what was typed last.
    fx.advance(600ms);
    fx.frame();
    EXPECT_EQ(fx.on_disk().button_bars[0].buttons[0].label, typed);
    const int total = *fx.writes;
    EXPECT_LE(total - after_new_bar, 5);
    // Nothing more to write on closing, and no write for idle frames.
    fx.advance(5s);
    fx.frame();
    fx.click("Button Bars/#CLOSE");
    EXPECT_EQ(*fx.writes, total);

    // An edit left unwritten when the window closes is written at once.
    fx.menu(6, "Button Bars\xE2\x80\xA6");
    fx.fill("Button Bars/bar-editor/##bar-name", "Closing");
    fx.click("Button Bars/#CLOSE");
    EXPECT_EQ(fx.on_disk().button_bars[0].name, "Closing");
}

TEST(ButtonBarsWindow, AStoredActionOutsideTheTwelveIsKeptUntilAnotherIsChosen) {
    Settings s = ToolWindowFixture::empty_settings();
    s.button_bars.push_back(ButtonBar{"b", "Old", {{"x", "launch-rocket", "go"}}, {}, 0});
    ToolWindowFixture fx(s, still_clocks());
    ASSERT_TRUE(fx.harness);
    fx.menu(6, "Button Bars\xE2\x80\xA6");
    fx.fill("Button Bars/bar-editor/bar-buttons/0/##label", "y");
    fx.click("Button Bars/#CLOSE");
    EXPECT_EQ(fx.on_disk().button_bars[0].buttons[0], (BarButton{"y", "launch-rocket", "go"}));
    EXPECT_EQ(kNamedActions.size(), 12U);
    EXPECT_EQ(kNamedActions[0].label, "Send text (escapes: \\r \\n \\t \\e \\xHH)");
}

}  // namespace
}  // namespace kv
