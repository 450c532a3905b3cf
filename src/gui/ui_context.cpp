/*
 * Sets up and tears down toolkit contexts, turns a window's events into the toolkit's input state,
 * and tells when a further frame is due. `feed_events` writes keys, text and pointer into the
 * ImGuiIO ahead of the frame that reads them. The two timing queries read the internals of
 * whichever context is current, so the caller makes the right one current first.
 */
#include "gui/ui_context.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <imgui_internal.h>

#include "gui/font_atlas.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"

namespace kv {

namespace {

constexpr int slot(Key key) { return toolkit_key_index(key); }

// A modifier is held when its left or right key is down or the event reports it. The event's word
// matters for a Shift pressed while another window had the focus: KeysDown knows nothing of it.
void update_modifiers(ImGuiIO& io, const Modifiers* event_mods) {
    const bool* down = io.KeysDown;
    io.KeyShift = down[slot(Key::LeftShift)] || down[slot(Key::RightShift)] || (event_mods && event_mods->shift);
    io.KeyCtrl = down[slot(Key::LeftCtrl)] || down[slot(Key::RightCtrl)] || (event_mods && event_mods->ctrl);
    io.KeyAlt = down[slot(Key::LeftAlt)] || down[slot(Key::RightAlt)] || (event_mods && event_mods->alt);
    io.KeySuper = down[slot(Key::LeftSuper)] || down[slot(Key::RightSuper)] || (event_mods && event_mods->super);
}

// The releases of keys held when the focus goes are sent to another window, so they would stay
// down here. The modifiers come last because they are worked out from the cleared KeysDown.
void release_everything(ImGuiIO& io) {
    for (bool& k : io.KeysDown) k = false;
    for (bool& b : io.MouseDown) b = false;
    update_modifiers(io, nullptr);
}

}  // namespace

ImGuiContext* create_ui_context(ImFontAtlas* shared_atlas) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGuiContext* context = ImGui::CreateContext(shared_atlas);
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.KeyMap[ImGuiKey_Tab] = slot(Key::Tab);
    io.KeyMap[ImGuiKey_LeftArrow] = slot(Key::ArrowLeft);
    io.KeyMap[ImGuiKey_RightArrow] = slot(Key::ArrowRight);
    io.KeyMap[ImGuiKey_UpArrow] = slot(Key::ArrowUp);
    io.KeyMap[ImGuiKey_DownArrow] = slot(Key::ArrowDown);
    io.KeyMap[ImGuiKey_PageUp] = slot(Key::PageUp);
    io.KeyMap[ImGuiKey_PageDown] = slot(Key::PageDown);
    io.KeyMap[ImGuiKey_Home] = slot(Key::Home);
    io.KeyMap[ImGuiKey_End] = slot(Key::End);
    io.KeyMap[ImGuiKey_Insert] = slot(Key::Insert);
    io.KeyMap[ImGuiKey_Delete] = slot(Key::Delete);
    io.KeyMap[ImGuiKey_Backspace] = slot(Key::Backspace);
    io.KeyMap[ImGuiKey_Space] = slot(Key::Space);
    io.KeyMap[ImGuiKey_Enter] = slot(Key::Enter);
    io.KeyMap[ImGuiKey_Escape] = slot(Key::Escape);
    io.KeyMap[ImGuiKey_KeyPadEnter] = slot(Key::KeypadEnter);
    io.KeyMap[ImGuiKey_A] = slot(Key::A);
    io.KeyMap[ImGuiKey_C] = slot(Key::C);
    io.KeyMap[ImGuiKey_V] = slot(Key::V);
    io.KeyMap[ImGuiKey_X] = slot(Key::X);
    io.KeyMap[ImGuiKey_Y] = slot(Key::Y);
    io.KeyMap[ImGuiKey_Z] = slot(Key::Z);
    if (shared_atlas) {
        if (ImFont* body = text_font(*shared_atlas, TextStyle::Body)) io.FontDefault = body;
    }
    apply_theme(context, current_theme());
    // Opening a window during another's frame must not switch that frame's context. With no
    // earlier context, the new one stays current.
    ImGui::SetCurrentContext(previous ? previous : context);
    return context;
}

void destroy_ui_context(ImGuiContext* context) {
    // DestroyContext takes null to mean the current context, which must survive such a call.
    if (!context) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::DestroyContext(context);
    // When the destroyed context was the current one, none is left current: putting it back would
    // leave a dangling pointer.
    if (previous != context) ImGui::SetCurrentContext(previous);
}

void feed_events(ImGuiIO& io, std::span<const InputEvent> events) {
    for (const InputEvent& event : events) {
        if (const auto* k = std::get_if<KeyEvent>(&event)) {
            const int s = slot(k->key);
            if (k->key != Key::Unknown && s >= 0 && s < static_cast<int>(kKeySlots)) io.KeysDown[s] = k->pressed;
            // On X11 the release of Ctrl still reports Ctrl as held, so a modifier's own event is
            // judged by KeysDown alone, updated just before.
            update_modifiers(io, is_modifier_key(k->key) ? nullptr : &k->mods);
        } else if (const auto* t = std::get_if<TextEvent>(&event)) {
            io.AddInputCharacter(static_cast<unsigned int>(t->code_point));
        } else if (const auto* m = std::get_if<PointerMoveEvent>(&event)) {
            io.MousePos = ImVec2(m->x, m->y);
        } else if (std::holds_alternative<PointerLeftEvent>(event)) {
            // The toolkit's mark for no pointer, so nothing stays hovered.
            io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        } else if (const auto* b = std::get_if<PointerButtonEvent>(&event)) {
            io.MousePos = ImVec2(b->x, b->y);
            io.MouseDown[static_cast<int>(b->button)] = b->pressed;
        } else if (const auto* w = std::get_if<WheelEvent>(&event)) {
            // Wheel steps add up within a batch: two events of 1 scroll by 2.
            io.MouseWheel += w->dy;
            io.MouseWheelH += w->dx;
        } else if (const auto* f = std::get_if<FocusEvent>(&event)) {
            io.AddFocusEvent(f->focused);
            if (!f->focused) release_everything(io);
        }
    }
}

bool ui_needs_another_frame() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g) return false;
    for (ImGuiWindow* window : g->Windows) {
        // Windows drawn neither in this frame nor in the last cannot hold the answer at true.
        if (!window->Active && !window->WasActive) continue;
        if (window->HiddenFramesCanSkipItems > 0 || window->HiddenFramesCannotSkipItems > 0 ||
            window->HiddenFramesForRenderOnly > 0 || window->AutoFitFramesX > 0 || window->AutoFitFramesY > 0)
            return true;
    }
    // A keyboard move (Tab into the next field) lands one frame later and
    // activates its field in the frame after: a key typed before those
    // frames were drawn would go to no field at all.
    if (g->NavMoveSubmitted || g->NavMoveScoringItems || g->NavMoveForwardToNextFrame) return true;
    return g->NavNextActivateId != 0 || text_field_work_waiting();
}

std::optional<float> ui_seconds_until_cursor_blink() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g || !g->IO.ConfigInputTextCursorBlink || g->ActiveId == 0 || g->InputTextState.ID != g->ActiveId)
        return std::nullopt;
    // The toolkit shows the cursor for 0.8 s of every 1.2 s.
    // After typing it stays on until the timer passes 0.
    const float anim = g->InputTextState.CursorAnim;
    // A timer at -0.3 needs 0.3 s to reach 0 and 0.8 s more with the cursor on: 1.11 s with the
    // margin.
    if (anim <= 0) return -anim + 0.80F + 0.01F;
    const float phase = std::fmod(anim, 1.20F);
    // A timer at 2.5 is 0.1 s into its cycle, so the cursor goes off in 0.7 s; at 1.0 it is off
    // and comes back in 0.2 s.
    const float next = phase <= 0.80F ? 0.80F - phase : 1.20F - phase;
    // The extra 0.01 s lands the frame past the switch; exactly at 0.80 the cursor still counts as
    // on.
    return std::max(next, 0.0F) + 0.01F;
}

}  // namespace kv
