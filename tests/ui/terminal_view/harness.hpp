// The headless toolkit harness of the GUI host, seen through the terminal
// widget's own event types: each frame opens one window filling the screen
// and hands the frame's events to the draw function.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ui/terminal_view/view_events.hpp"

namespace kv::test {

class TerminalHarness {
public:
    using Draw = std::function<void(const ViewEvents& events)>;
    static std::expected<std::unique_ptr<TerminalHarness>, std::string> create(Draw draw, float width, float height);
    ~TerminalHarness();

    void frame();
    void settle();
    void type_text(std::string_view utf8);
    // A key press and release, with its clipboard command when it is a
    // clipboard chord.
    void press_key(Key key, ViewModifiers mods = {});
    // Holds a key down (a modifier, say) until released.
    void hold_key(Key key, bool down);
    void move(float x, float y);
    void button(ViewButton button, bool pressed, float x, float y, ViewModifiers mods = {});
    void click(ViewButton b, float x, float y, ViewModifiers mods = {}) {
        button(b, true, x, y, mods);
        button(b, false, x, y, mods);
    }
    void wheel(float dy, ViewModifiers mods = {});
    ImDrawData* draw_data() const;
    std::size_t textures_made() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::test
