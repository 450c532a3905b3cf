#include "ui/terminal_view/gui_events.hpp"

#include <span>

#include "core/unicode.hpp"
#include "gui/headless.hpp"
#include "gui/input.hpp"
#include "gui/window_manager.hpp"

namespace kv {

namespace {

ViewModifiers view_mods(const Modifiers& m) { return {m.shift, m.ctrl, m.alt, m.super}; }

ViewEvents convert(std::span<const InputEvent> events) {
    ViewEvents out;
    out.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const InputEvent& event = events[i];
        if (const auto* k = std::get_if<KeyEvent>(&event)) {
            if (!k->pressed) {
                out.emplace_back(ViewKeyRelease{k->key, view_mods(k->mods)});
                continue;
            }
            // The window follows a clipboard chord with its command: the
            // command stands for the key.
            if (clipboard_command(k->key, k->mods) && i + 1 < events.size()) {
                const InputEvent& next = events[i + 1];
                const bool insert = k->key == Key::Insert;
                if (std::holds_alternative<CopyEvent>(next)) {
                    out.emplace_back(ViewCopy{insert, view_mods(k->mods)});
                    ++i;
                    continue;
                }
                if (std::holds_alternative<CutEvent>(next)) {
                    out.emplace_back(ViewCut{});
                    ++i;
                    continue;
                }
                if (const auto* p = std::get_if<PasteEvent>(&next)) {
                    out.emplace_back(ViewPaste{p->text, insert, view_mods(k->mods)});
                    ++i;
                    continue;
                }
            }
            out.emplace_back(ViewKeyPress{k->key, view_mods(k->mods)});
        } else if (const auto* t = std::get_if<TextEvent>(&event)) {
            std::string text;
            append_utf8(text, t->code_point);
            // Code points of one frame in a row make one text.
            if (!out.empty())
                if (auto* last = std::get_if<ViewText>(&out.back())) {
                    last->text += text;
                    continue;
                }
            out.emplace_back(ViewText{std::move(text)});
        } else if (std::holds_alternative<CopyEvent>(event)) {
            out.emplace_back(ViewCopy{});
        } else if (std::holds_alternative<CutEvent>(event)) {
            out.emplace_back(ViewCut{});
        } else if (const auto* p = std::get_if<PasteEvent>(&event)) {
            out.emplace_back(ViewPaste{p->text, false, {}});
        } else if (const auto* m = std::get_if<PointerMoveEvent>(&event)) {
            out.emplace_back(ViewPointerMove{m->x, m->y});
        } else if (const auto* b = std::get_if<PointerButtonEvent>(&event)) {
            ViewButton button = ViewButton::Other;
            if (b->button == PointerButton::Primary) button = ViewButton::Primary;
            if (b->button == PointerButton::Secondary) button = ViewButton::Secondary;
            if (b->button == PointerButton::Middle) button = ViewButton::Middle;
            if (b->button == PointerButton::Extra1) button = ViewButton::Extra1;
            if (b->button == PointerButton::Extra2) button = ViewButton::Extra2;
            out.emplace_back(ViewPointerButton{button, b->pressed, view_mods(b->mods), b->x, b->y});
        } else if (const auto* w = std::get_if<WheelEvent>(&event)) {
            out.emplace_back(ViewWheel{w->dx, w->dy, view_mods(w->mods)});
        } else if (const auto* f = std::get_if<FocusEvent>(&event)) {
            out.emplace_back(ViewWindowFocus{f->focused});
        }
    }
    return out;
}

}  // namespace

ViewEvents terminal_events(const Window& window) { return convert(window.events()); }
ViewEvents terminal_events(const HeadlessUi& ui) { return convert(ui.events()); }

}  // namespace kv
