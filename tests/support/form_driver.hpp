// Drives the form widgets of a window drawn on the headless harness: what
// one frame drew (each widget's record), a click on a record's widget
// (scrolled into view first when it is below the visible part), a field's
// text replaced by typing, and a choice box's row picked. Fixtures that
// draw the main window derive from it and fill `harness` in their
// constructor.
#pragma once

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/menu_bar.hpp"
#include "gui/headless.hpp"
#include "ui/session_options/form_widgets.hpp"

namespace kv::test {

class FormDriver {
public:
    std::unique_ptr<HeadlessUi> harness;

    void frame() { harness->frame(); }
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool window_shown(const std::string& title) {
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* w = ImGui::FindWindowByName(title.c_str());
        return w && w->Active;
    }

    // Runs a menu entry of the main window the way a click on it does.
    void run_menu(AppState& app, std::size_t index, std::string_view label) {
        const Menu built = build_menu(app, menu_facts(app), index);
        for (const MenuEntry& entry : built.entries)
            if (entry.label == label) {
                ASSERT_TRUE(entry.enabled) << label;
                entry.run(app);
                frame();
                frame();
                return;
            }
        FAIL() << "no menu entry " << label;
    }

    // What the widgets drew in one frame.
    std::vector<FormRecord> drawn() {
        records_.clear();
        keep_form_records(&records_);
        frame();
        keep_form_records(nullptr);
        return records_;
    }
    std::optional<FormRecord> find(std::string_view widget, std::string_view key, std::string_view label = {}) {
        for (const FormRecord& r : drawn())
            if (r.widget == widget && r.key == key && (label.empty() || r.label == label)) return r;
        return std::nullopt;
    }

    // Clicks the widget `id` of the window `window_id` with the pointer, at
    // the centre of where it is drawn.
    void click_at(ImGuiID window_id, ImGuiID id) {
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* w = ImGui::FindWindowByID(window_id);
        ASSERT_NE(w, nullptr);
        ImGui::FocusWindow(w);
        ImGui::SetFocusID(id, w);
        frame();
        ImGuiContext& g = *harness->context();
        ASSERT_EQ(g.NavId, id) << "not shown";
        ImRect rel = g.NavWindow->NavRectRel[g.NavLayer];
        ImRect shown = rel;
        shown.Translate(g.NavWindow->DC.CursorStartPos);
        if (!g.NavWindow->InnerClipRect.Contains(shown)) {
            ImGui::ScrollToRect(g.NavWindow, shown);
            frame();
            frame();
            ASSERT_EQ(g.NavId, id) << "not shown";
            rel = g.NavWindow->NavRectRel[g.NavLayer];
        }
        const ImVec2 origin = g.NavWindow->DC.CursorStartPos;
        const float x = rel.GetCenter().x + origin.x, y = rel.GetCenter().y + origin.y;
        g.NavDisableHighlight = true;
        harness->push(PointerMoveEvent{x, y});
        harness->push(PointerButtonEvent{PointerButton::Primary, true, {}, x, y});
        harness->push(PointerButtonEvent{PointerButton::Primary, false, {}, x, y});
        harness->settle();
    }
    void click_at(const FormRecord& r) { click_at(r.window, r.id); }
    void click_record(std::string_view widget, std::string_view key, std::string_view label = {}) {
        auto r = find(widget, key, label);
        ASSERT_TRUE(r) << widget << " " << key << " " << label << " is not drawn";
        click_at(*r);
    }

    // Replaces what the focused text or number field holds with the text.
    void replace_text(std::string_view text) {
        harness->press_key(Key::A, Modifiers{.ctrl = true});
        harness->press_key(Key::Delete);
        harness->type_text(text);
        frame();
    }
    // Replaces what a text or number field holds with the text.
    void fill(std::string_view widget, std::string_view key, std::string_view text) {
        click_record(widget, key);
        replace_text(text);
    }

    // The open choice box's list window.
    ImGuiWindow* open_list() {
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* found = nullptr;
        for (ImGuiWindow* w : harness->context()->Windows)
            if (w->Active && std::string_view(w->Name).starts_with("##Combo_")) found = w;
        return found;
    }
    // Picks the row of the open choice box labelled with a constant text.
    void pick(std::string_view label) {
        ImGuiWindow* list = open_list();
        ASSERT_NE(list, nullptr) << label;
        click_at(list->ID, ImHashStr(label.data(), label.size(), list->ID));
    }
    // Opens a choice box (the one showing `shown`, when given) and picks the
    // row with the label.
    void choose(std::string_view key, std::string_view label, std::string_view shown = {}) {
        click_record("choice", key, shown);
        pick(label);
    }

private:
    std::vector<FormRecord> records_;
};

}  // namespace kv::test
