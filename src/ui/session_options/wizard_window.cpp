// The New Session wizard: a header with the step's title and counter, the
// step's rows, the last check's sentence, and Cancel, < Back and Next > or
// Finish. The buttons only report an action; apply_wizard_action carries it
// out after the window is drawn.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <vector>

#include "app/connect.hpp"
#include "app/new_session_wizard.hpp"
#include "gui/font_atlas.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"
#include "ui/session_options/form_widgets.hpp"

namespace kv {

namespace {

constexpr float kButtonWidth = 80, kButtonHeight = 28;

void wizard_step_counter(unsigned step) {
    const std::string counter = "Step " + std::to_string(step + 1) + " of 3";
    same_line_right(bar_text_width(counter, 13));
    bar_text(counter, 13, BarColour::Dimmed);
    form_detail::record("label", counter, nullptr, nullptr);
}

void wizard_step_header(unsigned step) {
    bar_text(wizard_step_title(step), 17, BarColour::Normal, TextStyle::Heading);
    form_detail::record("heading", wizard_step_title(step), nullptr, nullptr);
    wizard_step_counter(step);
}

void wizard_protocol_row(NewSessionWizard& wizard) {
    SessionProfile& profile = wizard.profile;
    form_text("Protocol:");
    ImGui::SameLine();
    const std::string shown(protocol_display_name(profile.protocol));
    form_detail::record("choice", shown, nullptr, "protocol", ImGui::GetID("##wizard-protocol"));
    ImGui::SetNextItemWidth(points(160));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, points(300)));
    if (ImGui::BeginCombo("##wizard-protocol", shown.c_str())) {
        std::vector<EnumOption<Protocol>> options;
        for (Protocol protocol : wizard_protocols(wizard.bbs)) options.push_back({protocol, protocol_display_name(protocol)});
        Protocol chosen = profile.protocol;
        if (choice_rows<Protocol>(chosen, options)) choose_wizard_protocol(profile, chosen);
        ImGui::EndCombo();
    }
    form_space(10);
    ImGui::PushTextWrapPos(0);
    if (wizard.bbs)
        form_text("This session uses the BBS settings: CP437, the ANSI-BBS screen, the VGA font, 80\xC3\x97"
                  "25 scaled to the window and BBS keys. Change any of them later in Session Options.");
    else
        form_text("Saved sessions keep connection and terminal preferences together. Passwords are typed when you "
                  "connect, or kept in the desktop password store as credentials.");
    ImGui::PopTextWrapPos();
}

void wizard_desktop_size_row(SessionProfile& profile) {
    radio_button("Fit to the tab", KV_FIELD(profile, rdp_fit), true);
    ImGui::SameLine();
    radio_button("Fixed", KV_FIELD(profile, rdp_fit), false);
    if (profile.rdp_fit) return;
    ImGui::SameLine();
    number_input(KV_FIELD(profile, rdp_width), 200, 8192, 80);
    ImGui::SameLine();
    form_text("x");
    ImGui::SameLine();
    number_input(KV_FIELD(profile, rdp_height), 200, 8192, 80);
}

void wizard_serial_row(SessionProfile& profile, std::span<const std::string> ports) {
    text_input(KV_FIELD(profile, device), 180, "/dev/ttyUSB0");
    ImGui::SameLine();
    form_detail::record("choice", "Detected", nullptr, "device", ImGui::GetID("##wizard-serial"));
    // As wide as the Serial page's list: in a grid the toolkit's own width is not fixed.
    ImGui::SetNextItemWidth(form_detail::width_in_pixels(90));
    if (ImGui::BeginCombo("##wizard-serial", "Detected")) {
        detected_port_list(profile.device, ports);
        ImGui::EndCombo();
    }
}

void wizard_detail_rows(NewSessionWizard& wizard, std::span<const std::string> ports) {
    SessionProfile& profile = wizard.profile;
    const Protocol protocol = profile.protocol;
    {
        FormGrid grid("wizard-details", 10);
        if (protocol != Protocol::LocalShell && protocol != Protocol::Serial) {
            grid.row("Hostname:");
            text_input(KV_FIELD(profile, hostname), 280, wizard.bbs ? "bbs.example.org" : "server.example.com");
            grid.row("Port:");
            number_input(KV_FIELD(profile, port), 1, 65535);
        }
        if (protocol == Protocol::Ssh2 || protocol == Protocol::Sftp || protocol == Protocol::Rlogin ||
            protocol == Protocol::Rdp || protocol == Protocol::Ftp) {
            grid.row("Username:");
            text_input(KV_FIELD(profile, username), 220);
        }
        if (protocol == Protocol::Rdp) {
            grid.row("Domain:");
            text_input(KV_FIELD(profile, rdp_domain), 220, "optional");
            grid.row("Desktop size:");
            wizard_desktop_size_row(profile);
        }
        if (protocol == Protocol::LocalShell) {
            grid.row("Shell (blank = default):");
            text_input(KV_FIELD(profile, shell), 280, "/bin/bash");
        }
        if (protocol == Protocol::Serial) {
            grid.row("Serial device:");
            wizard_serial_row(profile, ports);
            grid.row("Baud rate:");
            number_input(KV_FIELD(profile, baud), 50, 4'000'000);
        }
    }
    form_space(8);
    hint_line("Keys, forwarding, serial format, logging and other options are in Session Options after the session is "
              "created.");
}

void wizard_name_rows(NewSessionWizard& wizard) {
    SessionProfile& profile = wizard.profile;
    {
        FormGrid grid("wizard-name", 10);
        grid.row("Session name:");
        text_input(KV_FIELD(profile, name), 280);
        grid.row("Folder:");
        text_input(KV_FIELD(profile, folder), 280);
    }
    hinted_text_area("Description:", KV_FIELD(profile, description), nullptr, 3, 470);
    check_box("Connect when finished", bound(wizard.connect_when_finished, "connect_when_finished"));
}

// The 80 × 28 button with a strong label that ends a dialog's footer.
bool primary_dialog_button(const char* label) {
    ImGui::PushFont(text_font(TextStyle::Heading));
    const bool clicked = ImGui::Button(label, ImVec2(points(kButtonWidth), points(kButtonHeight)));
    ImGui::PopFont();
    return clicked;
}

// From the right edge leftwards: Next > or Finish, then < Back after the first step.
void wizard_step_buttons(unsigned step, WizardAction& action) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float width = points(kButtonWidth) + (step > 0 ? spacing + points(kButtonWidth) : 0);
    same_line_right(width);
    if (step > 0) {
        if (ImGui::Button("< Back", ImVec2(points(kButtonWidth), points(kButtonHeight)))) action = WizardAction::Back;
        ImGui::SameLine();
    }
    if (step >= 2) {
        if (primary_dialog_button("Finish")) action = WizardAction::Finish;
    } else if (primary_dialog_button("Next >")) {
        action = WizardAction::Next;
    }
}

WizardAction wizard_buttons(unsigned step) {
    WizardAction action = WizardAction::None;
    FieldHeight tall(kButtonHeight);
    if (ImGui::Button("Cancel")) action = WizardAction::Cancel;
    wizard_step_buttons(step, action);
    return action;
}

WizardAction wizard_window(NewSessionWizard& wizard, std::span<const std::string> ports) {
    const unsigned step = std::min(wizard.step, 2U);
    wizard_step_header(step);
    ImGui::Separator();
    form_space(6);
    switch (step) {
        case 0: wizard_protocol_row(wizard); break;
        case 1: wizard_detail_rows(wizard, ports); break;
        default: wizard_name_rows(wizard); break;
    }
    if (!wizard.error.empty()) {
        form_space(6);
        error_text(wizard.error);
        form_detail::record("error", wizard.error, nullptr, nullptr);
    }
    form_space(10);
    ImGui::Separator();
    return wizard_buttons(step);
}

}  // namespace

void show_new_session_wizard(AppState& app, DialogFrame& frame) {
    NewSessionWizard& wizard = app.new_session_wizard;
    // The ports are looked for only while a serial session is being made.
    std::vector<std::string> ports;
    if (wizard.profile.protocol == Protocol::Serial) ports = cached_serial_ports(app);
    WizardAction action = WizardAction::None;
    if (frame.begin(wizard.bbs ? "New BBS Session" : "New Session")) action = wizard_window(wizard, ports);
    frame.end();
    apply_wizard_action(app, action, frame.close_clicked());
}

}  // namespace kv
