// Connection: name, protocol, address, user, folder and description.
#include "app/connect.hpp"
#include "app/quick_connect.hpp"
#include "ui/session_options/form_widgets.hpp"

namespace kv {

namespace {

// The protocol choice; a changed protocol takes the port along when the
// port was its own.
void protocol_row(SessionProfile& profile) {
    // The combo edits a copy, so choose_protocol still finds the old protocol in the profile and
    // can treat the port accordingly.
    Protocol chosen = profile.protocol;
    if (enum_choice("##profile-protocol", bound(chosen, "protocol"), 190)) choose_protocol(profile, chosen);
}

// The first option has an empty value, meaning that no stored credential is used, and shows the
// caller's text for it. The others use the credential's name as both value and text.
std::vector<std::pair<std::string, std::string>> credential_options(const PageContext& context, std::string none) {
    std::vector<std::pair<std::string, std::string>> options{{"", std::move(none)}};
    for (const std::string& name : context.credential_names) options.emplace_back(name, name);
    return options;
}

}  // namespace

// The device can be typed or picked from the detected ports; both write the same string, so a port
// that was not detected can still be entered.
void serial_port_chooser(std::string& device, const char* key, const PageContext& context) {
    text_input(bound(device, key), 190, "/dev/ttyUSB0", 24);
    ImGui::SameLine();
    form_detail::record("choice", "Detected", nullptr, key, ImGui::GetID("##serial-ports"));
    ImGui::SetNextItemWidth(form_detail::width_in_pixels(90));
    if (ImGui::BeginCombo("##serial-ports", "Detected")) {
        detected_port_list(device, context.serial_ports);
        ImGui::EndCombo();
    }
}

// With context.shared set, the name, hostname and description rows are left out, while protocol,
// port, login and folder can still be edited. The other rows depend on the protocol, and hiding a
// row does not clear its field.
void connection_page(SessionProfile& profile, PageContext& context) {
    section_header("Connection", "Identify the session and choose how to reach it.");
    {
        // The braces end the grid before the description, which is laid out across the page and
        // not as a grid row.
        FormGrid grid("connection-options", 10);
        if (!context.shared) {
            grid.row("Session name:");
            text_input(KV_FIELD(profile, name), 290, "My server");
        }
        grid.row("Protocol:");
        protocol_row(profile);
        // The rows below follow the protocol chosen in this frame.
        const Protocol protocol = profile.protocol;
        if (quick_connect_shows_host(protocol) && !context.shared) {
            grid.row("Hostname:");
            text_input(KV_FIELD(profile, hostname), 290, "server.example.com");
        }
        // Tested apart from the hostname, because the port row stays when the context is shared.
        if (quick_connect_shows_host(protocol)) {
            grid.row("Port:");
            number_input(KV_FIELD(profile, port), 1, 65535);
        }
        if (quick_connect_shows_user(protocol)) {
            grid.row("Username:");
            // A blank name is explained for FTP alone; the other protocols get no placeholder.
            text_input(KV_FIELD(profile, username), 240, protocol == Protocol::Ftp ? "blank = anonymous" : nullptr);
        }
        if (protocol == Protocol::Ftp) {
            grid.row("Password:");
            const auto options = credential_options(context, "Ask in the window (it can be remembered there)");
            choice_combo("##ftp-credential", KV_FIELD(profile, ftp_credential), options, 290);
            grid.row("Security:");
            check_box("FTP over TLS (explicit FTPS)", KV_FIELD(profile, ftp_tls), true,
                      "Encrypts the login and the files. The server's certificate is shown the first time and "
                      "remembered.");
        }
        if (protocol == Protocol::Serial) {
            grid.row("Serial device:");
            serial_port_chooser(profile.device, "device", context);
        }
        grid.row("Folder:");
        text_input(KV_FIELD(profile, folder), 240);
    }
    if (!context.shared) {
        form_space(8);
        hinted_text_area("Description:", KV_FIELD(profile, description), nullptr, 3, 440);
    }
    form_space(10);
    // Reads the protocol after the rows, so the note matches a choice made in this frame.
    hint_line(protocol_note(profile.protocol, context.openable));
}

}  // namespace kv
