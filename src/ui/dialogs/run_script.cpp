// Run Script: a Python or Lua script and its arguments for the active tab.
#include <imgui.h>

#include "app/run_script.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

constexpr float kLabelColumn = 80;

// What the user asked for while the window was drawn. It is carried out after the frame has ended,
// not in the middle of drawing.
struct RunScriptRequests {
    bool run = false;
    bool browse = false;
};

RunScriptRequests run_script_body(RunScriptDialog& form) {
    RunScriptRequests r;
    body_text("Run a Python (.py) or Lua (.lua) script in the active tab.");
    space(8);
    {
        FieldHeight height(24);
        form_label("Script:", kLabelColumn);
        form_field("##script-path", form.script_path, 340);
        ImGui::SameLine();
        if (ImGui::Button("Browse\xE2\x80\xA6")) r.browse = true;
        form_label("Arguments:", kLabelColumn);
        form_field("##script-args", form.script_args, 340, "optional; quote arguments with spaces");
    }
    if (!form.script_error.empty()) error_text(form.script_error);
    space(8);
    weak_note(
        "Scripts use the kelvaran module (scripts written for Fenwary Terminal's fenwary module, and SyncTERM-Lua "
        "scripts, also run). Output appears in the Activity pane.");
    ImGui::Separator();
    // The width reserved must match the button's own 80 points, or Run no longer ends at the right
    // edge.
    align_right(points(80));
    if (ImGui::Button("Run", ImVec2(points(80), points(28)))) r.run = true;
    // Enter counts as Run only when no button was pressed, so a frame that asks for Browse does
    // not start the script as well.
    if (!r.run && !r.browse && enter_pressed()) r.run = true;
    return r;
}

}  // namespace

void show_run_script(AppState& app, DialogFrame& frame) {
    RunScriptRequests r;
    if (frame.begin()) r = run_script_body(app.run_script);
    frame.end();
    // Closing returns before the requests are looked at, so a Run or Browse from the same frame is
    // dropped.
    if (frame.close_clicked()) {
        app.open_dialog.reset();
        return;
    }
    if (r.browse) browse_for_script(app);
    if (r.run) run_script_from_dialog(app);
}

}  // namespace kv
