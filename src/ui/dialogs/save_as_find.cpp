// Save Session As and Find: two small windows on the active tab.
#include <imgui.h>

#include "app/tab_commands.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

// A label and a one-line field of the width, 24 points high.
void labelled_text_row(const char* label, const char* id, std::string& text, float width) {
    // Lasts until the function returns, so it covers the label's alignment as well as the field.
    FieldHeight height(24);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine();
    form_field(id, text, width);
}

// Both the Close button of the empty view and Cancel set closed; the caller treats them alike.
struct SaveAsRequests {
    bool save = false;
    bool closed = false;
};

SaveAsRequests save_as_body(AppState& app) {
    SaveAsRequests r;
    body_text("Save the current connection as a reusable profile:");
    space(8);
    // Without an active tab the function returns before the name field and the Enter check, so
    // save cannot be requested and Close is the only button.
    if (!app.active()) {
        body_text("There is no active session.");
        if (ImGui::Button("Close")) r.closed = true;
        return r;
    }
    labelled_text_row("Session name:", "##save-as-name", app.save_as_name, 260);
    if (!app.save_as_error.empty()) {
        space(4);
        error_text(app.save_as_error);
    }
    space(8);
    if (ImGui::Button("Save")) r.save = true;
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) r.closed = true;
    // Enter saves unless a button was already pressed, so Cancel is not overridden.
    if (!r.save && !r.closed && enter_pressed()) r.save = true;
    return r;
}

// None means that no search was asked for in this frame, which is the usual case.
enum class FindDirection : std::uint8_t { None, Forward, Backward };

struct FindRequests {
    FindDirection direction = FindDirection::None;
    bool closed = false;
};

FindRequests find_body(AppState& app) {
    FindRequests r;
    body_text("Find text in the active terminal and its scrollback:");
    space(5);
    {
        FieldHeight height(26);
        // Focus stays in the text field, so Enter can be pressed again and again to step through
        // the matches.
        keep_keyboard_focus_here();
        form_field("##find-text", app.find_text, 400);
    }
    // Read before the buttons, which may overwrite it: Shift+Enter gives Backward, but a click on
    // Find Next in the same frame makes it Forward.
    if (enter_pressed()) r.direction = ImGui::GetIO().KeyShift ? FindDirection::Backward : FindDirection::Forward;
    space(8);
    if (ImGui::Button("Find Next")) r.direction = FindDirection::Forward;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("F3");
    ImGui::SameLine();
    if (ImGui::Button("Find Previous")) r.direction = FindDirection::Backward;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Shift+F3");
    ImGui::SameLine();
    if (ImGui::Button("Close")) r.closed = true;
    // The result is asked for anew in each frame. A search requested above runs only after the
    // window is drawn, so its message appears in the next frame.
    switch (find_result(app)) {
        case FindResult::None: break;
        case FindResult::Selected:
            space(8);
            success_text("Match selected in the terminal.");
            break;
        case FindResult::NotFound:
            space(8);
            weak_text("No matching text was found in the terminal history.");
            break;
        case FindResult::Gone:
            space(8);
            weak_text("The text found has since been erased or written over.");
            break;
    }
    return r;
}

}  // namespace

void show_save_session_as(AppState& app, DialogFrame& frame) {
    SaveAsRequests r;
    if (frame.begin()) r = save_as_body(app);
    frame.end();
    // Closing wins over saving when both come in one frame.
    if (r.closed || frame.close_clicked()) {
        app.open_dialog.reset();
        return;
    }
    if (r.save) save_session_as(app);
}

void show_find(AppState& app, DialogFrame& frame) {
    FindRequests r;
    if (frame.begin()) r = find_body(app);
    frame.end();
    // The search runs before the close check, so a frame that asks for both still searches first.
    // Closing goes through close_find_window, whereas Save Session As resets the open dialog
    // directly.
    if (r.direction != FindDirection::None) find_in_tab(app, r.direction == FindDirection::Forward);
    if (r.closed || frame.close_clicked()) close_find_window(app);
}

}  // namespace kv
