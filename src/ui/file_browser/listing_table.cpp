/*
 * Draws one pane's folder listing as a scrolling table and reports what the user did to it in this
 * frame. Clicks and drags edit the caller's selection in place, while double clicks and drops are
 * only returned for the caller to act on. The highlight comes from a mask built before the rows,
 * so a changed selection shows in the next frame. A drag carries just the browser's id under a
 * type naming its side, and the opposite pane of the same browser accepts it.
 */
#include "ui/file_browser/listing_table.hpp"

#include <algorithm>
#include <cstring>

#include <imgui.h>

#include "files/browser_window.hpp"
#include "gui/font_atlas.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "gui/ui_glyphs.hpp"
#include "ui/file_browser/browser_widgets.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

// Which rows are selected, for the rows in view; built once a frame, and
// only when something is selected.
std::vector<char> selection_mask(const std::vector<std::size_t>& selection, std::size_t rows) {
    // An empty mask means nothing is selected, so callers test for that before indexing. Indices
    // past the end are skipped: with 3 rows, a selection of 1 and 7 gives 0, 1, 0.
    std::vector<char> mask;
    if (selection.empty()) return mask;
    mask.assign(rows, 0);
    for (std::size_t index : selection)
        if (index < rows) mask[index] = 1;
    return mask;
}

// Drag payloads: the id of the browser whose rows are dragged.
constexpr const char* kFromLocal = "kv-local-rows";
constexpr const char* kFromServer = "kv-server-rows";

// A cell's text is the server's or the folder's: it may need characters the
// interface fonts lack.
void cell_text(const std::string& text) {
    note_ui_text(text);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

}  // namespace

ListingClicks listing_table(const std::string& salt, const std::vector<RemoteEntry>& entries,
                            std::vector<std::size_t>& selection, float height, bool server,
                            std::uint64_t browser_id, bool accepts_drop) {
    ListingClicks clicks;
    // The salt keeps the fixed ids "scroll" and "grid" apart when several listings share a window.
    ImGui::PushID(salt.c_str());
    ImGui::BeginChild("scroll", ImVec2(0, std::max(height, points(40))), false);
    const int columns = server ? 4 : 3;
    // Pushed before BeginTable and popped after the if, so the pair stays balanced even when the
    // table is not drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(7), points(2)));
    if (ImGui::BeginTable("grid", columns, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("Size", ImGuiTableColumnFlags_WidthFixed, points(70));
        ImGui::TableSetupColumn("Modified", ImGuiTableColumnFlags_WidthFixed, points(112));
        if (server) ImGui::TableSetupColumn("Permissions", ImGuiTableColumnFlags_WidthFixed, points(84));

        // The heading row is filled by hand so that its cells can use the heading font. It takes
        // the first 3 names for a local listing and all 4 for a server one.
        ImGui::TableNextRow(ImGuiTableRowFlags_Headers);
        static constexpr const char* kHeadings[] = {"Name", "Size", "Modified", "Permissions"};
        for (int column = 0; column < columns; ++column) {
            ImGui::TableSetColumnIndex(column);
            heading_text(kHeadings[column], current_palette().text);
        }

        const std::vector<char> mask = selection_mask(selection, entries.size());
        const ImGuiIO& io = ImGui::GetIO();
        ImFont* mono = server ? text_font(TextStyle::Monospace) : nullptr;
        // Only rows in view are laid out, which keeps long folders cheap. The clipper relies on
        // rows of equal height.
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(entries.size()));
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const auto index = static_cast<std::size_t>(row);
                const RemoteEntry& entry = entries[index];
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                // Every row uses the label "##row", so the row number is what makes its id unique.
                ImGui::PushID(row);
                // The name is the server's text: drawn as text, never as a label.
                const ImVec2 at = ImGui::GetCursorScreenPos();
                const bool selected = !mask.empty() && mask[index] != 0;
                if (ImGui::Selectable("##row", selected,
                                      ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick)) {
                    // The first click of a pair has already gone through click_row; the second
                    // reports the row and leaves the selection alone.
                    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
                        clicks.double_clicked = index;
                    else
                        clicks.selection_changed = click_row(selection, index, io.KeyShift, io.KeyCtrl || io.KeySuper);
                }
                // Dragging a row takes the selection (or this row alone,
                // when it is not selected) to the other pane.
                if (ImGui::BeginDragDropSource()) {
                    // The mask still holds the selection from before this frame's clicks. Once the
                    // dragged row has been selected, the next frame's mask contains it, so this
                    // does not repeat while the drag goes on.
                    if (mask.empty() || mask[index] == 0) {
                        selection.assign(1, index);
                        clicks.selection_changed = true;
                    }
                    // ImGui copies the payload, so passing the address of a parameter is fine. The
                    // dragged rows themselves are found in the selection.
                    ImGui::SetDragDropPayload(server ? kFromServer : kFromLocal, &browser_id, sizeof browser_id);
                    const std::string what = selection.size() == 1 ? listing_name(entry)
                                                                   : std::to_string(selection.size()) + " items";
                    cell_text(what);
                    ImGui::EndDragDropSource();
                }
                // The selectable moved the cursor on, so it is put back to draw the name on top of
                // the highlight.
                ImGui::SetCursorScreenPos(at);
                cell_text(listing_name(entry));
                ImGui::TableSetColumnIndex(1);
                // Folders leave the size cell blank, as do entries without a time or permissions
                // in their columns.
                if (!entry.is_dir) cell_text(format_size(entry.size));
                ImGui::TableSetColumnIndex(2);
                if (entry.modified) cell_text(format_modified(*entry.modified));
                if (server) {
                    ImGui::TableSetColumnIndex(3);
                    if (entry.permissions) {
                        if (mono) ImGui::PushFont(mono);
                        cell_text(format_permissions(*entry.permissions, entry.is_dir));
                        if (mono) ImGui::PopFont();
                    }
                }
                ImGui::PopID();
            }
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    if (entries.empty()) text_in_colour("This folder is empty.", current_palette().text_weak);
    ImGui::EndChild();
    // The target is the item drawn last, here the whole scrolling child, so this must follow
    // EndChild directly.
    if (accepts_drop && ImGui::BeginDragDropTarget()) {
        // The types are crossed: a server listing takes local rows and a local one takes server
        // rows. The payload is returned only once the mouse button is released.
        if (const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(server ? kFromLocal : kFromServer)) {
            std::uint64_t from = 0;
            if (payload->DataSize == sizeof from) std::memcpy(&from, payload->Data, sizeof from);
            // Rows dragged from another browser's window have the right type but a different id: 2
            // dropped on browser 5 gives false.
            clicks.dropped_from_other_pane = from == browser_id;
        }
        ImGui::EndDragDropTarget();
    }
    ImGui::PopID();
    return clicks;
}

}  // namespace kv
