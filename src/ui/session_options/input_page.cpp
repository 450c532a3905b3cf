// Input: how the session treats the keyboard, received data, the mouse and
// pasted text.
#include "gui/font_atlas.hpp"
#include "ui/session_options/form_widgets.hpp"

namespace kv {

namespace {

// Label and boxes share one line: SameLine comes before each box, because ImGui would otherwise
// start a new line for it.
void scroll_to_bottom_row(SessionProfile& profile) {
    form_text("Scroll to the bottom:");
    ImGui::SameLine();
    check_box("on a key press", KV_FIELD(profile, scroll_on_key));
    ImGui::SameLine();
    check_box("follow new output", KV_FIELD(profile, scroll_on_output));
}

void keyboard_rows(SessionProfile& profile) {
    check_box("Local echo", KV_FIELD(profile, local_echo));
    check_box("Backspace sends Delete (0x7F)", KV_FIELD(profile, backspace_delete));
    check_box("Delete sends Backspace (0x08)", KV_FIELD(profile, delete_backspace));
    // The three key boxes are edited separately. Ticking this one leaves the values of the two
    // above as they were, and nothing on the page greys them.
    check_box("BBS keys: Backspace sends 0x08, Delete sends 0x7F, PC keys for Home/End/PgUp/PgDn",
              KV_FIELD(profile, bbs_keys));
    check_box("Use Ctrl+C / Ctrl+V to copy and paste (Ctrl+C sends an interrupt when nothing is selected)",
              KV_FIELD(profile, copy_hotkeys));
    // The string literals are split after \x93 on purpose. A hex escape takes in every hex digit
    // that follows it, and F, 1 and 0 are hex digits, so "\x93F10" written in one piece would be
    // read as one oversized escape.
    check_box("Function keys go to the remote program", KV_FIELD(profile, fn_keys_remote), true,
              "F1\xE2\x80\x93" "F10 and F12 (also with Shift or Ctrl) are sent to the remote program instead of "
              "running Kelvaran commands. F11 stays full screen.");
    // Follows the box in the same frame.
    hint_line(profile.fn_keys_remote
                  ? "F1\xE2\x80\x93" "F10 and F12 are sent to the remote program; F11 is still full screen."
                  : "Kelvaran uses F1\xE2\x80\x93" "F9, F11 and F12 (see Help, Keyboard Shortcuts); F10 goes to the "
                    "remote program, and Alt+F1 \xE2\x80\xA6 Alt+F12 send the plain key.");
    scroll_to_bottom_row(profile);
}

void answerback_row(SessionProfile& profile) {
    form_text("ENQ answerback:");
    ImGui::SameLine();
    // Leaving the field blank is how the feature is switched off, so there is no separate box for
    // it.
    text_input(KV_FIELD(profile, answerback), 200, "blank = disabled");
}

void received_data_rows(SessionProfile& profile) {
    check_box("Translate incoming CR to CR/LF", KV_FIELD(profile, translate_cr));
    check_box("Strip the high bit (7-bit data)", KV_FIELD(profile, strip_high_bit));
    check_box("Ignore remote title requests", KV_FIELD(profile, ignore_title));
    check_box("Allow the remote system to write to the clipboard (OSC 52)", KV_FIELD(profile, allow_osc52));
    check_box("Ignore bracketed paste mode", KV_FIELD(profile, ignore_bracketed));
    answerback_row(profile);
}

void mouse_paste_row(SessionProfile& profile) {
    form_text("Paste with:");
    ImGui::SameLine();
    enum_choice("##mouse-paste", KV_FIELD(profile, mouse_paste), 140);
}

void word_delimiters_row(SessionProfile& profile) {
    form_text("Word delimiters:");
    ImGui::SameLine();
    // The label is drawn before the font changes, so only the field is monospaced. The font can be
    // null, so the push and the pop test the same pointer; a push without its pop would leave
    // ImGui's font stack unbalanced.
    ImFont* mono = text_font(TextStyle::Monospace);
    if (mono) ImGui::PushFont(mono);
    text_input(KV_FIELD(profile, word_delimiters), 260);
    if (mono) ImGui::PopFont();
}

void mouse_selection_rows(SessionProfile& profile) {
    check_box("Copy on selection", KV_FIELD(profile, copy_on_select));
    mouse_paste_row(profile);
    word_delimiters_row(profile);
}

void paste_grid_rows(SessionProfile& profile) {
    FormGrid grid("paste-grid", 9);
    grid.row("Line delay (ms):");
    // Both delays accept 0 to 10'000 ms, that is up to ten seconds.
    number_input(KV_FIELD(profile, line_delay_ms), 0, 10'000);
    grid.row("Character delay (ms):");
    number_input(KV_FIELD(profile, char_delay_ms), 0, 10'000);
    // This helper is given the grid and the label together, so no grid.row call goes before it.
    hinted_text_field(grid, "Wait for prompt:", KV_FIELD(profile, paste_prompt), 160, "e.g. $ or >");
    grid.row("Prompt wait (ms, 0 = no limit):");
    // The upper limit is 600'000 ms, or ten minutes. Zero is a valid entry and means waiting
    // without a limit.
    number_input(KV_FIELD(profile, paste_wait_ms), 0, 600'000);
}

}  // namespace

// The context has no name because nothing here uses it, but the parameter must stay for the
// function to fit PageFunction in the page table.
void input_page(SessionProfile& profile, PageContext&) {
    section_header("Input", "Keyboard, mouse, clipboard and paste behaviour.");
    // The rows of a section are drawn only when its call returns true, so the fields of a closed
    // section are left untouched in that frame.
    if (collapsible_section("Keyboard")) keyboard_rows(profile);
    if (collapsible_section("Received data")) received_data_rows(profile);
    if (collapsible_section("Mouse and selection")) mouse_selection_rows(profile);
    if (collapsible_section("Paste pacing")) paste_grid_rows(profile);
}

}  // namespace kv
