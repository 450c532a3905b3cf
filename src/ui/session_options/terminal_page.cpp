// Terminal: emulation, size and scrollback, and the BBS preset.
#include "ui/session_options/form_widgets.hpp"

namespace kv {

namespace {

std::vector<std::pair<std::string, std::string>> same_value_and_label(std::initializer_list<const char*> values) {
    std::vector<std::pair<std::string, std::string>> options;
    for (const char* value : values) options.emplace_back(value, value);
    return options;
}

const std::vector<std::pair<std::string, std::string>>& terminal_types() {
    static const auto types = same_value_and_label(
        {"xterm-256color", "xterm", "vt220", "vt100", "ansi", "ansi-bbs", "scoansi", "wyse60", "linux", "dumb"});
    return types;
}

const char* protocol_line(Protocol protocol) {
    switch (protocol) {
        case Protocol::Rdp:
        case Protocol::Vnc:
            return "RDP and VNC sessions show a remote desktop; the terminal settings do not apply to them.";
        case Protocol::Sftp:
            return "SFTP sessions run the sftp program; these settings change only its window.";
        case Protocol::Ftp:
            // FTP sessions have no terminal here: they open in the file browser.
            return "FTP sessions open in the file browser; the terminal settings do not apply to them.";
        default:
            return nullptr;
    }
}

const char* resize_hint(ResizeMode mode) {
    switch (mode) {
        case ResizeMode::ScaleFont:
            return "The rows and columns stay fixed and the text is scaled to fill the window.";
        case ResizeMode::RetainGrid:
            return "The rows and columns and the font size stay fixed.";
        case ResizeMode::SynchronizeGrid:
        default:
            return "The rows and columns follow the window; the values above are the starting size.";
    }
}

void terminal_rows(SessionProfile& profile) {
    FormGrid grid("terminal-options", 9);
    grid.row("Terminal type:");
    choice_combo("##terminal-type", KV_FIELD(profile, terminal_type), terminal_types(), 170);
    grid.row("Columns:");
    number_input(KV_FIELD(profile, columns), 10, 1000);
    grid.row("Rows:");
    number_input(KV_FIELD(profile, rows), 2, 500);
    grid.row("Scrollback:");
    number_input(KV_FIELD(profile, scrollback), 0, 1'000'000);
    ImGui::SameLine();
    form_text("lines");
    grid.row("When the window resizes:");
    enum_choice("##resize-mode", KV_FIELD(profile, resize_mode), 170);
}

}  // namespace

void terminal_page(SessionProfile& profile, PageContext&) {
    section_header("Terminal", "Emulation, size and scrollback.");
    if (const char* line = protocol_line(profile.protocol)) {
        form_text(line);
        form_space(6);
    }
    terminal_rows(profile);
    hint_line(resize_hint(profile.resize_mode));
    form_space(10);
    check_box("ANSI-BBS emulation (DOS ANSI.SYS screen: bold = bright, blink, CP437 symbols)",
              KV_FIELD(profile, ansi_bbs));
    // Enabled while it is on, so that it can always be switched off.
    check_box("iCE colours (blink gives a bright background)", KV_FIELD(profile, ice_colours),
              profile.ansi_bbs || profile.ice_colours);
    check_box("Allow the alternate screen", KV_FIELD(profile, allow_alternate));
    check_box("Wrap long terminal lines", KV_FIELD(profile, line_wrap));
    form_space(8);
    if (ImGui::Button("Use BBS settings")) apply_bbs_settings(profile);
    form_detail::record("button", "Use BBS settings", nullptr, nullptr);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "CP437, ANSI-BBS, VGA font, 80\xC3\x97" "25 scaled, BBS keys");
}

}  // namespace kv
