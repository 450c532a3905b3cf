/*
 * Shows the front entry of the script runtime's dialog queue and hands its answer back. The typed
 * text lives in the dialog itself, so it lasts from frame to frame, while the result is local to
 * one frame and stays empty until Enter or a button sets it. Dialogs behind the front one wait
 * their turn.
 */
#include "ui/script_dialog_window.hpp"

#include <imgui.h>

#include "gui/text_field.hpp"
#include "scripting/script_dialogs.hpp"
#include "scripting/script_runtime.hpp"
#include "ui/confirm_window.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

bool enter_pressed_this_frame() {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), true) ||
           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), true);
}

bool is_prompt(ScriptDialogKind kind) {
    return kind == ScriptDialogKind::Prompt || kind == ScriptDialogKind::PasswordPrompt;
}

}  // namespace

void script_dialog_contents(ScriptDialogKind kind, const std::string& message, std::string& answer,
                            std::optional<JsonValue>& result) {
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(message.c_str());
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, points(8)));
    if (is_prompt(kind)) {
        ImGui::SetNextItemWidth(points(390));
        // The field takes the keyboard whenever nothing else is in use.
        if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
        TextFieldOptions field;
        if (kind == ScriptDialogKind::PasswordPrompt) field.flags |= ImGuiInputTextFlags_Password;
        (void)text_field("##script-answer", answer, field);
        // Enter counts as pressing OK. A result set here makes the button loop below leave it
        // alone, so one frame gives one answer.
        if (enter_pressed_this_frame()) result = script_dialog_result(kind, "OK", answer);
        ImGui::Dummy(ImVec2(0, points(8)));
    }
    bool first = true;
    for (const std::string& button : script_dialog_buttons(kind)) {
        if (!first) ImGui::SameLine();
        first = false;
        if (ImGui::Button(button.c_str(), ImVec2(points(80), 0)) && !result)
            result = script_dialog_result(kind, button, answer);
    }
}

// Text after "##" is hidden in a toolkit title, so a space is put between the marks: "a##b"
// becomes "a# #b" and "###" becomes "# # #". The fixed "###" ending then gives the window the same
// id whatever the title.
std::string script_dialog_window_name(std::string title) {
    for (std::size_t at = title.find("##"); at != std::string::npos; at = title.find("##", at + 2))
        title.insert(at + 1, " ");
    return title + "###script-dialog";
}

void draw_script_dialog(AppState& app) {
    ScriptRuntime* runtime = script_runtime(app);
    if (!runtime || runtime->dialogs.empty()) return;
    ScriptDialog& dialog = runtime->dialogs.front();

    std::optional<JsonValue> result;
    const std::string name = script_dialog_window_name(dialog.title);
    if (begin_question_window(name.c_str()))
        script_dialog_contents(dialog.kind, dialog.message, dialog.answer, result);
    // End is called whether or not the window's contents were drawn, as the toolkit requires.
    ImGui::End();
    // Answering comes last, when the reference to the front dialog is no longer read.
    if (result) answer_front_script_dialog(app, *runtime, *result);
}

}  // namespace kv
