// The input a window receives, as an ordered list of events: keys with their
// modifiers and scancodes, text as whole code points, the pointer, its buttons
// and wheel, focus changes and dropped files. Copy, Cut and Paste are
// recognised from their usual chords and follow the key event that made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/key.hpp"

namespace kv {

// The key a GLFW key token names (GLFW_KEY_A, GLFW_KEY_F5...), or Key::Unknown
// for a token that core/key.hpp has no key for.
Key key_from_glfw(int glfw_key);

// Key states are kept in tables indexed by the key's number; Unknown is never stored.
inline constexpr std::size_t kKeySlots = kKeyCount;

// The toolkit's key-state index of a key: each window's context keeps
// io.KeysDown by these numbers, so ImGui::IsKeyPressed(toolkit_key_index(Key::F5))
// asks about F5. Unknown has none (-1).
constexpr int toolkit_key_index(Key key) {
    return static_cast<std::size_t>(key) < kKeySlots ? static_cast<int>(key) : -1;
}

struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool super = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct KeyEvent {
    Key key = Key::Unknown;
    int scancode = 0;
    Modifiers mods;
    bool pressed = true;
    bool repeat = false;  // an automatic repeat of a held key (pressed is true)
};

struct TextEvent {
    char32_t code_point = 0;
};

struct PointerMoveEvent {
    float x = 0, y = 0;  // window coordinates
};

struct PointerLeftEvent {};

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle, Extra1, Extra2 };
inline constexpr std::size_t kPointerButtons = 5;

struct PointerButtonEvent {
    PointerButton button = PointerButton::Primary;
    bool pressed = true;
    Modifiers mods;
    float x = 0, y = 0;  // where the pointer was
};

struct WheelEvent {
    float dx = 0, dy = 0;  // lines (or wheel steps); positive dy scrolls up
    Modifiers mods;
};

struct FocusEvent {
    bool focused = true;
};

struct FileDropEvent {
    std::vector<std::string> paths;
};

struct CopyEvent {};
struct CutEvent {};
struct PasteEvent {
    std::string text;  // the clipboard text when the chord was pressed
};

using InputEvent = std::variant<KeyEvent, TextEvent, PointerMoveEvent, PointerLeftEvent, PointerButtonEvent, WheelEvent,
                                FocusEvent, FileDropEvent, CopyEvent, CutEvent, PasteEvent>;

enum class ClipboardCommand : std::uint8_t { Copy, Cut, Paste };

// Ctrl+C, Ctrl+Insert: Copy. Ctrl+X, Shift+Delete: Cut. Ctrl+V, Shift+Insert:
// Paste. Ctrl may come with Shift (as terminals use it); Alt or Super rule a
// chord out.
std::optional<ClipboardCommand> clipboard_command(Key key, const Modifiers& mods);

// How many events from the front of the list one frame takes. The toolkit
// sees only the state at each frame, so a button or key that changes twice,
// a pointer move after a button change, or a modifier that changes after a
// key went down or a button changed, waits for the next frame; at least one
// event is always taken.
std::size_t frame_batch_length(std::span<const InputEvent> events);

// The events a window has received and not yet handed to a frame, in order.
class EventQueue {
public:
    void push(InputEvent event) { events_.push_back(std::move(event)); }
    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }
    // Removes and returns the events of the next frame (frame_batch_length).
    std::vector<InputEvent> take_frame_batch();
    void clear() { events_.clear(); }

private:
    std::vector<InputEvent> events_;
};

}  // namespace kv
