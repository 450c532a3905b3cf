// Key Mappings: keys that send a text or run an action, edited as a table of
// rows kept in the profile's keymap text. A row's key is set by pressing it:
// the key button captures the next key press with its modifiers.
#include <imgui_internal.h>

#include <array>
#include <utility>

#include "app/actions.hpp"
#include "config/editor_rows.hpp"
#include "config/key_mapping.hpp"
#include "gui/font_atlas.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "ui/dialogs/dialog_frame.hpp"
#include "ui/key_capture.hpp"
#include "ui/panel_layout.hpp"
#include "ui/session_options/row_tables.hpp"

namespace kv {

namespace {

// The text on a key button, drawn over it in its own style.
void key_button_text(std::string_view text, ImFont* font, Rgba colour) {
    // The rectangle is that of the last ImGui item, so this must be called after the button with
    // no other item submitted in between.
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    // A null font means the current one, so callers can pass on a font lookup that gave nothing.
    ImFont* use = font ? font : ImGui::GetFont();
    const float size = use->FontSize;
    const ImVec2 extent = use->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
    // Centres the text but keeps at least 6 points on the left. With one pixel per point and a
    // button 130 wide, a text of 60 starts at 35; a text of 140 would start at -5, so it starts at
    // 6 and is cut off on the right.
    const ImVec2 at(min.x + std::max(points(6), (max.x - min.x - extent.x) / 2), (min.y + max.y - extent.y) / 2);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Passing true intersects the button's rectangle with the current clip, so the text also stays
    // inside a scrolled parent.
    draw->PushClipRect(min, max, true);
    draw->AddText(use, size, at, to_imgui_colour(colour), text.data(), text.data() + text.size());
    draw->PopClipRect();
}

// The key button of a row: a click starts or stops its capture; while it
// captures, the next key press becomes its keys (Escape alone cancels).
void key_capture_cell(KeymapRow& row, std::size_t index, std::optional<std::size_t>& capture_row, bool& changed) {
    // An empty capture_row equals no index, so this is true only for the one row that is
    // capturing. The value is the state before this frame's click.
    bool capturing = capture_row == index;
    const ThemePalette palette = current_palette();
    // Hovered gets the same colour as pressed, so the button looks held down wherever the mouse
    // is. The pop of two colours below relies on the same flag and must come before the flag is
    // flipped.
    if (capturing) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    }
    // The label is only an ID. The visible text is drawn on top afterwards, which lets it have its
    // own font and colour. The ID is unique per row through the PushID in keymap_rows.
    const bool clicked = ImGui::Button("##key", ImVec2(points(130), std::max(points(22), ImGui::GetFrameHeight())));
    const ImGuiID button = ImGui::GetItemID();
    if (capturing) ImGui::PopStyleColor(2);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Click, then press the key combination; Escape cancels");
    // Null here means that the row has keys to show and is not capturing.
    const char* shown_state = capturing ? "Press a key\xE2\x80\xA6" : row.chord.empty() ? "Set key\xE2\x80\xA6" : nullptr;
    if (shown_state)
        key_button_text(shown_state, nullptr, capturing ? palette.text : palette.text_weak);
    else
        key_button_text(row.chord, text_font(TextStyle::Monospace), palette.text);
    form_detail::record("key", shown_state ? shown_state : row.chord, nullptr, "keymap", button);

    // A click on the capturing row stops the capture and leaves its keys alone. A click on another
    // row overwrites the stored index, so the capture moves there and two rows cannot capture at
    // once.
    if (clicked) {
        if (capturing) {
            capture_row.reset();
            release_keyboard_from_capture();
        } else {
            capture_row = index;
        }
        // Flipping the flag makes the click count in this same frame: a started capture goes
        // straight into the block below, and a stopped one skips it.
        capturing = !capturing;
    }
    if (capturing) {
        hold_keyboard_for_capture(button);
        if (const std::optional<PressedKey> pressed = take_pressed_key()) {
            const Modifiers& m = pressed->mods;
            // Only Escape without modifiers cancels. Ctrl+Escape, for example, is stored as the
            // row's keys.
            if (!(pressed->key == Key::Escape && !m.ctrl && !m.shift && !m.alt)) {
                row.chord = format_shortcut(pressed->key, m.ctrl, m.shift, m.alt);
                changed = true;
            }
            // The first key press ends the capture whether it was stored or was the cancelling
            // Escape.
            capture_row.reset();
            release_keyboard_from_capture();
            capturing = false;
        }
    }
    // A row that is waiting for its key is not marked as wrong; the note appears once the capture
    // ends without keys.
    if (row.chord.empty() && !capturing) error_note("Choose a key");
}

// The action's choice box: its known name lower-cased, or the name as typed
// marked unknown, or "Choose…".
void action_choice(KeymapRow& row, bool& changed) {
    // Names are compared in lower case, so an action stored as "SendLine" is shown and selected as
    // "sendline".
    const std::string lower = ascii_lower(row.action);
    const std::string shown = row.action.empty()        ? std::string("Choose\xE2\x80\xA6")
                              : is_key_action_name(lower) ? lower
                                                          : row.action + " (unknown)";
    const ImGuiID id = ImGui::GetID("##keymap-action");
    form_detail::record("choice", shown, nullptr, "keymap", id);
    ImGui::SetNextItemWidth(points(120));
    // The shown text comes from the settings: drawn as text, never as a format.
    if (ImGui::BeginCombo("##keymap-action", shown.c_str(), ImGuiComboFlags_HeightLarge)) {
        for (const auto& [name, label] : kNamedActions) {
            const std::string entry = std::string(name) + " \xE2\x80\x94 " + std::string(label);
            // Picking the entry already stored is no change. With "SEND" stored, the entry "send"
            // is marked as selected, yet picking it rewrites the action in lower case and does
            // count as a change.
            if (ImGui::Selectable(entry.c_str(), lower == name) && row.action != name) {
                row.action = name;
                changed = true;
            }
        }
        ImGui::EndCombo();
    }
}

// The rows' error line: what the key-mapping reader says of keys and action.
std::optional<std::string> mapping_problem(const KeymapRow& row) {
    // A row without keys has its own note in the key cell, so it gets no second message here.
    if (row.chord.empty()) return std::nullopt;
    // The row is put back together as a mapping line, keys and action parted by a tab, so the
    // reader itself judges it. An empty action goes in as "?" to keep the action part filled.
    const auto parsed = parse_key_mapping(row.chord + "\t" + (row.action.empty() ? std::string("?") : row.action));
    if (parsed) return std::nullopt;
    const std::string& text = parsed.error();
    // Keeps only what follows the last colon and space: "a: b: c" becomes "c". A message without
    // that mark is shown whole.
    const std::size_t cut = text.rfind(": ");
    return cut == std::string::npos ? text : text.substr(cut + 2);
}

void keymap_rows(std::vector<KeymapRow>& rows, std::optional<std::size_t>& capture_row, bool& changed,
                 std::optional<RowAction>& action) {
    RowTable table("keymap-grid");
    if (!table.open()) return;
    table.header({"Key", "Action", "Text to send", ""});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        KeymapRow& row = rows[i];
        // The widgets of different rows use the same labels, so the row number on the ID stack is
        // what tells them apart. The PopID at the end of the loop must match it.
        ImGui::PushID(static_cast<int>(i));
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        key_capture_cell(row, i, capture_row, changed);
        ImGui::TableSetColumnIndex(1);
        action_choice(row, changed);
        ImGui::TableSetColumnIndex(2);
        if (key_text_field(row.value, row.action)) changed = true;
        ImGui::TableSetColumnIndex(3);
        // The buttons only report what was asked. The vector must not change inside this loop,
        // since row refers to one of its elements; key_mappings_page applies the action
        // afterwards.
        row_buttons(i, rows.size(), action);
        // Checked after the cells are drawn, so the message fits this frame's edits. It takes a
        // table row of its own and starts in the Action column.
        if (const auto problem = mapping_problem(row)) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(1);
            error_note(*problem);
        }
        ImGui::PopID();
    }
}

}  // namespace

bool key_text_field(std::string& text, std::string_view action) {
    // Lower-casing lets "Send" count as "send". The scope greys the field until the function
    // returns, and the example text is left out while the field takes no input.
    const std::string lower = ascii_lower(action);
    const bool takes_text = lower == "send" || lower == "sendline";
    DisabledScope disabled(!takes_text);
    return cell_text("##value", text, 150, takes_text ? "ls -la\\r" : nullptr, "Text to send", "keymap");
}

void key_mappings_page(SessionProfile& profile, PageContext&) {
    section_header("Key Mappings", "Make keys send text or run an action.");
    // ImHashStr does not use the ID stack, so the key of the cached rows stays the same wherever
    // the page is drawn.
    const ImGuiID table_id = ImHashStr(kKeymapTableId);
    std::vector<KeymapRow> rows = cached_rows<KeymapRow>(table_id, profile.keymap, keymap_rows_of);
    // The slot counts from 1, and zero stands for no capture: slot 3 is row index 2. The end of
    // this function adds the 1 again when it stores the row.
    const int slot = key_capture_slot();
    std::optional<std::size_t> capture_row;
    if (slot > 0) capture_row = static_cast<std::size_t>(slot - 1);
    bool changed = false;
    std::optional<RowAction> action;
    if (!rows.empty())
        keymap_rows(rows, capture_row, changed, action);
    else
        hint_line("No key mappings yet.");
    // Runs after the table is drawn, when no reference into the vector is in use any more.
    if (apply_row_action(rows, action)) changed = true;
    form_space(4);
    if (ImGui::Button("Add mapping")) {
        rows.push_back(KeymapRow{});
        // The new row waits for its key at once.
        capture_row = rows.size() - 1;
        changed = true;
    }
    form_detail::record("button", "Add mapping", nullptr, "keymap");
    // A capture whose row went away ends.
    if (capture_row && *capture_row >= rows.size()) {
        capture_row.reset();
        release_keyboard_from_capture();
    }
    // The text is rewritten only after a change, so just looking at the page leaves the stored
    // keymap as it was.
    if (changed) profile.keymap = keymap_rows_text(rows);
    // Must follow the line above, so that the rows are kept together with the text they produced.
    // The rows are moved away here, so the code below uses only the index.
    keep_rows(table_id, profile.keymap, std::move(rows));
    if (capture_row)
        start_key_capture(static_cast<int>(*capture_row) + 1);
    else
        end_key_capture();
    form_space(6);
    hint_line("Click the key button, then press the key combination (Escape cancels). A mapping wins over "
              "Kelvaran's own function keys. Send and Send line values take the escapes \\r \\n \\t \\e \\xHH.");
}

}  // namespace kv
