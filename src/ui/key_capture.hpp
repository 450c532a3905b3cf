// The key capture of the Key Mappings page: while a field there records a
// key, the window's shortcuts leave the keys alone. The flag and the slot of
// the key being captured are kept in the toolkit context's own memory (one
// per window), under fixed names: the flag "kelvaran-key-capture", the slot
// "capture" of "keymap-table". The dialog host ends a capture whenever the
// Key Mappings page is not showing.
#pragma once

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

}  // namespace kv
