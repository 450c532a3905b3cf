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

}  // namespace kv
