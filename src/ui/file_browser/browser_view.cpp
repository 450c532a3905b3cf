#include "ui/file_browser/browser_view.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>

#include "app/file_browsers.hpp"
#include "gui/font_atlas.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "gui/ui_glyphs.hpp"
#include "ui/file_browser/browser_widgets.hpp"
#include "ui/file_browser/drop_hint.hpp"
#include "ui/file_browser/listing_table.hpp"
#include "ui/panel_layout.hpp"
#include "ui/text_room.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr auto kBusyRepaint = 100ms;

Rgba error_colour() { return current_palette().error; }
Rgba text_colour() { return current_palette().text; }

// Continues the row when `width` more points of the toolkit's units fit,
// else goes on at the start of the next line.
void continue_row(float width) {
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
}

// A toolbar button; after the first of a row it goes on the same line when
// it fits, else the row wraps.
void press(FileBrowser& browser, const char* label, BrowserButton button, bool first = false) {
    if (!first) continue_row(ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2);
    if (button_if(label, button_enabled(browser, button))) press_button(browser, button);
}

// *1. The connecting view: the log, then the answer row or why it ended.*

void log_area(const std::string& log) {
    ImFont* mono = text_font(TextStyle::Monospace);
    if (mono) ImGui::PushFont(mono);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float wrap = ImGui::GetContentRegionAvail().x - style.WindowPadding.x * 2 - style.ScrollbarSize;
    // Broken after spaces and colons, so a certificate's fingerprint wraps
    // between its byte pairs; wrapped again only when the log, the width or
    // the font changed, as measuring every character each frame would cost
    // more than the rest of the window.
    struct Wrapped {
        std::string log;
        float width = -1;
        const ImFont* font = nullptr;
        float font_size = 0;
        std::string lines;
    };
    static Wrapped wrapped;
    if (wrapped.width != wrap || wrapped.font != ImGui::GetFont() || wrapped.font_size != ImGui::GetFontSize() ||
        wrapped.log != log) {
        wrapped.log = log;
        wrapped.width = wrap;
        wrapped.font = ImGui::GetFont();
        wrapped.font_size = ImGui::GetFontSize();
        wrapped.lines = wrap_to_width(log, wrap, current_font_width);
    }
    const std::string& lines = wrapped.lines;
    const float wanted = ImGui::CalcTextSize(lines.data(), lines.data() + lines.size()).y + style.WindowPadding.y * 2;
    ImGui::BeginChild("log", ImVec2(0, std::clamp(wanted, ImGui::GetFrameHeight(), points(240))), true);
    ImGui::TextUnformatted(lines.data(), lines.data() + lines.size());
    // The end stays in view while the user has not scrolled away from it.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1) ImGui::SetScrollHereY(1.0F);
    ImGui::EndChild();
    if (mono) ImGui::PopFont();
}

void answer_row(FileBrowser& browser) {
    const AnswerPrompt prompt = answer_prompt(browser.log_text);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Answer:");
    ImGui::SameLine();
    const ImGuiID field = ImGui::GetID("##answer");
    if (prompt.question && browser.answer_text.empty() && ImGui::GetActiveID() != field)
        ImGui::SetKeyboardFocusHere();
    TextFieldOptions options;
    options.size.x = points(280);
    if (prompt.masked) options.flags |= ImGuiInputTextFlags_Password;
    (void)text_field("##answer", browser.answer_text, options);
    bool send = field_submitted();
    ImGui::SameLine();
    if (ImGui::Button("Send")) send = true;
    if (send) submit_answer(browser);
}

void connecting_view(FileBrowser& browser) {
    log_area(browser.log_text);
    if (browser.disconnect_reason) {
        wrapped_text_in_colour(*browser.disconnect_reason, error_colour());
        return;
    }
    ImGui::Dummy(ImVec2(0, points(6)));
    answer_row(browser);
    wrapped_text_in_colour(browser.status, text_colour());
}

// *9. The offer to remember an accepted password: the last row of the
// bottom bar, whose height is kept, so that nothing moves under the pointer
// when the row goes.*

void offer_row(FileBrowser& browser) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("The password you typed was accepted.");
    ImGui::SameLine();
    const bool remember = ImGui::Button("Remember password");
    hover_text("Keep it in the system password store (not the settings file) and use it for this session from now on");
    ImGui::SameLine();
    const bool no = ImGui::Button("No");
    if (remember || no) answer_password_offer(browser, remember);
}

// *8. Toolbars, with the path rows of both panes.*

void path_row(const char* field, std::string& text, bool& go) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float go_width = ImGui::CalcTextSize("Go").x + style.FramePadding.x * 2;
    continue_row(points(160));
    TextFieldOptions options;
    options.size.x = std::max(ImGui::GetContentRegionAvail().x - go_width - style.ItemSpacing.x, points(80));
    (void)text_field(field, text, options);
    if (field_submitted()) go = true;
    ImGui::SameLine();
    if (ImGui::Button("Go")) go = true;
}

void local_rows(FileBrowser& browser) {
    press(browser, "Up", BrowserButton::LocalUp, true);
    press(browser, "Home", BrowserButton::LocalHome);
    press(browser, "Refresh", BrowserButton::LocalRefresh);
    bool go = false;
    path_row("##local-path", browser.local_pane.path_text, go);
    if (go) go_to_local_path(browser);

    press(browser, "Upload >>", BrowserButton::Upload, true);
    hover_text("Copy the selected files and folders to the server folder on the right");
    press(browser, "New Folder\xE2\x80\xA6", BrowserButton::LocalNewFolder);
    press(browser, "Rename\xE2\x80\xA6", BrowserButton::LocalRename);
    press(browser, "Delete\xE2\x80\xA6", BrowserButton::LocalDelete);
}

void remote_rows(FileBrowser& browser) {
    press(browser, "Up", BrowserButton::RemoteUp, true);
    press(browser, "Refresh", BrowserButton::RemoteRefresh);
    bool go = false;
    path_row("##remote-path", browser.remote_path_text, go);
    if (go) go_to_remote_path(browser);

    press(browser, "<< Download", BrowserButton::Download, true);
    hover_text("Copy the selected files and folders to the folder on the left");
    press(browser, "New Folder\xE2\x80\xA6", BrowserButton::RemoteNewFolder);
    press(browser, "Rename\xE2\x80\xA6", BrowserButton::RemoteRename);
    press(browser, "Permissions\xE2\x80\xA6", BrowserButton::RemotePermissions);
    press(browser, "Delete\xE2\x80\xA6", BrowserButton::RemoteDelete);
}

// The panes: a heading, the two rows and the listing down to `bottom`
// (a screen position).

void local_pane_view(FileBrowser& browser, float bottom) {
    ImGui::PushID("local");
    heading_text("This computer", text_colour());
    local_rows(browser);
    const float height = bottom - ImGui::GetCursorScreenPos().y;
    const ListingClicks clicks =
        listing_table("sftp-local-" + std::to_string(browser.id), browser.local_pane.entries,
                      browser.local_pane.selection, height, false, browser.id, button_enabled(browser, BrowserButton::Download));
    if (clicks.selection_changed) local_selection_changed(browser);
    if (clicks.double_clicked) local_double_click(browser, *clicks.double_clicked);
    if (clicks.dropped_from_other_pane) press_button(browser, BrowserButton::Download);
    ImGui::PopID();
}

void remote_pane_view(FileBrowser& browser, float bottom) {
    ImGui::PushID("server");
    heading_text("Server: " + browser.server_label, text_colour());
    remote_rows(browser);
    if (!browser.listing_note.empty()) wrapped_text_in_colour(browser.listing_note, error_colour());
    const float height = bottom - ImGui::GetCursorScreenPos().y;
    const ListingClicks clicks =
        listing_table("sftp-remote-" + std::to_string(browser.id), browser.remote_entries, browser.remote_selection,
                      height, true, browser.id, button_enabled(browser, BrowserButton::Upload));
    if (clicks.selection_changed) remote_selection_changed(browser);
    if (clicks.double_clicked) remote_double_click(browser, *clicks.double_clicked);
    if (clicks.dropped_from_other_pane) press_button(browser, BrowserButton::Upload);
    ImGui::PopID();
}

// *5 to 7. The dialog rows.*

void name_row(FileBrowser& browser, bool on_server, bool rename) {
    const std::string label = std::string(rename ? "New name (" : "New folder name (") +
                              (on_server ? "on the server" : "on this computer") + "):";
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label.c_str());
    ImGui::SameLine();
    TextFieldOptions options;
    options.size.x = points(260);
    options.ignore_escape = true;  // only Cancel closes the row
    (void)text_field("##name", browser.input_text, options);
    bool confirm = field_submitted();
    ImGui::SameLine();
    if (button_if("OK", dialog_name(browser.input_text, on_server).has_value())) confirm = true;
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) {
        close_dialog(browser);
        return;
    }
    if (confirm) (void)confirm_name_row(browser);
}

void delete_row(FileBrowser& browser, bool on_server) {
    ImGui::AlignTextToFramePadding();
    text_in_colour(delete_question(browser, on_server), error_colour());
    ImGui::SameLine();
    if (button_if("Delete", delete_enabled(browser, on_server))) {
        confirm_delete(browser, on_server);
        return;
    }
    ImGui::SameLine();
    if (ImGui::Button("Keep")) close_dialog(browser);
}

void permissions_row(FileBrowser& browser, BrowserDialog::EditPermissions& dialog) {
    const std::string title =
        dialog.paths.size() == 1 ? "Permissions:" : "Permissions for " + std::to_string(dialog.paths.size()) + " items:";
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(title.c_str());
    const ImGuiStyle& style = ImGui::GetStyle();
    struct Class {
        const char* name;
        int shift;
    };
    struct Bit {
        const char* label;
        std::uint32_t bit;
    };
    static constexpr Class kClasses[] = {{"Owner", 6}, {"Group", 3}, {"Others", 0}};
    static constexpr Bit kBits[] = {{"read", 4}, {"write", 2}, {"run", 1}};
    for (const Class& c : kClasses) {
        float width = points(6) + ImGui::CalcTextSize(c.name).x + style.ItemSpacing.x * 4;
        for (const Bit& b : kBits)
            width += ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(b.label).x;
        continue_row(width);
        ImGui::Dummy(ImVec2(points(6), 0));
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(c.name);
        ImGui::PushID(c.name);
        for (const Bit& b : kBits) {
            const std::uint32_t mask = b.bit << c.shift;
            bool on = (dialog.mode & mask) != 0;
            ImGui::SameLine();
            if (ImGui::Checkbox(b.label, &on)) dialog.mode = on ? (dialog.mode | mask) : (dialog.mode & ~mask);
        }
        ImGui::PopID();
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", dialog.mode);
    const float apply_width = ImGui::CalcTextSize("ApplyCancel").x + style.FramePadding.x * 4 + style.ItemSpacing.x;
    continue_row(points(6) + ImGui::CalcTextSize(mode).x + apply_width + style.ItemSpacing.x * 2);
    ImGui::Dummy(ImVec2(points(6), 0));
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    monospace_text(mode);
    ImGui::SameLine();
    if (button_if("Apply", !browser.busy)) {
        apply_permissions(browser);
        return;
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) close_dialog(browser);
}

void dialog_row(FileBrowser& browser) {
    auto& value = browser.dialog.value;
    if (auto* d = std::get_if<BrowserDialog::NewFolder>(&value))
        name_row(browser, d->on_server, false);
    else if (auto* r = std::get_if<BrowserDialog::RenameEntry>(&value))
        name_row(browser, r->on_server, true);
    else if (auto* c = std::get_if<BrowserDialog::ConfirmDelete>(&value))
        delete_row(browser, c->on_server);
    else if (auto* p = std::get_if<BrowserDialog::EditPermissions>(&value))
        permissions_row(browser, *p);
}

// *4. The bottom bar: dialog, progress and status.*

void progress_row(FileBrowser& browser) {
    const TransferProgress& progress = *browser.progress;
    const double fraction =
        progress.total == 0 ? 0.0
                            : std::clamp(static_cast<double>(progress.done) / static_cast<double>(progress.total), 0.0, 1.0);
    const float width = std::max(ImGui::GetContentRegionAvail().x - points(80), points(100));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The name is the server's text, so it is drawn over the bar as text.
    ImGui::ProgressBar(static_cast<float>(fraction), ImVec2(width, 0), "");
    const ImVec2 bar = ImGui::GetItemRectSize();
    const std::string label =
        visible_name(progress.name) + ": " + format_size(progress.done) + " of " + format_size(progress.total);
    const ImVec2 size = ImGui::CalcTextSize(label.c_str());
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PushClipRect(at, ImVec2(at.x + bar.x, at.y + bar.y), true);
    draw->AddText(ImVec2(at.x + std::max((bar.x - size.x) * 0.5F, points(4)), at.y + (bar.y - size.y) * 0.5F),
                  ImGui::GetColorU32(ImGuiCol_Text), label.c_str());
    draw->PopClipRect();
    ImGui::SameLine();
    if (ImGui::Button("Cancel") && browser.cancel) browser.cancel->store(true);
}

// Every SFTP call gives up when the flag is set, so a listing or a folder
// operation that the server leaves unanswered can be cancelled too; the FTP
// engine checks the flag only while it copies.
bool shows_status_cancel(const FileBrowser& browser) {
    return browser.busy && browser.connected && !browser.progress && browser.cancel && browser.protocol_label == "SFTP";
}

// A status longer than this many lines scrolls in a box of that height.
constexpr int kStatusLines = 3;
// A status longer than this is shown up to here with "…" after it: no
// sentence of the program's comes near it, and a wrapped text is drawn
// glyph by glyph, all of it, whatever the box shows.
constexpr std::size_t kStatusShownBytes = 4096;

// The status as the bar lays it out once a frame: the text shown (at most
// kStatusShownBytes of it), the width it may take, up to the Cancel button
// beside it and the drop hint at the row's end, so that a long sentence goes
// on below them instead of under them, and its height wrapped to that width.
struct StatusLayout {
    std::string text;
    float width = 0;
    float wrapped = 0;
    // The box it is drawn in: at most kStatusLines high.
    float box() const { return std::min(wrapped, kStatusLines * ImGui::GetTextLineHeightWithSpacing()); }
};

StatusLayout lay_out_status(const FileBrowser& browser) {
    StatusLayout status;
    const std::string& text = browser.status;
    if (text.size() <= kStatusShownBytes) {
        status.text = text;
    } else {
        std::size_t end = kStatusShownBytes;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        status.text = text.substr(0, end) + "\xE2\x80\xA6";
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    float beside = drop_hint_width() + style.ItemSpacing.x;
    if (shows_status_cancel(browser))
        beside += ImGui::CalcTextSize("Cancel").x + style.FramePadding.x * 2 + style.ItemSpacing.x;
    status.width = std::max(ImGui::GetContentRegionAvail().x - beside, points(120));
    status.wrapped =
        ImGui::CalcTextSize(status.text.data(), status.text.data() + status.text.size(), false, status.width).y;
    return status;
}

void status_row(FileBrowser& browser, const StatusLayout& status) {
    const Rgba colour = browser.failed ? error_colour() : text_colour();
    if (status.wrapped > status.box()) {
        ImGui::BeginChild("status", ImVec2(status.width + ImGui::GetStyle().ScrollbarSize, status.box()));
        wrapped_text_in_colour(status.text, colour);
        ImGui::EndChild();
    } else {
        ImGui::AlignTextToFramePadding();
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + status.width);
        text_in_colour(status.text, colour);
        ImGui::PopTextWrapPos();
    }
    if (shows_status_cancel(browser)) {
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) browser.cancel->store(true);
    }
    draw_drop_hint();
}

// The bottom bar's height: four rows, or what its rows need when that is
// more (a dialog, a transfer, a status of several lines and the password
// offer at once).
float bottom_bar_height(const FileBrowser& browser, const StatusLayout& status) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float row = ImGui::GetFrameHeight() + style.ItemSpacing.y;
    float rows = points(4) + style.ItemSpacing.y * 3;  // the space, the separator above the bar
    if (!std::holds_alternative<BrowserDialog::None>(browser.dialog.value)) rows += row;
    if (browser.progress) rows += row;
    rows += std::max(status.box(), ImGui::GetFrameHeight()) + style.ItemSpacing.y;
    if (browser.password_offer) rows += row;
    return std::max(4 * row + points(8), rows);
}

void bottom_bar(FileBrowser& browser, const StatusLayout& status) {
    ImGui::PushID(("sftp-bottom-" + std::to_string(browser.id)).c_str());
    ImGui::Dummy(ImVec2(0, points(4)));
    if (!std::holds_alternative<BrowserDialog::None>(browser.dialog.value)) dialog_row(browser);
    if (browser.progress) progress_row(browser);
    status_row(browser, status);
    ImGui::PopID();
    if (browser.password_offer) offer_row(browser);
}

void connected_view(FileBrowser& browser) {
    upload_dropped_files(browser);
    const ImGuiStyle& style = ImGui::GetStyle();
    const StatusLayout status = lay_out_status(browser);
    const float bar = bottom_bar_height(browser, status);
    const float top = ImGui::GetCursorScreenPos().y;
    const float bottom = ImGui::GetWindowPos().y + ImGui::GetWindowContentRegionMax().y;
    const float central_bottom = std::max(bottom - bar, top + points(120));
    if (ImGui::BeginTable("panes", 2, ImGuiTableFlags_SizingStretchSame | ImGuiTableFlags_BordersInnerV)) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        local_pane_view(browser, central_bottom);
        ImGui::TableSetColumnIndex(1);
        remote_pane_view(browser, central_bottom);
        ImGui::EndTable();
    }
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, central_bottom + style.ItemSpacing.y));
    ImGui::Separator();
    bottom_bar(browser, status);
}

}  // namespace

std::string browser_window_name(const FileBrowser& browser) {
    std::string title = browser.protocol_label + " \xE2\x80\x94 " + browser.server_label;
    // "##" in a host or user name would cut the title short or change the id.
    for (std::size_t at = title.find("##"); at != std::string::npos; at = title.find("##", at + 2))
        title.insert(at + 1, " ");
    return title + "###sftp-browser-" + std::to_string(browser.id);
}

void show_file_browser(FileBrowser& browser, float area_width) {
    apply_browser_events(browser);
    const float unit = points(1);
    const ScreenRect first = default_browser_rect(browser.id, area_width);
    ImGui::SetNextWindowPos(ImVec2(first.min_x * unit, first.min_y * unit), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2((first.max_x - first.min_x) * unit, (first.max_y - first.min_y) * unit),
                             ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(points(600), points(240)), ImVec2(FLT_MAX, FLT_MAX));
    bool open = browser.open;
    const std::string name = browser_window_name(browser);
    note_ui_text(name);  // the session's name is in the title
    const bool shown = ImGui::Begin(name.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    browser.window_rect = ScreenRect{pos.x, pos.y, pos.x + size.x, pos.y + size.y};
    if (shown) {
        if (shows_connected_view(browser))
            connected_view(browser);
        else
            connecting_view(browser);
    }
    ImGui::End();
    browser.open = open;
    // A drop is for this frame only.
    browser.dropped_files.clear();
}

void show_file_browsers(AppState& app, FrameWindow& window) {
    const float area_width = ImGui::GetIO().DisplaySize.x / points(1);
    std::vector<RememberRequest> requests;
    for (FileBrowser& browser : app.file_browsers) {
        show_file_browser(browser, area_width);
        if (auto request = take_remember_request(browser)) requests.push_back(std::move(*request));
    }
    for (RememberRequest& request : requests) remember_ftp_password(app, std::move(request));
    list_changed_folders(app.file_browsers);
    drop_closed_browsers(app);
    if (std::ranges::any_of(app.file_browsers, [](const FileBrowser& b) { return b.busy; }))
        window.request_repaint_after(kBusyRepaint);
}

}  // namespace kv
