#include "ui/key_capture.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace kv {

namespace {

// The context's memory outside any window of the program: the storage of the
// toolkit's implicit window, which every frame has.
ImGuiStorage* memory() {
    ImGuiWindow* window = ImGui::FindWindowByName("Debug##Default");
    return window ? &window->StateStorage : nullptr;
}

ImGuiID flag_id() { return ImHashStr(kKeyCaptureId); }
ImGuiID slot_id() { return ImHashStr(kKeymapCaptureSlot, 0, ImHashStr(kKeymapTableId)); }
// What holds the toolkit's active id while a capture runs (no widget has it).
ImGuiID lock_id() { return ImHashStr("kelvaran-key-capture-lock"); }

}  // namespace

bool key_capture_active() {
    const ImGuiStorage* storage = memory();
    return storage && storage->GetBool(flag_id(), false);
}

void start_key_capture(int slot) {
    if (ImGuiStorage* storage = memory()) {
        storage->SetBool(flag_id(), true);
        storage->SetInt(slot_id(), slot);
    }
}

int key_capture_slot() {
    const ImGuiStorage* storage = memory();
    return storage ? storage->GetInt(slot_id(), 0) : 0;
}

void end_key_capture() {
    if (ImGuiStorage* storage = memory()) {
        storage->SetBool(flag_id(), false);
        storage->SetInt(slot_id(), 0);
    }
}

std::optional<PressedKey> take_pressed_key() {
    ImGuiIO& io = ImGui::GetIO();
    std::optional<PressedKey> found;
    for (std::size_t i = 0; i < kKeySlots; ++i) {
        // Pressed in this frame: down, and down for no time yet.
        if (!io.KeysDown[i] || io.KeysDownDuration[i] != 0.0F) continue;
        // Used up: the toolkit reports no press of it for the rest of the frame.
        io.KeysDownDuration[i] = io.DeltaTime > 0 ? io.DeltaTime : 0.001F;
        const Key key = static_cast<Key>(i);
        if (found || is_modifier_key(key)) continue;
        found = PressedKey{key, Modifiers{io.KeyShift, io.KeyCtrl, io.KeyAlt, io.KeySuper}};
    }
    io.InputQueueCharacters.resize(0);
    return found;
}

void hold_keyboard_for_capture(ImGuiID focus) {
    ImGuiContext& g = *GImGui;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (g.ActiveId != lock_id()) {
        // A widget held down by the pointer keeps it until the button is
        // released, so that the click reaches it (another row's key, the
        // page list, this key again); the capture takes the keyboard back
        // in the frame after.
        if (g.ActiveId != 0 && ImGui::IsAnyMouseDown()) return;
        ImGui::SetActiveID(lock_id(), window);
        if (focus != 0) ImGui::SetFocusID(focus, window);
    }
    ImGui::KeepAliveID(lock_id());
    // The other widgets stay clickable (another row's key, the page list).
    g.ActiveIdAllowOverlap = true;
    ImGui::SetActiveIdUsingNavAndKeys();
}

void release_keyboard_from_capture() {
    if (GImGui->ActiveId == lock_id()) ImGui::ClearActiveID();
}

}  // namespace kv
