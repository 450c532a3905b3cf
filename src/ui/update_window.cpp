/*
 * Runs one step of the update check per frame and, while there is an update state, draws the
 * window for it. update_check_step copies the state and hands it to draw_updates_window, which
 * draws the stage's text, the check box and the button row. The drawing functions get no AppState:
 * clicks come back in an UpdateRequests, applied in one place after the dialog frame has ended.
 * state_text and button_row switch on the same stage, so a new stage needs a case in both.
 */
#include "ui/update_window.hpp"

#include <imgui.h>

#include "app/updates.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "ui/dialogs/dialog_frame.hpp"
#include "ui/dialogs/dialog_pieces.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/update_rows.hpp"

namespace kv {

namespace {

constexpr float kNotesHeight = 180;

void spinner_line(const std::string& text) {
    spinner();
    ImGui::SameLine();
    // Lowers the text by the frame padding, so that it sits at the height of a framed widget's
    // label.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text.c_str());
}

// Release notes come from the feed: drawn as wrapped text in a scroll area.
void release_notes(std::string_view notes) {
    const float width = ImGui::GetContentRegionAvail().x;
    const ImGuiStyle& style = ImGui::GetStyle();
    // Measured with the wrap width the text will have: the scroll area's padding is taken off at
    // both sides. Without that the notes could wrap into more lines than were counted.
    const float text_height =
        ImGui::CalcTextSize(notes.data(), notes.data() + notes.size(), false, width - style.WindowPadding.x * 2).y;
    // Short notes get a box just high enough, longer ones the cap and a scroll bar. With 8 units
    // of padding, a text 60 high gives 60 + 16 = 76.
    const float height = std::min(text_height + style.WindowPadding.y * 2, points(kNotesHeight));
    if (ImGui::BeginChild("release-notes", ImVec2(0, height), true)) {
        // A wrap position of 0 stands for the right end of the window's content, here the scroll
        // area's.
        ImGui::PushTextWrapPos(0);
        // Unformatted, so a percent sign in the notes is drawn as it is; with an end pointer, as a
        // string view need not end in a zero.
        ImGui::TextUnformatted(notes.data(), notes.data() + notes.size());
        ImGui::PopTextWrapPos();
    }
    // The toolkit wants this call even when BeginChild returned false.
    ImGui::EndChild();
}

// InstallKind::None leaves the switch and gets the last line. There is no default case, so a
// compiler can warn when a new kind has none.
std::string_view install_line(InstallKind kind) {
    switch (kind) {
        case InstallKind::WindowsSetup:
            return "Update Now downloads the new installer and runs it. Kelvaran closes while it installs.";
        case InstallKind::LinuxDeb:
            return "Update Now downloads the new package and installs it. You will be asked for your password.";
        case InstallKind::None:
            break;
    }
    return "This copy was not installed from a package, so Update Now opens the download page.";
}

// What state.text holds depends on the stage: the version in Installing and Installed, the error
// to show in CheckFailed and InstallFailed. Available reads state.release instead.
void state_text(const UpdateState& state, InstallKind kind) {
    const std::string version(kVersion);
    switch (state.stage) {
        case UpdateStage::Checking:
            spinner_line("Checking for a new version\xE2\x80\xA6");
            break;
        case UpdateStage::Available: {
            const Release& r = state.release;
            strong_text("Kelvaran " + quoted_part(r.version) + " is available");
            std::string have = "You have version " + version + ".";
            // The feed may give no date; the sentence is then left out.
            if (!r.released.empty()) have += " The new version was released on " + r.released + ".";
            body_text(have);
            // Trimmed before the test, so that notes of nothing but blanks draw no empty box.
            const std::string_view notes = trim(r.notes);
            if (!notes.empty()) {
                space(8);
                release_notes(notes);
            }
            space(8);
            body_text(install_line(kind));
            break;
        }
        case UpdateStage::UpToDate:
            body_text("You have the latest version (" + version + ").");
            break;
        case UpdateStage::CheckFailed:
            body_text("Kelvaran could not check for a new version.");
            space(4);
            error_text(state.text);
            break;
        case UpdateStage::Installing:
            spinner_line("Downloading and installing Kelvaran " + state.text + "\xE2\x80\xA6");
            break;
        case UpdateStage::Installed:
            body_text("Kelvaran " + state.text + " is installed. Restart Kelvaran to use it.");
            body_text("Restarting closes all open sessions.");
            break;
        case UpdateStage::InstallFailed:
            body_text("The update was not installed.");
            space(4);
            error_text(state.text);
            space(4);
            body_text("You can download it yourself from the Kelvaran page.");
            break;
    }
}

// "Open Download Page" at the left (greyed when this build names no page)
// and "Close" at the right.
void failed_row(UpdateRequests& r) {
    const std::optional<std::string> page = product_download_page();
    ImGui::BeginDisabled(!page);
    // A disabled button does not report clicks; the second test makes the dereference valid
    // without relying on that.
    if (ImGui::Button("Open Download Page") && page) r.open_address = *page;
    ImGui::EndDisabled();
    same_line_right(button_width("Close"));
    if (ImGui::Button("Close")) r.close = true;
}

// Sets flags in r and does nothing else. While a check or an install runs there is no button at
// all.
void button_row(const UpdateState& state, UpdateRequests& r) {
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    switch (state.stage) {
        case UpdateStage::Checking:
        case UpdateStage::Installing:
            break;
        case UpdateStage::Available: {
            if (ImGui::Button("Skip This Version")) r.skip = true;
            // The room is reserved before the buttons are drawn elsewhere, so these labels must be
            // the ones draw_update_offer_row uses, or the pair does not end at the right edge. The
            // Installed case depends on draw_restart_row in the same way.
            same_line_right(button_width("Update Now") + gap + button_width("Not Now"));
            std::optional<Release> install;
            bool dismissed = false;
            draw_update_offer_row(state.release, install, dismissed);
            // Only whether a release was put in counts; the request is a flag.
            if (install) r.install = true;
            if (dismissed) r.close = true;
            break;
        }
        case UpdateStage::UpToDate:
            align_right(button_width("Close"));
            if (ImGui::Button("Close")) r.close = true;
            break;
        case UpdateStage::CheckFailed:
        case UpdateStage::InstallFailed:
            failed_row(r);
            break;
        case UpdateStage::Installed: {
            align_right(button_width("Restart Now") + gap + button_width("Later"));
            bool restart = false, later = false;
            draw_restart_row(restart, later);
            if (restart) r.restart = true;
            if (later) r.close = true;
            break;
        }
    }
}

}  // namespace

UpdateRequests draw_updates_window(const UpdateState& state, InstallKind kind, bool& notify) {
    // Starts empty in every frame, so a click is reported once.
    UpdateRequests r;
    state_text(state, kind);
    space(10);
    ImGui::Checkbox("Tell me when a new version is available", &notify);
    space(6);
    ImGui::Separator();
    button_row(state, r);
    return r;
}

void update_check_step(AppState& app, FrameWindow& window) {
    // Comes before the test for a state, so it also runs in frames that show no window. When it
    // names a time, a repaint is asked for, as no input may come to cause one.
    if (auto after = update_step(app, ImGui::GetTime()))
        window.request_repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(*after));
    if (!app.update.state) return;
    // A copy, so that the drawing works on one unchanging state for the whole frame.
    const UpdateState state = *app.update.state;
    // Asked only while an offer shows: the copy's kind does not change.
    const InstallKind kind =
        state.stage == UpdateStage::Available && app.update.kind ? app.update.kind() : InstallKind::None;
    bool notify = app.settings.update_notifications;
    UpdateRequests requests;
    DialogFrame frame(DialogLook{"Kelvaran Updates", 470});
    // When the body is not drawn, the requests stay empty; end() is called either way.
    if (frame.begin()) requests = draw_updates_window(state, kind, notify);
    frame.end();
    // Set only when the box was changed, so that an untouched box asks for no write of the
    // setting.
    if (notify != app.settings.update_notifications) requests.notifications = notify;
    // Closing the window by its frame counts the same as the Close button.
    if (frame.close_clicked()) requests.close = true;
    apply_update_requests(app, requests);
}

}  // namespace kv
