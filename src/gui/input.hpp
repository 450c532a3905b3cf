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

namespace kv {

// Keys are numbered as GLFW numbers its key tokens, so the window host
// converts by value; every number is below 512.
enum class Key : std::uint16_t {
    Unknown = 0,
    Space = 32,
    Apostrophe = 39,
    Comma = 44,
    Minus = 45,
    Period = 46,
    Slash = 47,
    Num0 = 48, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    Semicolon = 59,
    Equal = 61,
    A = 65, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    LeftBracket = 91,
    Backslash = 92,
    RightBracket = 93,
    GraveAccent = 96,
    World1 = 161,
    World2 = 162,
    Escape = 256,
    Enter = 257,
    Tab = 258,
    Backspace = 259,
    Insert = 260,
    Delete = 261,
    Right = 262,
    Left = 263,
    Down = 264,
    Up = 265,
    PageUp = 266,
    PageDown = 267,
    Home = 268,
    End = 269,
    CapsLock = 280,
    ScrollLock = 281,
    NumLock = 282,
    PrintScreen = 283,
    Pause = 284,
    F1 = 290, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20, F21, F22,
    F23, F24, F25,
    Keypad0 = 320, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    KeypadDecimal = 330,
    KeypadDivide = 331,
    KeypadMultiply = 332,
    KeypadSubtract = 333,
    KeypadAdd = 334,
    KeypadEnter = 335,
    KeypadEqual = 336,
    LeftShift = 340,
    LeftControl = 341,
    LeftAlt = 342,
    LeftSuper = 343,
    RightShift = 344,
    RightControl = 345,
    RightAlt = 346,
    RightSuper = 347,
    Menu = 348,
};

inline constexpr std::size_t kKeySlots = 512;

// The key a GLFW key number names, or Unknown.
Key key_from_number(int number);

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
// or a pointer move after a button change, waits for the next frame; at least
// one event is always taken.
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
