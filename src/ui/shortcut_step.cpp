#include "ui/shortcut_step.hpp"

#include <imgui.h>

#include "app/actions.hpp"
#include "ui/key_capture.hpp"
#include "ui/tab_views.hpp"

namespace kv {

namespace {

KeyModifiers modifiers_of(const ViewModifiers& m) {
    KeyModifiers k;
    k.ctrl = m.ctrl;
    k.shift = m.shift;
    k.alt = m.alt;
    k.command = m.super;
    return k;
}

}  // namespace

bool ShortcutFilteredWindow::take_copy_commands() {
    const std::size_t before = left_.size();
    std::erase_if(left_, [](const ViewEvent& event) {
        if (const auto* copy = std::get_if<ViewCopy>(&event)) return !copy->insert;
        const auto* key = std::get_if<ViewKeyPress>(&event);
        return key && key->key == Key::C && key->mods.ctrl;
    });
    return left_.size() != before;
}

ShortcutFilteredWindow take_shortcuts(AppState& app, UiState& ui, FrameWindow& window) {
    if (!app.env.views) app.env.views = window_tab_views(ui);
    ViewEvents events = window.input_events();

    // The presses the dispatcher looks at, and the event each came from.
    ShortcutInput input;
    std::vector<std::size_t> origin;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (const auto* k = std::get_if<ViewKeyPress>(&events[i])) {
            input.presses.push_back({k->key, modifiers_of(k->mods)});
        } else if (const auto* c = std::get_if<ViewCopy>(&events[i]); c && !c->insert) {
            input.presses.push_back({Key::C, modifiers_of(c->mods)});
        } else if (const auto* p = std::get_if<ViewPaste>(&events[i]); p && !p->insert) {
            input.presses.push_back({Key::V, modifiers_of(p->mods)});
        } else {
            continue;
        }
        origin.push_back(i);
    }
    input.dropped_paths = window.dropped_files();
    const ImGuiIO& io = ImGui::GetIO();
    if (!input.dropped_paths.empty() && ImGui::IsMousePosValid(&io.MousePos))
        input.pointer = std::pair{io.MousePos.x, io.MousePos.y};
    input.key_capture_active = key_capture_active();
    input.no_widget_focused = !io.WantTextInput;

    dispatch_shortcuts(app, input);

    if (app.fullscreen_toggle_requested) {
        app.fullscreen_toggle_requested = false;
        window.set_fullscreen(!window.geometry().fullscreen);
    }

    ViewEvents left;
    left.reserve(events.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (next < origin.size() && origin[next] == i) {
            if (input.presses[next++].taken) continue;
        }
        left.push_back(std::move(events[i]));
    }
    return ShortcutFilteredWindow(window, std::move(left));
}

}  // namespace kv
