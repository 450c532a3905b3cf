// About Kelvaran: the program, its version and former name, what it does,
// the credits, and the way to the keyboard shortcuts.
#include <imgui.h>

#include "core/version.hpp"
#include "gui/embedded.hpp"
#include "gui/icon_widgets.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"

namespace kv {

namespace {

// The title block beside the icon.
void about_title_block() {
    ImGui::BeginGroup();
    bar_text("Kelvaran", 15, BarColour::Normal, TextStyle::Heading);
    ImGui::TextUnformatted("A classic, session-oriented terminal");
    const std::string version = std::string("Version ") + kVersion;
    ImGui::TextUnformatted(version.c_str());
    weak_text("Formerly called Drovaine Terminal");
    ImGui::EndGroup();
}

void about_header() {
    icon_image(Icon::SquareTerminal);
    ImGui::SameLine();
    about_title_block();
}

std::string credits_line() {
    const AssetCredit& icons = kAssetCredits[0];
    return "Icons: " + std::string(icons.source) + " by " + std::string(icons.author) + " (" +
           std::string(icons.licence) + "). Interface font: Inter (OFL).";
}

// The bottom row; true when Close was pressed.
bool about_buttons(AppState& app) {
    if (ImGui::Button("Keyboard Shortcuts")) app.open_dialog = DialogKind::KeyboardShortcuts;
    same_line_right(button_width("Close"));
    return ImGui::Button("Close");
}

bool about_body(AppState& app) {
    about_header();
    space(12);
    body_text(
        "Connect to SSH2, SFTP, Telnet, RLogin, raw TCP, serial ports and local shells in a tabbed workspace. Save "
        "profiles, log sessions, transfer files and customize your terminal.");
    space(8);
    body_text(
        "SSH2 sessions and the SFTP browser use the built-in SSH engine (the system OpenSSH client only when a "
        "session asks for it or needs what the engine lacks); SFTP tabs run the system sftp client. Telnet, RLogin, "
        "raw TCP and serial are built in. Passwords are not stored in the settings file.");
    space(8);
    weak_text(credits_line());
    space(14);
    ImGui::Separator();
    return about_buttons(app);
}

}  // namespace

void show_about(AppState& app, DialogFrame& frame) {
    bool close = false;
    if (frame.begin()) close = about_body(app);
    frame.end();
    // The Keyboard Shortcuts button may have opened another dialog already.
    if (frame.close_clicked() || (close && app.open_dialog == DialogKind::About)) {
        if (app.open_dialog == DialogKind::About) app.open_dialog.reset();
    }
}

}  // namespace kv
