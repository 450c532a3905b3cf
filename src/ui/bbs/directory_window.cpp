/*
 * Draws the BBS directory window and its dialogs (login, entry editor, lists, remove question) and
 * carries out what the user chose. show_bbs_directory runs once per frame: it polls downloads,
 * refreshes the view, draws the directory, acts on the result and then draws the dialogs that are
 * open. The drawing functions report button presses as answers and leave the acting to
 * show_bbs_directory, though they write typed text, the selection and list rows straight into the
 * state they are given. BbsDirectory holds that shared state, and its optional members decide
 * which dialogs appear.
 */
#include "ui/bbs/directory_window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <unordered_map>
#include <vector>

#include "bbs/editors.hpp"
#include "gui/font_atlas.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "scripting/bbsdir_ops.hpp"
#include "ui/bbs/login_fields.hpp"
#include "ui/confirm_window.hpp"
#include "ui/panel_layout.hpp"
#include "ui/placed_window.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr float kRowHeight = 20;    // points
constexpr float kHeaderHeight = 20;  // points
constexpr float kHeaderTextSize = 12.5F;
constexpr float kCellTextSize = 13;
constexpr float kGroupTextSize = 13;

// Falls back to ImGui's current font when text_font has none for the body style, so callers never
// get null from it.
ImFont* body_font() {
    ImFont* font = text_font(TextStyle::Body);
    return font ? font : ImGui::GetFont();
}

// The starts of the five columns and the end of the last one, for a row
// between `left` and `right`.
struct Columns {
    float start[5];
    float end;
};

// Six points are kept free on both sides and the rest is shared out by fractions that add up to 1.
// At one pixel per point, a row from 0 to 612 has 600 to share: the columns start at 6, 204, 396,
// 438 and 498, and the last ends at 606. The header and the rows both use this, which keeps them
// in line.
Columns columns_of(float left, float right) {
    const float c = std::max(0.0F, right - left - points(12));
    Columns cols{};
    cols.start[0] = left + points(6);
    cols.start[1] = cols.start[0] + 0.33F * c;
    cols.start[2] = cols.start[1] + 0.32F * c;
    cols.start[3] = cols.start[2] + 0.07F * c;
    cols.start[4] = cols.start[3] + 0.10F * c;
    cols.end = cols.start[4] + 0.18F * c;
    return cols;
}

// Text drawn left-aligned from x, centred on the row's middle, clipped
// before `clip_right`.
void cell_text(ImDrawList* dl, std::string_view text, float x, float top, float height, float clip_right,
               float size_points, Rgba colour) {
    // Nothing is drawn when the column has no room left, as happens in a very narrow window.
    if (text.empty() || clip_right <= x) return;
    ImFont* font = body_font();
    const float size = points(size_points);
    // Half of the spare height goes above the text: 13-point text in a 20-point row starts 3.5
    // points down.
    const float y = top + (height - size) / 2;
    const ImVec4 clip(x, top, clip_right, top + height);
    dl->AddText(font, size, ImVec2(x, y), to_imgui_colour(colour), text.data(), text.data() + text.size(), 0,
                &clip);
}

// A disabled button is still drawn, greyed out, but never reports a press. BeginDisabled and
// EndDisabled must stay paired whatever `enabled` is.
bool button_if(const char* label, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool pressed = ImGui::Button(label);
    ImGui::EndDisabled();
    return pressed && enabled;
}

// Matches the width ImGui::Button gives itself: the visible part of the label (without any "##"
// suffix) plus the frame padding on both sides. draw_buttons needs it before the buttons exist.
float button_width(const char* label) {
    return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
}

// Takes no space at all when there is no error, so the buttons below move down only while a
// message is shown.
void error_line(const std::string& error, const BbsColours& colours) {
    if (error.empty()) return;
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(colours.error));
    ImGui::PushTextWrapPos(0);
    const std::string shown = visible_text(error, true, 2000);
    ImGui::TextUnformatted(shown.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

void wrapped_text(std::string_view text) {
    // A wrap position of 0 means the right edge of the window's content, so the text follows the
    // window's width.
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
}

// ImGui identifies a window by the part from "###" on. The bare "###bbs-login" therefore finds the
// login window although its title contains the name of a BBS.
constexpr const char* kDirectoryWindow = "BBS Directory###bbs-directory";
constexpr const char* kListsWindow = "BBS lists###bbs-lists";
// The windows of the directory that stay above it while they are open (the
// remove question keeps itself in front).
constexpr const char* kWindowsAboveDirectory[] = {"###bbs-login", "###bbs-edit", kListsWindow};

// Both the raising of the windows and the flag that stops ImGui from raising the directory by
// itself depend on this test, so a new dialog of this kind belongs here and in
// kWindowsAboveDirectory.
bool windows_above_directory_open(const BbsDirectory& dir) {
    return dir.login.has_value() || dir.editor.has_value() || dir.lists_editor.has_value();
}

// A click on the directory brings it to the front, and its open windows in
// front of it again, in the order they had among themselves. (While they
// are open the toolkit leaves the directory where it is when it takes the
// focus, so no frame shows it over them.)
void raise_directory_with_its_windows(const BbsDirectory& dir) {
    if (!windows_above_directory_open(dir)) return;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* directory = ImGui::FindWindowByName(kDirectoryWindow);
    // Comparing root windows makes a click in the table, comment or status child count as a click
    // on the directory, while a click on a dialog lying over it does not.
    if (!directory || !g.HoveredWindow || g.HoveredWindow->RootWindow != directory) return;
    bool clicked = false;
    for (int button = 0; button < ImGuiMouseButton_COUNT; ++button) clicked |= ImGui::IsMouseClicked(button);
    if (!clicked) return;
    // The dialogs have not been drawn yet in this frame, so WasActive, which tells of the previous
    // frame, is what shows that they are on screen.
    std::vector<ImGuiWindow*> above;
    for (const char* name : kWindowsAboveDirectory)
        if (ImGuiWindow* w = ImGui::FindWindowByName(name); w && w->WasActive) above.push_back(w);
    // Sorted from back to front, because each window brought to the front lands above the ones
    // before it. With the lists at display index 4 and the editor at 6, the directory goes first,
    // then the lists, then the editor, which ends on top again.
    std::sort(above.begin(), above.end(), [](ImGuiWindow* a, ImGuiWindow* b) {
        return ImGui::FindWindowDisplayIndex(a) < ImGui::FindWindowDisplayIndex(b);
    });
    ImGui::BringWindowToDisplayFront(directory);
    for (ImGuiWindow* w : above) ImGui::BringWindowToDisplayFront(w);
}

// A fixed window placed as the dialogs are, with a close button.
bool begin_fixed_window(const std::string& name, float width_points, bool* open) {
    // The callers go on to ImGui::End() whatever this returns, as ImGui::Begin() requires.
    return begin_placed_window(name.c_str(), PlacedWindowLook{.width = width_points}, open);
}

// A grid of label and field rows with the given spacing between cells.
bool begin_grid(const char* id, int columns, float across, float down) {
    // ImGui puts the cell padding on both sides of a cell, so half the wanted gap is pushed: 10
    // points across become 5 in each of two neighbouring cells. The padding stays pushed while the
    // table is open and end_grid pops it; when the table is not shown it is popped here, so
    // end_grid may be called only after a true result.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(across) / 2, points(down) / 2));
    const bool shown = ImGui::BeginTable(id, columns, ImGuiTableFlags_SizingFixedFit);
    if (!shown) ImGui::PopStyleVar();
    return shown;
}

void end_grid() {
    ImGui::EndTable();
    ImGui::PopStyleVar();
}

// Moves to the next cell first, so a row must have been started with TableNextRow. The text is
// lowered by the frame padding to stand level with the field beside it.
void label_cell(const char* label) {
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
}

// The band spans the full width, but its columns are worked out without the scrollbar, because the
// rows in the child window below lose that width when it scrolls. The titles would otherwise drift
// away from their cells.
void draw_header_band(const BbsColours& colours, float width, float scrollbar) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float height = points(kHeaderHeight);
    dl->AddRectFilled(at, ImVec2(at.x + width, at.y + height), to_imgui_colour(colours.header_band));
    const Columns cols = columns_of(at.x, at.x + width - scrollbar);
    static constexpr const char* kTitles[] = {"Name", "Address", "Port", "Type", "Last connected"};
    for (int i = 0; i < 5; ++i) {
        const float clip = i < 4 ? cols.start[i + 1] - points(6) : cols.end;
        cell_text(dl, kTitles[i], cols.start[i], at.y, height, clip, kHeaderTextSize, colours.text);
    }
    // Drawing through the draw list does not move the cursor, so the band's space is reserved
    // here.
    ImGui::Dummy(ImVec2(width, height));
}

// The cells of the rows drawn so far, made once per rebuild of the rows:
// every change of an entry saves the directory, which rebuilds them.
const EntryRowCells& cells_of_row(const BbsDirectory& dir, std::size_t row, const Entry& entry) {
    struct Cache {
        std::uint64_t stamp = 0;
        std::size_t rows = 0;
        std::unordered_map<std::size_t, EntryRowCells> cells;
    };
    thread_local Cache cache;
    // The cells are keyed by row number, which means nothing once the rows are rebuilt, so a
    // changed stamp or row count empties the cache.
    if (cache.stamp != dir.view_stamp || cache.rows != dir.rows.size()) {
        cache.stamp = dir.view_stamp;
        cache.rows = dir.rows.size();
        cache.cells.clear();
    }
    // entry_row_cells runs only when the row was not cached yet. The returned reference outlives
    // later insertions, but not the clearing above.
    auto [at, made] = cache.cells.try_emplace(row);
    if (made) at->second = entry_row_cells(entry);
    return at->second;
}

// Draws only the rows in view: the clipper works out their range from the row count and the pitch.
void draw_rows(BbsDirectory& dir, const BbsColours& colours, bool screenshot, DirectoryWindowResult& result) {
    const float row_height = points(kRowHeight);
    // Must equal the distance the cursor really moves per row, item spacing included, or the
    // clipper would place the rows wrongly. With 20-pixel rows and a spacing of 4 the pitch is 24,
    // so scrolling by 240 skips ten rows. Group rows and entry rows therefore have the same
    // height.
    const float pitch = row_height + ImGui::GetStyle().ItemSpacing.y;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 group_fill = ImGui::GetColorU32(ImGuiCol_TableHeaderBg);
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(dir.rows.size()), pitch);
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float width = std::max(1.0F, ImGui::GetContentRegionAvail().x);
            const Columns cols = columns_of(at.x, at.x + width);
            if (const auto* group = std::get_if<GroupRow>(&dir.rows[static_cast<std::size_t>(i)])) {
                ImGui::Dummy(ImVec2(width, row_height));
                dl->AddRectFilled(at, ImVec2(at.x + width, at.y + row_height), group_fill);
                const std::string label = visible_text(group->label) + "  (" + std::to_string(group->count) + ")";
                cell_text(dl, label, at.x + points(6), at.y, row_height, at.x + width, kGroupTextSize, colours.accent);
                continue;
            }
            const std::string& id = std::get<EntryRow>(dir.rows[static_cast<std::size_t>(i)]).id;
            // All the buttons share the label "##row", so the row number is what makes their ids
            // distinct.
            ImGui::PushID(i);
            // Reports the press when the mouse button goes down, not when it is released, so the
            // selection follows at once.
            const bool pressed = ImGui::InvisibleButton(
                "##row", ImVec2(width, row_height),
                ImGuiButtonFlags_MouseButtonLeft | static_cast<ImGuiButtonFlags>(ImGuiButtonFlags_PressedOnClick));
            const bool hovered = ImGui::IsItemHovered();
            ImGui::PopID();
            // Looked up after the button has taken its space, so a row whose entry is gone keeps
            // its height and the rows below stay in place.
            const Entry* entry = find_bbs_entry_indexed(dir, id);
            if (entry == nullptr) continue;  // gone since the rows were built: left blank
            // The selection colour wins over the hover colour. For a screenshot, hover fill and
            // tooltip are left out, so the picture does not depend on where the mouse is.
            const bool is_selected = dir.selected && *dir.selected == id;
            if (is_selected)
                dl->AddRectFilled(at, ImVec2(at.x + width, at.y + row_height), to_imgui_colour(colours.selected_row));
            else if (hovered && !screenshot)
                dl->AddRectFilled(at, ImVec2(at.x + width, at.y + row_height), to_imgui_colour(colours.hovered_row));
            const EntryRowCells& cells = cells_of_row(dir, static_cast<std::size_t>(i), *entry);
            const std::string* texts[] = {&cells.name, &cells.address, &cells.port, &cells.type,
                                          &cells.last_connected};
            for (int c = 0; c < 5; ++c) {
                // Names are indented by 12 points more than their title, which sets them off from
                // the group labels. Each cell but the last ends 6 points before the next column.
                const float x = c == 0 ? cols.start[0] + points(12) : cols.start[c];
                const float clip = c < 4 ? cols.start[c + 1] - points(6) : cols.end;
                cell_text(dl, *texts[c], x, at.y, row_height, clip, kCellTextSize, colours.text);
            }
            if (hovered && !screenshot && !entry->description.empty()) {
                ImGui::BeginTooltip();
                ImGui::PushTextWrapPos(points(420));
                const std::string tip = visible_text(entry->description, true, 2000);
                ImGui::TextUnformatted(tip.c_str());
                ImGui::PopTextWrapPos();
                ImGui::EndTooltip();
            }
            if (pressed) dir.selected = id;
            // The id is only reported here; show_bbs_directory connects after the drawing is over,
            // so this loop never runs over rows that a connection attempt might change.
            if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
                dir.selected = id;
                result.connect = id;
            }
        }
    }
}

// Draws two groups of buttons in one line, one from the left edge and one against the right.
// `selected` may be null, and directory_buttons decides from it and the pending downloads what is
// enabled and how the buttons are labelled.
void draw_buttons(const BbsDirectory& dir, const Entry* selected, DirectoryWindowResult& result) {
    const DirectoryButtons b = directory_buttons(selected, dir.pending_downloads);
    // `same_line` is false for the first button of each group, whose position is already set;
    // SameLine would move it.
    auto act = [&](const char* label, bool enabled, DirectoryAction action, bool same_line = true) {
        if (same_line) ImGui::SameLine();
        if (button_if(label, enabled)) result.action = action;
    };
    act("Connect", b.connect_enabled, DirectoryAction::Connect, false);
    act("Save as session", b.connect_enabled, DirectoryAction::Save);
    act("Add\xE2\x80\xA6", true, DirectoryAction::Add);
    act(b.edit_label.c_str(), b.edit_enabled, DirectoryAction::Edit);
    act(b.remove_label.c_str(), b.remove_enabled, DirectoryAction::Remove);
    if (b.show_accept) act("Use new address", true, DirectoryAction::Accept);

    // From the right edge: Close, Lists…, Update lists.
    const ImGuiStyle& style = ImGui::GetStyle();
    const char* lists = "Lists\xE2\x80\xA6";
    // Three buttons and the two gaps between them. With widths of 90, 60 and 50 and a spacing of 8
    // that is 216, so in a window whose content ends at 900 the group starts at 684, provided the
    // left-hand buttons end before that.
    const float right_group = button_width(b.update_label.c_str()) + button_width(lists) + button_width("Close") +
                              style.ItemSpacing.x * 2;
    ImGui::SameLine();
    const float right_edge = ImGui::GetWindowContentRegionMax().x;
    const float at = right_edge - right_group;
    if (at >= ImGui::GetCursorPosX())
        ImGui::SetCursorPosX(at);
    else {
        ImGui::NewLine();  // too narrow: the right-hand buttons take the next line
        // Never starts left of the line's own beginning, even when the group is wider than the
        // window.
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), at));
    }
    act(b.update_label.c_str(), b.update_enabled, DirectoryAction::Update, false);
    act(lists, true, DirectoryAction::Lists);
    act("Close", true, DirectoryAction::Close);
}

}  // namespace

// `selected` may be null, which leaves the comment area empty. In `dir` only the search text, the
// dirty mark and the selected id are changed; everything else the user asks for comes back in the
// result.
DirectoryWindowResult draw_directory_window(BbsDirectory& dir, const Entry* selected, const BbsColours& colours,
                                            bool screenshot) {
    DirectoryWindowResult result;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float unit = points(1);
    // The viewport is measured in pixels, so it is divided by the pixels per point before the
    // limits apply. A work area 1280 pixels wide at 2 pixels per point gives 640 - 40 = 600
    // points; at 1 pixel per point, 1240 is cut to 920.
    const float width = std::clamp(viewport->WorkSize.x / unit - 40, 560.0F, 920.0F);
    const float height = std::clamp(viewport->WorkSize.y / unit - 60, 380.0F, 600.0F);
    // Position and size are only defaults for the first use, so the user's own placement is kept
    // afterwards. The constraints below hold in every frame.
    ImGui::SetNextWindowPos(viewport->GetWorkCenter(), ImGuiCond_FirstUseEver, ImVec2(0.5F, 0.5F));
    ImGui::SetNextWindowSize(ImVec2(points(width), points(height)), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(points(560), points(360)), ImVec2(FLT_MAX, FLT_MAX));
    bool open = true;
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse;
    if (windows_above_directory_open(dir)) flags |= ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin(kDirectoryWindow, &open, flags)) {
        // Search row.
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Search:");
        ImGui::SameLine();
        TextFieldOptions search;
        search.hint = "Name, address or description";
        search.size.x = points(360);
        // Editing the text only marks the view as dirty. show_bbs_directory refreshes it in the
        // next frame, so the rows do not change while this frame is being drawn.
        if (text_field("##bbs-search", dir.search, search)) dir.view_dirty = true;
        if (!dir.search.empty()) {
            ImGui::SameLine();
            if (ImGui::Button("Clear")) {
                dir.search.clear();
                dir.view_dirty = true;
            }
        }
        ImGui::Dummy(ImVec2(0, points(4)));

        const float left_height = ImGui::GetContentRegionAvail().y;
        // Leaves 172 points for the comment, status and buttons, but never shrinks below 160. At
        // one pixel per point, a remaining height of 500 gives a table of 328, and 300 gives 160
        // instead of 128.
        const float table_height = std::max(left_height - points(172), points(160));
        const float full_width = ImGui::GetContentRegionAvail().x;
        const float pitch = points(kRowHeight) + ImGui::GetStyle().ItemSpacing.y;
        // The band is drawn before the table exists, so whether a scrollbar will appear is worked
        // out beforehand: 20 rows at a pitch of 24 need 480, which is more than 328.
        const bool scrolls = static_cast<float>(dir.rows.size()) * pitch > table_height;
        draw_header_band(colours, full_width, scrolls ? ImGui::GetStyle().ScrollbarSize : 0);
        if (ImGui::BeginChild("bbs-table", ImVec2(0, table_height), false)) draw_rows(dir, colours, screenshot, result);
        // EndChild must follow BeginChild even when that returned false, and so it stands outside
        // the condition here and below.
        ImGui::EndChild();
        ImGui::Dummy(ImVec2(0, points(4)));

        if (ImGui::BeginChild("bbs-comment", ImVec2(0, points(42)), false)) {
            if (selected) {
                ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(colours.text));
                wrapped_text(entry_description_text(*selected));
                ImGui::PopStyleColor();
            }
        }
        ImGui::EndChild();
        if (ImGui::BeginChild("bbs-status", ImVec2(0, points(38)), false)) {
            const std::string status = visible_text(dir.status, true, 4000);
            wrapped_text(status);
        }
        ImGui::EndChild();
        ImGui::Dummy(ImVec2(0, points(4)));
        draw_buttons(dir, selected, result);
    }
    ImGui::End();
    result.closed = !open;
    return result;
}

// `dir.login` must be set. The fields are edited in place, and None means the user has not decided
// yet. If the entry has disappeared, the prompt stays usable with an empty name in its title.
LoginAnswer draw_login_prompt(BbsDirectory& dir, const BbsColours& colours) {
    LoginPrompt& prompt = *dir.login;
    const Entry* entry = find_bbs_entry_indexed(dir, prompt.entry_id);
    const std::string name = "Log in to " + (entry ? title_text(entry->name) : std::string()) + "###bbs-login";
    LoginAnswer answer = LoginAnswer::None;
    bool open = true;
    if (begin_fixed_window(name, 460, &open)) {
        wrapped_text(
            "This BBS is listed for SSH. SSH logs in with your user name on this BBS, so it only works if you "
            "already have an account there.\n\nTelnet shows the BBS's own login screen, where you can log in or "
            "sign up as a new user. Most BBSes listed for SSH also answer Telnet on port 23.");
        ImGui::Dummy(ImVec2(0, points(8)));
        if (begin_grid("bbs-login-grid", 2, 10, 6)) {
            draw_bbs_login_fields(prompt.port_text, prompt.user_text);
            end_grid();
        }
        error_line(prompt.error, colours);
        ImGui::Dummy(ImVec2(0, points(8)));
        if (ImGui::Button("Connect with Telnet")) answer = LoginAnswer::Telnet;
        ImGui::SameLine();
        if (ImGui::Button("Connect with SSH")) answer = LoginAnswer::Ssh;
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) answer = LoginAnswer::Cancel;
    }
    ImGui::End();
    // Checked last, so closing the window by its title bar counts as Cancel.
    if (!open) answer = LoginAnswer::Cancel;
    return answer;
}

// Edits the entry inside `editor` directly. The answer only tells which button was pressed, and
// the caller commits or discards the changes.
EditorAnswer draw_entry_editor(EntryEditor& editor, const BbsColours& colours) {
    EditorAnswer answer = EditorAnswer::None;
    bool open = true;
    if (begin_fixed_window(editor.title + "###bbs-edit", 460, &open)) {
        if (begin_grid("bbs-edit-grid", 2, 10, 6)) {
            auto field_row = [](const char* label, const char* id, std::string& text, float width) {
                ImGui::TableNextRow();
                label_cell(label);
                ImGui::TableNextColumn();
                TextFieldOptions options;
                options.size.x = points(width);
                (void)text_field(id, text, options);
            };
            field_row("Name", "##name", editor.entry.name, 300);

            ImGui::TableNextRow();
            label_cell("Connection type");
            ImGui::TableNextColumn();
            // Taken before the combo box can change the protocol, so that follow_protocol_port
            // gets the old value along with the new one. It is called in every frame, also when
            // the protocol stayed the same.
            const std::string before = editor.entry.protocol;
            const std::string preview = visible_text(editor.entry.protocol);
            if (ImGui::BeginCombo("##bbs-edit-protocol", preview.c_str())) {
                for (std::string_view protocol : kEditorProtocols) {
                    const std::string label(protocol);
                    if (ImGui::Selectable(label.c_str(), editor.entry.protocol == protocol))
                        editor.entry.protocol = label;
                }
                ImGui::EndCombo();
            }
            follow_protocol_port(editor, before);

            field_row("Address", "##address", editor.entry.host, 300);
            field_row("Port", "##port", editor.port_text, 80);
            field_row("User name", "##user", editor.entry.username, 220);

            ImGui::TableNextRow();
            label_cell("Description");
            ImGui::TableNextColumn();
            TextFieldOptions description;
            description.multiline = true;
            // Room for three lines of text: with 16-pixel lines and a vertical padding of 4, the
            // field is 3 * 16 + 2 * 4 = 56 pixels high.
            description.size = ImVec2(points(300), ImGui::GetTextLineHeight() * 3 +
                                                       ImGui::GetStyle().FramePadding.y * 2);
            (void)text_field("##description", editor.entry.description, description);
            end_grid();
        }
        error_line(editor.error, colours);
        if (ImGui::Button("OK")) answer = EditorAnswer::Ok;
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) answer = EditorAnswer::Cancel;
    }
    ImGui::End();
    if (!open) answer = EditorAnswer::Cancel;
    return answer;
}

// Adding, removing and restoring rows change `editor` at once; OK and Cancel are only reported to
// the caller.
EditorAnswer draw_lists_window(ListsEditor& editor, const BbsColours& colours) {
    EditorAnswer answer = EditorAnswer::None;
    bool open = true;
    if (begin_fixed_window(kListsWindow, 660, &open)) {
        wrapped_text("Lists in the SyncTERM format (.lst). They are downloaded only when you press Update lists.");
        ImGui::Dummy(ImVec2(0, points(6)));
        // The row to remove is remembered and erased after the loop, since erasing it inside would
        // shift the rows still to be drawn. With rows A, B and C and index 1, all three are drawn
        // this time and A and C remain for the next frame.
        std::optional<std::size_t> removed;
        if (begin_grid("bbs-lists-grid", 3, 8, 6)) {
            ImGui::TableNextRow();
            label_cell("Name");
            label_cell("Address (URL)");
            // An empty heading for the column of Remove buttons.
            ImGui::TableNextColumn();
            for (std::size_t i = 0; i < editor.rows.size(); ++i) {
                const std::string row_id = "row " + std::to_string(i + 1);
                // Each row repeats the same field and button labels, so the row's own id keeps
                // them apart.
                ImGui::PushID(row_id.c_str());
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                TextFieldOptions name;
                name.size.x = points(170);
                (void)text_field("##name", editor.rows[i].name, name);
                ImGui::TableNextColumn();
                TextFieldOptions url;
                url.size.x = points(360);
                (void)text_field("##url", editor.rows[i].url, url);
                ImGui::TableNextColumn();
                if (ImGui::Button("Remove")) removed = i;
                ImGui::PopID();
            }
            end_grid();
        }
        if (removed) editor.rows.erase(editor.rows.begin() + static_cast<std::ptrdiff_t>(*removed));
        if (ImGui::Button("Add")) add_list_row(editor);
        ImGui::SameLine();
        if (ImGui::Button("Restore the two standard lists")) restore_standard_lists(editor);
        error_line(editor.error, colours);
        ImGui::Dummy(ImVec2(0, points(6)));
        if (ImGui::Button("OK")) answer = EditorAnswer::Ok;
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) answer = EditorAnswer::Cancel;
    }
    ImGui::End();
    if (!open) answer = EditorAnswer::Cancel;
    return answer;
}

// `dir.pending_remove` must be set. No value means the question is still open, which is different
// from false, the answer for Cancel.
std::optional<bool> draw_remove_confirmation(const BbsDirectory& dir) {
    const Entry* entry = find_bbs_entry_indexed(dir, *dir.pending_remove);
    std::optional<bool> answer;
    if (begin_question_window("Remove BBS###bbs-remove")) {
        wrapped_text("Remove " + (entry ? visible_text(entry->name, false, 200) : std::string()) +
                     " from your BBS systems?");
        ImGui::Dummy(ImVec2(0, points(6)));
        if (ImGui::Button("Remove")) answer = true;
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) answer = false;
    }
    ImGui::End();
    // Escape counts as Cancel unless a button was pressed in the same frame. Key repeats are
    // ignored, so holding the key answers once.
    if (!answer && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) answer = false;
    return answer;
}

// The order matters: polling comes before the visibility test, so finished downloads are taken in
// even while the directory is hidden.
void show_bbs_directory(AppState& app, FrameWindow& window) {
    BbsDirectory& dir = app.bbs_directory;
    poll_list_downloads(dir);
    if (!dir.visible) return;
    // Without input no new frame might be drawn, so while downloads are running another one is
    // requested to poll them again.
    if (dir.pending_downloads != 0) window.request_repaint_after(200ms);
    if (dir.view_dirty) filtered_bbs_view(dir);

    // A copy of the entry, so the pointer passed to the drawing code does not point into the
    // directory's own storage.
    std::optional<Entry> selected;
    if (dir.selected)
        if (const Entry* found = find_bbs_entry_indexed(dir, *dir.selected)) selected = *found;
    const BbsColours colours = bbs_colours(current_theme());
    // Must run before the directory is drawn, while the mouse click and the windows of the
    // previous frame can still be matched.
    raise_directory_with_its_windows(dir);
    const DirectoryWindowResult result =
        draw_directory_window(dir, selected ? &*selected : nullptr, colours, app.screenshot.has_value());
    if (result.closed || result.action == DirectoryAction::Close) dir.visible = false;

    BbsOpenEnv env = bbs_script_env(app).open;
    if (result.connect) connect_directory_row(dir, env, *result.connect);
    // "Lists…" while the lists window is open brings it to the front as it is.
    if (result.action == DirectoryAction::Lists && dir.lists_editor) ImGui::SetWindowFocus(kListsWindow);
    carry_out_directory_action(dir, env, result.action);

    // The dialogs are looked at after the action, so one that it opens is drawn in this same
    // frame.
    if (dir.login) answer_login_prompt(dir, env, draw_login_prompt(dir, colours));
    if (dir.editor) {
        const EditorAnswer answer = draw_entry_editor(*dir.editor, colours);
        // Only Cancel discards the editor here. After OK that is left to commit_entry_editor; as
        // long as the editor stays set, its window is drawn again, together with any error text it
        // holds.
        if (answer == EditorAnswer::Ok)
            (void)commit_entry_editor(dir);
        else if (answer == EditorAnswer::Cancel)
            dir.editor.reset();
    }
    if (dir.lists_editor) {
        const EditorAnswer answer = draw_lists_window(*dir.lists_editor, colours);
        if (answer == EditorAnswer::Ok)
            (void)commit_lists_editor(dir);
        else if (answer == EditorAnswer::Cancel)
            dir.lists_editor.reset();
    }
    // The inner condition tests whether there is an answer, not what it is, so a Cancel (false) is
    // passed on as well.
    if (dir.pending_remove)
        if (const std::optional<bool> answer = draw_remove_confirmation(dir)) answer_remove_confirmation(dir, *answer);
}

}  // namespace kv
