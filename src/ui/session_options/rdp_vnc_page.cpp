// RDP / VNC: remote desktops in a tab.
#include "certs/known_certificates.hpp"
#include "gui/palette.hpp"
#include "ui/session_options/form_widgets.hpp"

namespace kv {

namespace {

void desktop_size_cell(SessionProfile& profile) {
    // Both radio buttons edit the same field, one standing for true and the other for false, so
    // choosing one clears the other.
    radio_button("Fit to the tab (the remote desktop is resized with the tab)", KV_FIELD(profile, rdp_fit), true);
    // The fixed size keeps its numbers while the desktop fits the tab.
    radio_button("Fixed:", KV_FIELD(profile, rdp_fit), false);
    ImGui::SameLine();
    // Comes after the radio buttons, so their choice counts in the same frame. It lasts to the end
    // of the function and greys the two numbers together with the "x" and "pixels" texts.
    DisabledScope disabled(profile.rdp_fit);
    // Width and height both accept 200 to 8192 pixels.
    number_input(KV_FIELD(profile, rdp_width), 200, 8192, 80);
    ImGui::SameLine();
    form_text("x");
    ImGui::SameLine();
    number_input(KV_FIELD(profile, rdp_height), 200, 8192, 80);
    ImGui::SameLine();
    form_text("pixels");
}

void rdp_rows(SessionProfile& profile, const PageContext& context, bool vnc) {
    FormGrid grid("rdp-grid", 9);
    grid.row("Credential:");
    // The first option has an empty value, which stands for no credential. For the others, the
    // name serves as both the stored value and the shown text.
    std::vector<std::pair<std::string, std::string>> options{{"", "None (ask for the password in the tab)"}};
    for (const std::string& name : context.credential_names) options.emplace_back(name, name);
    choice_combo("##rdp-credential", KV_FIELD(profile, rdp_credential), options, 260);
    // The row is left out for VNC, but a domain entered earlier stays in the profile.
    if (!vnc) hinted_text_field(grid, "Domain:", KV_FIELD(profile, rdp_domain), 220, "optional");
    grid.row("Desktop size:");
    // The size choice takes two lines, both inside the one grid row begun above.
    desktop_size_cell(profile);
}

void rdp_program_row(SessionProfile& profile, PageContext& context) {
    // Greys the field and its hint until the system program is chosen; a path already entered is
    // kept.
    DisabledScope disabled(!profile.rdp_external);
    file_field("Program:", KV_FIELD(profile, rdp_program), FileFieldKind::Open, context);
    hint_line("Blank finds xfreerdp or wlfreerdp. It opens in its own window; the password goes to FreeRDP on its "
              "standard input, never on the command line.");
}

}  // namespace

void rdp_vnc_page(SessionProfile& profile, PageContext& context) {
    section_header("RDP / VNC",
                   "Remote desktops in a tab: RDP (Windows and other RDP servers) and VNC (Linux desktops, virtual "
                   "machine consoles).");
    // The 7 is this page's place in kOptionsPages, counted from zero.
    protocol_notice(profile, 7);
    const bool vnc = profile.protocol == Protocol::Vnc;
    if (vnc) {
        hint_line("VNC: only the credential's password is used (VNC has no user name). The desktop is resized with "
                  "the tab on servers that allow it (TigerVNC); on others it is shown at its own size, made smaller to "
                  "fit. Domain, certificates and the system RDP program do not apply.");
        form_space(4);
    }
    rdp_rows(profile, context, vnc);
    form_space(6);
    check_box("Share the clipboard (text)", KV_FIELD(profile, rdp_clipboard));
    // VNC ends here, since certificates and the system program concern RDP only. The clipboard box
    // stands above the return because both protocols have it.
    if (vnc) return;
    check_box("Ignore certificate errors (not recommended)", KV_FIELD(profile, rdp_ignore_certificate));
    // Read after the box is drawn, so the warning appears and goes in the same frame as the click.
    if (profile.rdp_ignore_certificate) error_note("The server certificate is not checked, so a changed certificate is not noticed.");
    // The real path is put into the text, so the user can find the file that holds the accepted
    // certificates.
    hint_line("The first time you connect, the server certificate is shown for you to accept. Accepted certificates "
              "are kept in " +
              rdp_certificates_path().string() + ", and a changed certificate is refused.");
    form_space(8);
    check_box("Use the system RDP program instead (xfreerdp)", KV_FIELD(profile, rdp_external));
    // Must come after the box above, whose value decides whether the row is greyed.
    rdp_program_row(profile, context);
}

}  // namespace kv
