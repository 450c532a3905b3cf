/*
 * Draws the form controls in immediate mode: each call shows a profile field's present value,
 * writes an edit straight back through the Bound reference and returns whether something changed.
 * Nearly every widget then reports itself to form_detail::record, which appends to a caller's list
 * when one is set. Because record reads the toolkit's last item and current window, it has to run
 * right after the widget, or be given an id. Browse clicks and row buttons do not act themselves;
 * they leave a request for the caller to carry out.
 */
#include "ui/session_options/form_widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gui/font_atlas.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "gui/ui_glyphs.hpp"
#include "ui/dialogs/dialog_frame.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"

namespace kv {

namespace {

// Borrowed from the caller, not owned; null means nothing is recorded.
std::vector<FormRecord>* g_records = nullptr;

// Reads the flags in force at the moment of the call, so a widget must be recorded while its
// DisabledScope still lives.
bool item_enabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

// The text wrapped at the right edge of the area, at the size, in the colour.
void wrapped_text(std::string_view text, float size_points, Rgba colour, TextStyle style = TextStyle::Body) {
    ImFont* font = text_font(style);
    // The scale below is relative to the pushed font's own size: with a base of 14 pixels and 21
    // wanted, it is 1.5.
    const float base = font ? font->FontSize : ImGui::GetFontSize();
    if (font) ImGui::PushFont(font);
    ImGui::SetWindowFontScale(base > 0 ? points(size_points) / base : 1);
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(colour));
    ImGui::PushTextWrapPos(0);
    // The end pointer is needed because a string_view need not end in a zero; percent signs are
    // printed as they are.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    // Set back to 1, not to an earlier value, so a caller's own window scale does not survive this
    // call.
    ImGui::SetWindowFontScale(1);
    if (font) ImGui::PopFont();
}

// The toolkit's memory outside any window of the program (the storage of
// its implicit window, which every frame has).
ImGuiStorage* ui_memory() {
    // Null when no such window exists; read_ui_flag then answers false and store_ui_flag drops the
    // value.
    ImGuiWindow* window = ImGui::FindWindowByName("Debug##Default");
    return window ? &window->StateStorage : nullptr;
}

// The toolkit hides what follows "##", so the saved key serves as an invisible id. Two fields with
// the same key in one id scope would clash.
std::string field_id(const char* key) { return std::string("##") + key; }

// Draws the hint over an empty multi-line field, as the one-line fields do.
void area_hint(const char* hint, const std::string& text) {
    // Asks about the last item, so it must directly follow the field. The hint also goes away
    // while the field has the focus, even if still empty.
    if (!hint || !text.empty() || ImGui::IsItemActive()) return;
    const ImVec2 min = ImGui::GetItemRectMin(), padding = ImGui::GetStyle().FramePadding;
    const ImVec2 at(min.x + padding.x, min.y + padding.y);
    ImGui::GetWindowDrawList()->AddText(at, to_imgui_colour(current_palette().text_faint), hint);
}

// Edits a signed 64-bit copy so that clamping comes before narrowing: 70000 typed into a 16-bit
// field with max 65535 becomes 65535, where a bare cast would give 4464. Both bounds must
// therefore fit in T. A stored value outside the range stays until the user edits it.
template <class T>
bool number_input_of(Bound<T> field, std::int64_t min, std::int64_t max, float width) {
    std::int64_t value = field.value;
    ImGui::SetNextItemWidth(points(width));
    const std::string id = field_id(field.key);
    bool changed = false;
    if (ImGui::InputScalar(id.c_str(), ImGuiDataType_S64, &value, nullptr, nullptr, "%lld")) {
        value = std::clamp(value, min, max);
        // An entry that clamps back to the stored number is not reported as a change.
        if (static_cast<T>(value) != field.value) {
            field.value = static_cast<T>(value);
            changed = true;
        }
    }
    char range[64];
    std::snprintf(range, sizeof range, "%lld..%lld", static_cast<long long>(min), static_cast<long long>(max));
    form_detail::record("number", "", range, field.key);
    return changed;
}

}  // namespace

namespace form_detail {

// Does nothing unless a list is set. With id 0 it takes the last item drawn, so callers pass an
// explicit id where that item would be the wrong one. Null hints and keys are stored as empty
// strings.
void record(const char* widget, std::string_view label, const char* hint, const char* key, ImGuiID id) {
    if (!g_records) return;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    g_records->push_back(FormRecord{widget, std::string(label), hint ? hint : "", key ? key : "", item_enabled(),
                                    id != 0 ? id : ImGui::GetItemID(), window ? window->ID : 0});
}

// Lets the enum_choice template in the header scale its width the same way as the widgets here.
float width_in_pixels(float points_wide) { return points(points_wide); }

}  // namespace form_detail

// Keeps only the pointer: the vector must outlive the recording, and null has to be passed before
// it is destroyed.
void keep_form_records(std::vector<FormRecord>* records) { g_records = records; }

void section_header(std::string_view title, std::string_view description) {
    wrapped_text(title, 17, current_palette().text, TextStyle::Heading);
    form_detail::record("heading", title, nullptr, nullptr);
    wrapped_text(description, 13, current_palette().text_weak);
    space(12);
}

// The page index must be that of the page being drawn, since it selects the protocols compared
// with the profile's. The result may be ignored, as forwarding_page does, because the notice is
// already drawn.
bool protocol_notice(const SessionProfile& profile, std::size_t page) {
    const PageProtocols applies = page_protocols(page);
    const auto notice = protocol_notice_text(applies.protocols, applies.names, profile.protocol);
    if (!notice) return true;
    wrapped_text(*notice, 13, current_palette().warning);
    form_detail::record("notice", *notice, nullptr, nullptr);
    space(8);
    return false;
}

void hint_line(std::string_view text) {
    wrapped_text(text, 12, current_palette().text_weak);
    form_detail::record("note", text, nullptr, nullptr);
}

void error_note(std::string_view text) {
    wrapped_text(text, 12, current_palette().error);
    form_detail::record("error", text, nullptr, nullptr);
}

void form_text(std::string_view text) {
    // Lowers the text to the baseline of a framed widget, so a field placed on the same line is
    // level with its label.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    form_detail::record("label", text, nullptr, nullptr);
}

void form_space(float points_high) { space(points_high); }

FormGrid::FormGrid(const char* id, float row_gap) {
    // Padding applies on both sides of a cell, so the gap is halved: a row_gap of 9 gives 4.5
    // below one row and 4.5 above the next, and 7 plus 7 makes the 14 between columns. It must be
    // pushed before BeginTable, which reads it.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(7), points(row_gap / 2)));
    open_ = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX);
}

FormGrid::~FormGrid() {
    // The toolkit allows EndTable only after a BeginTable that returned true, while the style was
    // pushed in either case and must always be popped.
    if (open_) ImGui::EndTable();
    ImGui::PopStyleVar();
}

void FormGrid::row(const char* label) {
    if (!open_) return;
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    form_text(label);
    ImGui::TableSetColumnIndex(1);
}

bool text_input(Bound<std::string> field, float width, const char* hint, float height) {
    FieldHeight tall(height);
    TextFieldOptions options;
    options.hint = hint;
    // The height stays 0 here; the wanted one is handed to FieldHeight above.
    options.size = ImVec2(points(width), 0);
    const bool changed = text_field(field_id(field.key).c_str(), field.value, options);
    form_detail::record("text", "", hint, field.key);
    return changed;
}

void hinted_text_field(FormGrid& grid, const char* label, Bound<std::string> field, float width, const char* hint) {
    grid.row(label);
    text_input(field, width, hint, 24);
    // text_input records no label because it stands in the other column. This fills it in
    // afterwards and relies on text_input having appended its record last.
    if (g_records && !g_records->empty()) g_records->back().label = label;
}

void hinted_text_area(const char* label, Bound<std::string> field, const char* hint, int rows, float width,
                      bool tab_input) {
    form_text(label);
    // Line heights plus the padding above and below: 4 rows of 16 pixels with a padding of 3 make
    // 70.
    const float height = ImGui::GetTextLineHeight() * static_cast<float>(rows) + ImGui::GetStyle().FramePadding.y * 2;
    TextFieldOptions options;
    options.multiline = true;
    options.size = ImVec2(points(width), height);
    if (tab_input) options.flags |= ImGuiInputTextFlags_AllowTabInput;
    const std::string id = field_id(field.key);
    // The box is a child window named by this id; its item has no id of
    // its own while it is scrolled out of view.
    const ImGuiID item = ImGui::GetID(id.c_str());
    text_field(id.c_str(), field.value, options);
    area_hint(hint, field.value);
    form_detail::record("area", label, hint, field.key, item);
    space(6);
}

// The overloads keep number_input_of private to this file; a field of another integer type needs
// its own overload here.
bool number_input(Bound<std::uint16_t> field, std::int64_t min, std::int64_t max, float width) {
    return number_input_of(field, min, max, width);
}

bool number_input(Bound<std::uint32_t> field, std::int64_t min, std::int64_t max, float width) {
    return number_input_of(field, min, max, width);
}

bool number_input(Bound<std::uint64_t> field, std::int64_t min, std::int64_t max, float width) {
    return number_input_of(field, min, max, width);
}

// The slider moves a clamped copy, so merely drawing an out-of-range value does not alter the
// field.
bool slider(Bound<float> field, float min, float max, const char* format, float width) {
    ImGui::SetNextItemWidth(points(width));
    float value = std::clamp(field.value, min, max);
    const bool moved = ImGui::SliderFloat(field_id(field.key).c_str(), &value, min, max, format);
    char range[64];
    std::snprintf(range, sizeof range, "%g..%g", static_cast<double>(min), static_cast<double>(max));
    // Recorded before the early return, so an untouched slider is listed too.
    form_detail::record("slider", "", range, field.key);
    if (!moved) return false;
    // Rounding can leave the range, hence the second clamp: with a max of 10.5, 10.5 rounds to 11
    // and comes back to 10.5. A drag from 12 to 12.3 rounds to 12 again and counts as no change.
    value = std::clamp(std::round(value), min, max);
    const bool changed = value != field.value;
    field.value = value;
    return changed;
}

bool check_box(const char* label, Bound<bool> field, bool enabled, const char* tooltip) {
    DisabledScope disabled(!enabled);
    // After "###" only the key counts for the id, so the label can change without the box losing
    // its state.
    const std::string id = std::string(label) + "###" + field.key;
    const bool changed = ImGui::Checkbox(id.c_str(), &field.value);
    form_detail::record("check", label, nullptr, field.key);
    if (tooltip && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tooltip);
    return changed;
}

bool radio_button(const char* label, Bound<bool> field, bool value) {
    // Both buttons of a pair share one key; the suffix keeps their ids apart.
    const std::string id = std::string(label) + "###" + field.key + (value ? "-on" : "-off");
    const bool clicked = ImGui::RadioButton(id.c_str(), field.value == value);
    // A click on the button already chosen returns true as well, though the flag keeps its value.
    if (clicked) field.value = value;
    form_detail::record("radio", label, nullptr, field.key);
    return clicked;
}

namespace {

template <class T>
bool number_choice_of(const char* gui_id, Bound<T> field, std::span<const std::pair<T, const char*>> options,
                      float width) {
    const char* shown = "";
    // There is no break, so with duplicate values the last label is shown, unlike choice_combo,
    // which takes the first.
    for (const auto& [value, label] : options)
        if (value == field.value) shown = label;
    // Recorded before BeginCombo, because an open list makes its popup the current window; the id
    // is therefore worked out by hand.
    form_detail::record("choice", shown, nullptr, field.key, ImGui::GetID(gui_id));
    bool changed = false;
    ImGui::SetNextItemWidth(points(width));
    if (ImGui::BeginCombo(gui_id, shown)) {
        for (const auto& [value, label] : options)
            if (ImGui::Selectable(label, value == field.value) && value != field.value) {
                field.value = value;
                changed = true;
            }
        ImGui::EndCombo();
    }
    return changed;
}

}  // namespace

bool number_choice(const char* gui_id, Bound<std::uint8_t> field,
                   std::span<const std::pair<std::uint8_t, const char*>> options, float width) {
    return number_choice_of(gui_id, field, options, width);
}

bool number_choice(const char* gui_id, Bound<std::uint16_t> field,
                   std::span<const std::pair<std::uint16_t, const char*>> options, float width) {
    return number_choice_of(gui_id, field, options, width);
}

bool choice_combo(const char* gui_id, Bound<std::string> field,
                  std::span<const std::pair<std::string, std::string>> options, float width) {
    // Points into the options, and null keeps "not listed" apart from a listed value with an empty
    // label.
    const std::string* shown = nullptr;
    for (const auto& [value, label] : options)
        if (value == field.value) {
            shown = &label;
            break;
        }
    form_detail::record("choice", shown ? *shown : std::string(), nullptr, field.key, ImGui::GetID(gui_id));
    bool changed = false;
    ImGui::SetNextItemWidth(points(width));
    // The preview is drawn as text, never as a format; the choices may be
    // the user's names (credentials, font families).
    if (shown) note_ui_text(*shown);
    if (ImGui::BeginCombo(gui_id, shown ? shown->c_str() : "")) {
        for (std::size_t i = 0; i < options.size(); ++i) {
            // The rows all use the label "##option", so the index is what tells them apart.
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable("##option", options[i].first == field.value) && options[i].first != field.value) {
                field.value = options[i].first;
                changed = true;
            }
            // The label is drawn over the empty row as plain text; given to Selectable, a name
            // such as "a##b" would show only "a".
            ImGui::SameLine(0, 0);
            note_ui_text(options[i].second);
            ImGui::TextUnformatted(options[i].second.c_str());
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return changed;
}

bool detected_port_list(std::string& current, std::span<const std::string> ports) {
    if (ports.empty()) {
        ImGui::TextUnformatted("No serial ports found");
        return false;
    }
    return text_choice_rows(current, ports);
}

void file_field(const char* label, Bound<std::string> field, FileFieldKind kind, PageContext& context) {
    // The group makes label, field and button a single item for the caller's layout.
    ImGui::BeginGroup();
    form_text(label);
    ImGui::SameLine();
    text_input(field, 260, nullptr, 24);
    const char* widget = kind == FileFieldKind::Folder ? "folder" : kind == FileFieldKind::SaveLog ? "save-file" : "file";
    // Turns the text field's record into a file field's. It must happen before the button's record
    // is appended, or that one would be changed instead.
    if (g_records && !g_records->empty()) {
        g_records->back().widget = widget;
        g_records->back().label = label;
    }
    ImGui::SameLine();
    const std::string button = std::string("Browse\xE2\x80\xA6##") + field.key;
    if (ImGui::Button(button.c_str())) {
        // Open is the default mode, which the two other kinds replace below. The title is the
        // label without its colon: "Upload folder:" becomes "Upload folder".
        BrowseRequest request{field.key, FileDialogRequest::Mode::Open, {}, label};
        if (request.title.ends_with(':')) request.title.pop_back();
        if (kind == FileFieldKind::Folder) request.mode = FileDialogRequest::Mode::Folder;
        if (kind == FileFieldKind::SaveLog) {
            request.mode = FileDialogRequest::Mode::Save;
            request.file_name = "session.log";
        }
        context.browse = std::move(request);
    }
    form_detail::record("button", "Browse\xE2\x80\xA6", nullptr, field.key);
    ImGui::EndGroup();
}

bool arrow_button(RowOperation kind, const char* hover, bool enabled) {
    DisabledScope disabled(!enabled);
    ImGui::PushID(static_cast<int>(kind));
    // The button has no visible text; its sign is painted over it afterwards, centred on the
    // item's rectangle.
    const bool clicked = ImGui::Button("##arrow", ImVec2(points(24), points(22)));
    ImGui::PopID();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", hover);
    const ThemePalette p = current_palette();
    const ImU32 colour = to_imgui_colour(enabled ? p.text_secondary : p.text_faint);
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    const ImVec2 c((min.x + max.x) / 2, (min.y + max.y) / 2);
    // One point in pixels, so the shapes scale with the button. At 1 the up arrow is 11 wide and
    // 8.5 high, inside 24 by 22.
    const float s = points(1);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    switch (kind) {
        case RowOperation::Up:
            draw->AddTriangleFilled(ImVec2(c.x, c.y - 5 * s), ImVec2(c.x + 5.5F * s, c.y + 3.5F * s),
                                    ImVec2(c.x - 5.5F * s, c.y + 3.5F * s), colour);
            break;
        case RowOperation::Down:
            draw->AddTriangleFilled(ImVec2(c.x, c.y + 5 * s), ImVec2(c.x + 5.5F * s, c.y - 3.5F * s),
                                    ImVec2(c.x - 5.5F * s, c.y - 3.5F * s), colour);
            break;
        case RowOperation::Remove:
            draw->AddLine(ImVec2(c.x - 4.5F * s, c.y - 4.5F * s), ImVec2(c.x + 4.5F * s, c.y + 4.5F * s), colour, 1.6F * s);
            draw->AddLine(ImVec2(c.x - 4.5F * s, c.y + 4.5F * s), ImVec2(c.x + 4.5F * s, c.y - 4.5F * s), colour, 1.6F * s);
            break;
    }
    // With no text on the button, the tooltip serves as the label in the record.
    form_detail::record("button", hover, nullptr, nullptr);
    return clicked;
}

// Writes the action only on a click, so one variable can be passed for every row of a list and
// applied after the loop.
void row_buttons(std::size_t index, std::size_t count, std::optional<RowAction>& action) {
    ImGui::PushID(static_cast<int>(index));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(points(3), ImGui::GetStyle().ItemSpacing.y));
    if (arrow_button(RowOperation::Up, "Move up", index > 0)) action = RowAction{index, RowOperation::Up};
    ImGui::SameLine();
    // Written as index + 1 because count - 1 would wrap round for a count of 0. With 3 rows, index
    // 2 cannot move down.
    if (arrow_button(RowOperation::Down, "Move down", index + 1 < count)) action = RowAction{index, RowOperation::Down};
    ImGui::SameLine();
    if (arrow_button(RowOperation::Remove, "Remove", true)) action = RowAction{index, RowOperation::Remove};
    ImGui::PopStyleVar();
    ImGui::PopID();
}

bool collapsible_section(const char* title) { return ImGui::CollapsingHeader(title, ImGuiTreeNodeFlags_DefaultOpen); }

bool read_ui_flag(const char* id) {
    const ImGuiStorage* storage = ui_memory();
    // The hash has no window seed, so the same id text means the same flag wherever it is read or
    // stored.
    return storage && storage->GetBool(ImHashStr(id), false);
}

void store_ui_flag(const char* id, bool value) {
    if (ImGuiStorage* storage = ui_memory()) storage->SetBool(ImHashStr(id), value);
}

}  // namespace kv
