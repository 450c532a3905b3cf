// The Session Options window: the page list on the left, the page on the
// right, the error line and the buttons below. The buttons only report an
// action; apply_session_options carries it out after the window is drawn.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/connect.hpp"
#include "app/terminal_fonts.hpp"
#include "core/text.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "terminal/remote_desktop_link.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"
#include "ui/session_options/form_widgets.hpp"
#include "ui/widgets.hpp"

namespace kv {

namespace {

// Sizes in points, scaled by points() where they are used. The two heights are upper limits, and a
// small window gets less.
constexpr float kNavWidth = 178, kPageWidth = 540, kPageHeight = 470, kNavListHeight = 420;

// Built anew in each frame by show_session_options, so the pages see the current settings. Only
// the names of the credentials are copied, plus the id and name of each button bar.
PageContext page_context(AppState& app) {
    PageContext context;
    for (const Credential& credential : app.settings.credentials) context.credential_names.push_back(credential.name);
    for (const ButtonBar& bar : app.settings.button_bars) context.button_bars.emplace_back(bar.id, bar.name);
    context.serial_ports = cached_serial_ports(app);
    // Any mode other than Profile counts as shared, so the default session hides the same rows as
    // a group of sessions.
    context.shared = options_mode(app.session_options) != OptionsMode::Profile;
    context.openable = {bool(remote_desktop_services().open), bool(app.env.services.open_file_browser)};
    // The tabs' own table comes first and the shared default is the fallback. The context holds a
    // plain pointer and does not keep the table alive.
    context.transports =
        app.env.tabs.transports ? app.env.tabs.transports.get() : shared_default_transport_table().get();
    // The key-pair window opens (in the next frame) for the session edited here.
    context.key_generation = bool(app.env.services.keygen_window_open);
    // The Appearance page lists the installed fonts and previews the text
    // with the terminal's own font.
    if (app.session_options.page == 10) {
        // The 10 tested above is Appearance's place in kOptionsPages, counted from zero. If the
        // pages are reordered, it has to change too, or the page loses its fonts.
        context.font_families = &installed_font_families(app);
        // The function refers to app and does not copy it, which is fine for a context that lives
        // for one frame. Without the service it stays empty, so the page has to test it before
        // calling.
        if (app.env.services.terminal_font)
            context.terminal_font = [&app](const SessionProfile& profile, float size) {
                return app.env.services.terminal_font(app, profile, size);
            };
    }
    return context;
}

// One row of the page list; pages not in this version are greyed and
// cannot be chosen.
void page_list_row(SessionOptionsDialog& dialog, std::size_t index) {
    // The look and the drawing function are found by the same index, so the two tables must keep
    // the same order.
    const OptionsPageLook& look = kOptionsPageLooks[index];
    const bool available = kOptionsPages[index].draw != nullptr;
    // Read before the button, so a clicked row gets its highlight in the next frame, although
    // options_page_area already draws the new page in this one.
    const bool current = dialog.page == index;
    const float indent = look.indented ? kOptionsPageIndent : 0;
    // The indent is taken off here and added again in the size below, so indented and plain rows
    // have the same clickable width.
    const float inner = kOptionsPageRowWidth - indent;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float height = points(5) + ImGui::GetFrameHeight() + points(5);
    const ImVec2 size(points(8 + indent + inner + 8), height);
    ImGui::PushID(static_cast<int>(index));
    DisabledScope disabled(!available);
    const std::string id = "##page-" + std::string(look.label);
    // One invisible button covers the whole row and takes the click. The highlight and then the
    // icon and label are painted over it, in that order, so the text stays on top.
    if (ImGui::InvisibleButton(id.c_str(), size) && available) dialog.page = index;
    form_detail::record("button", look.label, nullptr, nullptr);
    if (current)
        ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + size.x, start.y + size.y),
                                                  to_imgui_colour(current_palette().accent_fill), points(4));
    // The position below the button is saved and restored around the label, so drawing the label
    // does not shift the next row.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(start.x + points(8 + indent), start.y + points(5)));
    options_page_row(look.indented, look.icon, current, look.label);
    ImGui::SetCursorScreenPos(after);
    ImGui::PopID();
}

void options_nav(SessionOptionsDialog& dialog, float height) {
    // The outer column does not scroll. Only the inner list does, so the heading and the mode line
    // stay in view.
    ImGui::BeginChild("options-nav-column", ImVec2(points(kNavWidth), height), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    space(4);
    bar_text("SESSION SETTINGS", 11, BarColour::Dimmed, TextStyle::Heading);
    space(6);
    // Room below the list for the space, the mode line and their spacing.
    const float mode_line = ImGui::GetTextLineHeightWithSpacing() + points(8) + ImGui::GetStyle().ItemSpacing.y * 3;
    // The list gets what the mode line leaves, up to 420 points and at least 40. With one pixel
    // per point, 300 left and 30 for the mode line give 270; with 60 left, the 30 that remain are
    // raised to 40.
    const float list = std::min(points(kNavListHeight), ImGui::GetContentRegionAvail().y - mode_line);
    ImGui::BeginChild("options-nav", ImVec2(0, std::max(list, points(40))));
    // Changes only the vertical gap between the rows. It is popped before the child ends, so the
    // mode line keeps the normal spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, points(1)));
    for (std::size_t index = 0; index < kOptionsPageCount; ++index) page_list_row(dialog, index);
    ImGui::PopStyleVar();
    ImGui::EndChild();
    space(8);
    bar_text(options_mode_line(dialog), 11, BarColour::Dimmed);
    ImGui::EndChild();
}

void options_page_area(SessionOptionsDialog& dialog, PageContext& context, float height) {
    // A page number past the end falls back to the last page instead of reading outside the table;
    // with 18 pages, 20 becomes 17.
    const std::size_t page = std::min(dialog.page, kOptionsPageCount - 1);
    // Each page keeps its own scroll position.
    const std::string id = "options-page" + std::to_string(page);
    ImGui::BeginChild(id.c_str(), ImVec2(points(kPageWidth), height));
    if (PageFunction draw = kOptionsPages[page].draw)
        draw(dialog.profile, context);
    else
        hint_line("This page is not part of this version.");
    // ImGui needs EndChild after every BeginChild, whatever BeginChild returned, so there is no
    // early way out above.
    ImGui::EndChild();
}

OptionsAction options_bottom_bar(const AppState& app, const SessionOptionsDialog& dialog) {
    OptionsAction action = OptionsAction::None;
    const bool profile_mode = options_mode(dialog) == OptionsMode::Profile;
    FieldHeight tall(28);
    if (profile_mode) {
        // Delete needs a session that has been saved and is still in the settings. The id is
        // tested before it is read, so a new session simply gets a greyed button.
        const bool saved = dialog.saved_id && session_by_id(app.settings, *dialog.saved_id);
        // The scope ends with this block, so the greying does not reach Cancel, Connect and OK.
        DisabledScope disabled(!saved);
        if (ImGui::Button("Delete\xE2\x80\xA6")) action = OptionsAction::Delete;
        ImGui::SameLine();
    }
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float ok = points(76), connect = points(86), cancel = button_width("Cancel");
    // The sum must match the buttons and gaps drawn below, or the row misses the right edge. With
    // one pixel per point, a gap of 8 and a Cancel of 60, it is 60+8+86+8+76 = 238 with Connect
    // and 60+8+76 = 144 without.
    const float total = cancel + spacing + (profile_mode ? connect + spacing : 0) + ok;
    align_right(total);
    if (ImGui::Button("Cancel")) action = OptionsAction::Cancel;
    ImGui::SameLine();
    if (profile_mode) {
        if (ImGui::Button("Connect", ImVec2(connect, points(28)))) action = OptionsAction::Connect;
        ImGui::SameLine();
    }
    if (ImGui::Button("OK", ImVec2(ok, points(28)))) action = OptionsAction::Ok;
    return action;
}

OptionsAction options_contents(const AppState& app, SessionOptionsDialog& dialog, PageContext& context) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // Below the pages: the error line, the separator and the buttons.
    float below = points(6) + points(4) + points(28) + style.ItemSpacing.y * 4;
    // Room for the error line is taken only while there is an error, so the pages become a little
    // shorter when one appears.
    if (!dialog.error.empty()) below += ImGui::GetTextLineHeightWithSpacing();
    // Between 120 and 470 points. Both columns get this same height, so they end on one line.
    const float height = std::max(points(120), std::min(points(kPageHeight), ImGui::GetContentRegionAvail().y - below));
    options_nav(dialog, height);
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    options_page_area(dialog, context, height);
    if (!dialog.error.empty()) error_text(dialog.error);
    space(6);
    ImGui::Separator();
    space(4);
    return options_bottom_bar(app, dialog);
}

}  // namespace

void show_session_options(AppState& app, DialogFrame& frame) {
    SessionOptionsDialog& dialog = app.session_options;
    PageContext context = page_context(app);
    OptionsAction action = OptionsAction::None;
    const std::string title = session_options_title(dialog);
    // The contents are drawn only if the frame opened, but end is called either way. An unopened
    // frame leaves the action at None.
    if (frame.begin(title.c_str())) action = options_contents(app, dialog, context);
    frame.end();
    // A page can only leave a request in the context; the file dialog is opened here, once the
    // frame has ended.
    if (context.browse) {
        FileDialogRequest request;
        request.mode = context.browse->mode;
        request.file_name = context.browse->file_name;
        request.title = context.browse->title;
        // The purpose carries the key of the profile field, which tells where the chosen path
        // belongs when the answer comes later.
        open_file_dialog(app, std::move(request),
                         FileDialogPurpose{FileDialogPurpose::ProfileField{context.browse->key, dialog.opening}});
    }
    // Called even when no button was pressed, because the window's close button is reported
    // separately from the action.
    apply_session_options(app, action, frame.close_clicked());
}

}  // namespace kv
