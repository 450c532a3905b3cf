// The key capture of the Key Mappings page: while a field there records a
// key, the window's shortcuts leave the keys alone. The flag and the slot of
// the key being captured are kept in the toolkit context's own memory (one
// per window), under fixed names: the flag "kelvaran-key-capture", the slot
// "capture" of "keymap-table". The dialog host ends a capture whenever the
// Key Mappings page is not showing.
#pragma once

#include <optional>

#include <imgui.h>

#include "core/key.hpp"
#include "gui/input.hpp"

namespace kv {

inline constexpr const char* kKeyCaptureId = "kelvaran-key-capture";
inline constexpr const char* kKeymapTableId = "keymap-table";
inline constexpr const char* kKeymapCaptureSlot = "capture";

// Whether a key is being captured in the current toolkit context.
bool key_capture_active();
// Starts a capture for the slot (a row number counted from 1; 0 is none).
void start_key_capture(int slot);
// The slot being captured; 0 when none.
int key_capture_slot();
// Clears the flag and resets the slot to zero.
void end_key_capture();

// A key pressed in this frame with the modifiers held.
struct PressedKey {
    Key key = Key::Unknown;
    Modifiers mods;
    bool operator==(const PressedKey&) const = default;
};
// Takes this frame's key and text input away from every widget drawn after
// it and returns the first key pressed, Shift, Ctrl, Alt and Super on their
// own not counting (they are held for the key that follows); none when no
// key was pressed.
std::optional<PressedKey> take_pressed_key();

// Keeps the keyboard for a capture: the field `focus` gets the keyboard
// focus, and Tab, the arrow keys and Escape are not used to move the focus
// or cancel, so that they reach take_pressed_key. Called every frame while
// the capture runs; other widgets can still be clicked.
void hold_keyboard_for_capture(ImGuiID focus);
// Lets the keyboard go again (a capture that ends in this frame).
void release_keyboard_from_capture();

}  // namespace kv
