// The form widgets the Session Options pages are built from, so that every
// page looks the same: a section heading, the notice of a page that does not
// apply to the session's protocol, two-column grids of labelled rows, text
// fields with grey hints, number fields kept within their range, check
// boxes, choice boxes, a file field with a Browse… button, hint lines,
// arrow buttons for list rows, and the flags the pages leave in the
// toolkit's per-widget memory.
//
// Each widget edits one field of the profile, given with KV_FIELD so that
// the field's saved key goes with it. What the widgets draw can be kept as
// records (keep_form_records): the window as data, for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "config/enums.hpp"
#include "config/session_profile.hpp"
#include "ui/choice_rows.hpp"
#include "ui/session_options/pages.hpp"

namespace kv {

// A field of the edited profile and its saved key.
template <class T>
struct Bound {
    T& value;
    const char* key;
};
template <class T>
Bound<T> bound(T& value, const char* key) {
    return {value, key};
}
#define KV_FIELD(profile, name) ::kv::bound((profile).name, #name)

// One widget as it was drawn.
struct FormRecord {
    // "heading", "notice", "note", "error", "label", "text", "area", "number",
    // "check", "radio", "choice", "file", "folder", "save-file", "button"
    std::string widget;
    std::string label;
    std::string hint;
    std::string key;  // the SessionProfile field it edits; empty: none
    bool enabled = true;
    ImGuiID id = 0;      // the widget's id in its window
    ImGuiID window = 0;  // that window's id
};
// Keeps a record of every widget drawn from now on in `records` (none:
// stops). Records are only appended; the caller clears them.
void keep_form_records(std::vector<FormRecord>* records);

// The page's title as a heading, its description in weak text, 12 points of space.
void section_header(std::string_view title, std::string_view description);
// Whether the page applies to the session's protocol; when it does not, a
// line in the warning colour says so (the page's fields still follow).
bool protocol_notice(const SessionProfile& profile, std::size_t page);
// An explanatory line: 12-point text in the weak text colour, wrapped.
void hint_line(std::string_view text);
// One line of 12-point text in the error colour.
void error_note(std::string_view text);
// A plain label.
void form_text(std::string_view text);
void form_space(float points_high);

// A two-column grid: labels left, widgets right, 14 points between the
// columns and `row_gap` between rows. Rows are added with grid_row.
class FormGrid {
public:
    FormGrid(const char* id, float row_gap);
    ~FormGrid();
    FormGrid(const FormGrid&) = delete;
    FormGrid& operator=(const FormGrid&) = delete;
    // Starts a row: the label in the first column; the widget that follows
    // goes into the second.
    void row(const char* label);

private:
    bool open_ = false;
};

// Widgets are drawn greyed and inert while it lives with `disabled` set.
class DisabledScope {
public:
    explicit DisabledScope(bool disabled) { ImGui::BeginDisabled(disabled); }
    ~DisabledScope() { ImGui::EndDisabled(); }
    DisabledScope(const DisabledScope&) = delete;
    DisabledScope& operator=(const DisabledScope&) = delete;
};

// A one-line text field `width` by `height` points with a grey hint while
// it is empty. True when edited.
bool text_input(Bound<std::string> field, float width, const char* hint = nullptr, float height = 25);
// A grid row: the label and a text field 24 points high.
void hinted_text_field(FormGrid& grid, const char* label, Bound<std::string> field, float width, const char* hint);
// The label, then a text field of four rows, 440 points wide, with a grey
// hint while empty, then 6 points of space. With `tab_input` the Tab key
// types a tab (for texts whose lines are tab-separated).
void hinted_text_area(const char* label, Bound<std::string> field, const char* hint, int rows = 4, float width = 440,
                      bool tab_input = false);

// A whole-number field; a typed value outside [min, max] becomes the nearest
// bound, letters are not taken.
bool number_input(Bound<std::uint16_t> field, std::int64_t min, std::int64_t max, float width = 110);
bool number_input(Bound<std::uint32_t> field, std::int64_t min, std::int64_t max, float width = 110);
bool number_input(Bound<std::uint64_t> field, std::int64_t min, std::int64_t max, float width = 110);
// A slider from `min` to `max` in whole steps, the value shown by the format
// ("%.0f px"). True when moved.
bool slider(Bound<float> field, float min, float max, const char* format, float width = 220);

bool check_box(const char* label, Bound<bool> field, bool enabled = true, const char* tooltip = nullptr);
// A radio button that sets the flag to `value`.
bool radio_button(const char* label, Bound<bool> field, bool value);

// A choice box of an enumeration: its label of the current value, its
// variants' rows when open.
template <LabelledEnum E>
bool enum_choice(const char* gui_id, Bound<E> field, float width);
// A choice box of numbers with labels; shows nothing for a value not listed.
bool number_choice(const char* gui_id, Bound<std::uint8_t> field,
                   std::span<const std::pair<std::uint8_t, const char*>> options, float width);
bool number_choice(const char* gui_id, Bound<std::uint16_t> field,
                   std::span<const std::pair<std::uint16_t, const char*>> options, float width);
// The choice box with text values: (value, label) pairs; shows the label of
// the first option whose value is the text (nothing when none is), and a
// picked option's value becomes the text.
bool choice_combo(const char* gui_id, Bound<std::string> field,
                  std::span<const std::pair<std::string, std::string>> options, float width);
// The rows of detected serial ports (one per name, the name is the value),
// or the line "No serial ports found". True when one was picked.
bool detected_port_list(std::string& current, std::span<const std::string> ports);

// What a file field's Browse… button opens.
enum class FileFieldKind : std::uint8_t { Open, Folder, SaveLog };
// The label, a text field 260 by 24 points and "Browse…", in one row; the
// button asks the window (through the context) for the dialog.
void file_field(const char* label, Bound<std::string> field, FileFieldKind kind, PageContext& context);

// List rows: move up, move down and remove, for row `index` of `count`.
enum class RowOperation : std::uint8_t { Up, Down, Remove };
struct RowAction {
    std::size_t index = 0;
    RowOperation operation = RowOperation::Up;
    bool operator==(const RowAction&) const = default;
};
bool arrow_button(RowOperation kind, const char* hover, bool enabled);
void row_buttons(std::size_t index, std::size_t count, std::optional<RowAction>& action);

// The toolkit's collapsible header, open when first shown.
bool collapsible_section(const char* title);

// Flags in the toolkit's per-widget memory (false when absent).
bool read_ui_flag(const char* id);
void store_ui_flag(const char* id, bool value);

// ---- implementation of the template ------------------------------------

namespace form_detail {
// Keeps a record of the widget (id 0: the last item drawn) when records are kept.
void record(const char* widget, std::string_view label, const char* hint, const char* key, ImGuiID id = 0);
float width_in_pixels(float points_wide);
}  // namespace form_detail

template <LabelledEnum E>
bool enum_choice(const char* gui_id, Bound<E> field, float width) {
    const std::string shown(enum_label(field.value));
    form_detail::record("choice", shown, nullptr, field.key, ImGui::GetID(gui_id));
    bool changed = false;
    ImGui::SetNextItemWidth(form_detail::width_in_pixels(width));
    if (ImGui::BeginCombo(gui_id, shown.c_str(), ImGuiComboFlags_HeightLarge)) {
        const auto options = enum_options<E>();
        changed = choice_rows<E>(field.value, std::span<const EnumOption<E>>(options));
        ImGui::EndCombo();
    }
    return changed;
}

}  // namespace kv
