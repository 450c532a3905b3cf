/*
 * Checks the rules that turn raw input into what the interface consumes: toolkit key tokens into
 * keys, key chords into clipboard commands, and a stream of events into frame-sized batches. The
 * batch tests first hand whole event lists to frame_batch_length and compare how many leading
 * events one frame may take. They then drain an EventQueue, to show that splitting neither drops
 * nor reorders events.
 */
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <utility>

#include "gui/input.hpp"

namespace kv {
namespace {

TEST(Keys, GlfwTokensConvertOnlyWhenTheyNameAKey) {
    const std::pair<int, Key> known[] = {
        {GLFW_KEY_A, Key::A},           {GLFW_KEY_Z, Key::Z},
        {GLFW_KEY_0, Key::Num0},        {GLFW_KEY_9, Key::Num9},
        {GLFW_KEY_MENU, Key::Menu},     {GLFW_KEY_F1, Key::F1},
        {GLFW_KEY_F25, Key::F25},       {GLFW_KEY_KP_EQUAL, Key::KeypadEquals},
        {GLFW_KEY_KP_0, Key::Keypad0},  {GLFW_KEY_KP_9, Key::Keypad9},
        {GLFW_KEY_UP, Key::ArrowUp},    {GLFW_KEY_LEFT, Key::ArrowLeft},
        {GLFW_KEY_APOSTROPHE, Key::Quote}, {GLFW_KEY_GRAVE_ACCENT, Key::Backtick},
        {GLFW_KEY_LEFT_BRACKET, Key::OpenBracket}, {GLFW_KEY_EQUAL, Key::Equals},
        {GLFW_KEY_RIGHT_CONTROL, Key::RightCtrl},  {GLFW_KEY_ENTER, Key::Enter},
        {GLFW_KEY_KP_ENTER, Key::KeypadEnter},
    };
    for (const auto& [token, key] : known) EXPECT_EQ(key_from_glfw(token), key) << token;
    // Numbers that must not become keys: -1 is GLFW's unknown key, 31, 40, 60, 97, 255, 270 and
    // 337 fall in gaps between its key ranges, 161 and 162 are its two world keys, and 349 is one
    // past GLFW_KEY_LAST.
    for (int n : {-1, 0, 31, 40, 60, 97, 161, 162, 255, 270, 337, 349, 600})
        EXPECT_EQ(key_from_glfw(n), Key::Unknown) << n;
    // Every key the toolkit may report has a state slot; Unknown has none.
    for (int n = 0; n <= GLFW_KEY_LAST; ++n) {
        const Key key = key_from_glfw(n);
        if (key != Key::Unknown) {
            EXPECT_LT(toolkit_key_index(key), 512) << n;  // the size of io.KeysDown
        }
    }
    EXPECT_EQ(toolkit_key_index(Key::Unknown), -1);
}

TEST(Keys, ClipboardChords) {
    const Modifiers none, ctrl{.ctrl = true}, shift{.shift = true}, ctrl_shift{.shift = true, .ctrl = true},
        ctrl_alt{.ctrl = true, .alt = true}, super_ctrl{.ctrl = true, .super = true};
    struct Case {
        Key key;
        Modifiers mods;
        std::optional<ClipboardCommand> command;
    };
    // Shift makes no difference to Ctrl+C and Ctrl+V, but Alt added to the first or Super to the
    // second cancels the chord. Insert with both Ctrl and Shift is refused, since either one alone
    // gives it a different command.
    const Case cases[] = {
        {Key::C, ctrl, ClipboardCommand::Copy},          {Key::C, ctrl_shift, ClipboardCommand::Copy},
        {Key::X, ctrl, ClipboardCommand::Cut},           {Key::V, ctrl, ClipboardCommand::Paste},
        {Key::V, ctrl_shift, ClipboardCommand::Paste},   {Key::Insert, ctrl, ClipboardCommand::Copy},
        {Key::Insert, shift, ClipboardCommand::Paste},   {Key::Delete, shift, ClipboardCommand::Cut},
        {Key::C, none, std::nullopt},                    {Key::C, shift, std::nullopt},
        {Key::C, ctrl_alt, std::nullopt},                {Key::V, super_ctrl, std::nullopt},
        {Key::Insert, none, std::nullopt},               {Key::Delete, ctrl, std::nullopt},
        {Key::Insert, ctrl_shift, std::nullopt},         {Key::A, ctrl, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(clipboard_command(c.key, c.mods), c.command) << static_cast<int>(c.key);
}

PointerButtonEvent button(bool pressed, PointerButton b = PointerButton::Primary) { return {b, pressed, {}, 5, 5}; }
KeyEvent key(Key k, bool pressed, bool repeat = false) { return {k, 0, {}, pressed, repeat}; }

TEST(FrameBatches, AStateThatChangesTwiceWaitsForTheNextFrame) {
    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        std::size_t taken;
    };
    // An event waits when it would change a state the batch has already changed: A goes down, its
    // text follows, and the release stops the count at 2. Repeats change nothing, so all 4 stay
    // together. A move or a modifier change also waits behind a press, so the press is handled
    // with the position and modifiers it was made with.
    const Case cases[] = {
        {"empty", {}, 0},
        {"press then release", {PointerMoveEvent{5, 5}, button(true), button(false)}, 2},
        {"move after a press", {button(true), PointerMoveEvent{9, 9}}, 1},
        {"pointer leaves after a press", {button(true), PointerLeftEvent{}}, 1},
        {"two buttons", {button(true), button(true, PointerButton::Secondary)}, 2},
        {"key down and up", {key(Key::A, true), TextEvent{'a'}, key(Key::A, false)}, 2},
        {"repeats", {key(Key::A, true), key(Key::A, true, true), key(Key::A, true, true), TextEvent{'a'}}, 4},
        {"different keys", {key(Key::A, true), key(Key::B, true), key(Key::C, true)}, 3},
        {"moves and text", {PointerMoveEvent{1, 1}, PointerMoveEvent{2, 2}, TextEvent{'x'}, WheelEvent{0, 1}}, 4},
        {"unknown keys never conflict", {key(Key::Unknown, true), key(Key::Unknown, false)}, 2},
        // Ctrl let go before the A of Ctrl+A: the A's frame still has Ctrl held.
        {"modifier let go after a key", {key(Key::LeftCtrl, true), key(Key::A, true), key(Key::LeftCtrl, false)}, 2},
        {"modifier after a click", {button(true), key(Key::LeftShift, true)}, 1},
        {"modifiers before a key", {key(Key::LeftCtrl, true), key(Key::LeftShift, true), key(Key::Q, true)}, 3},
        {"modifier after a key let go", {key(Key::A, false), key(Key::LeftCtrl, false)}, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_batch_length(c.events), c.taken) << c.what;
}

TEST(FrameBatches, QueueHandsOutEveryEventInOrder) {
    EventQueue queue;
    queue.push(button(true));
    queue.push(button(false));
    queue.push(button(true));
    queue.push(TextEvent{U'€'});
    queue.push(button(false));
    std::vector<std::size_t> sizes;
    std::vector<InputEvent> all;
    // This ends only if each batch from a non-empty queue holds at least one event.
    while (!queue.empty()) {
        auto batch = queue.take_frame_batch();
        sizes.push_back(batch.size());
        all.insert(all.end(), batch.begin(), batch.end());
    }
    // The first release, the second press and the last release each reverse the button's state and
    // so start a new frame; the text shares the second press's frame, hence 1, 1, 2, 1.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 2, 1}));
    // The indexed reads below need all five events, and std::get throws if the kind at that place
    // is wrong.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_FALSE(std::get<PointerButtonEvent>(all[1]).pressed);
    EXPECT_EQ(std::get<TextEvent>(all[3]).code_point, U'€');
}

}  // namespace
}  // namespace kv
