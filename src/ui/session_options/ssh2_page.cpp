// SSH2: the engine that runs the session, keys, proxies and algorithms.
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "ssh/algorithms.hpp"
#include "ui/dialogs/key_pair_window.hpp"
#include "ui/session_options/form_widgets.hpp"

namespace kv {

namespace {

void ssh_engine_row(SessionProfile& profile) {
    form_text("SSH engine:");
    ImGui::SameLine();
    enum_choice("##ssh-engine", KV_FIELD(profile, ssh_engine), 190);
}

// Whether the key file is there; its contents are never opened.
void key_file_status_line(const std::string& identity_file) {
    const bool found = key_file_status(identity_file) == KeyFileStatus::Found;
    const ThemePalette p = current_palette();
    const char* text = found ? "Private key file found. Its contents are never displayed." : "This file does not exist yet.";
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(found ? p.success : p.error));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    form_detail::record(found ? "note" : "error", text, nullptr, nullptr);
}

void private_key_row(SessionProfile& profile, PageContext& context) {
    form_text("Private key file:");
    ImGui::SameLine();
    text_input(KV_FIELD(profile, identity_file), 260, "~/.ssh/id_ed25519");
    ImGui::SameLine();
    if (ImGui::Button("Browse\xE2\x80\xA6##identity_file"))
        context.browse = BrowseRequest{"identity_file", FileDialogRequest::Mode::Open, {}, "Private key file"};
    form_detail::record("button", "Browse\xE2\x80\xA6", nullptr, "identity_file");
}

void key_pair_row(const SessionProfile& profile, const PageContext& context) {
    const bool ssh = profile.protocol == Protocol::Ssh2 || profile.protocol == Protocol::Sftp;
    {
        DisabledScope disabled(!ssh || !context.key_generation);
        if (ImGui::Button("Generate SSH key pair\xE2\x80\xA6")) request_key_pair_window();
        form_detail::record("button", "Generate SSH key pair\xE2\x80\xA6", nullptr, nullptr);
    }
    ImGui::SameLine();
    hint_line("Then add the public key to the server: Tools > Copy Public Key to Server\xE2\x80\xA6, or right-click the "
              "session.");
}

void ssh_algorithm_rows(SessionProfile& profile) {
    FormGrid grid("ssh-grid", 9);
    hinted_text_field(grid, "Authentication order:", KV_FIELD(profile, auth_order), 350,
                      "publickey,keyboard-interactive,password");
    hinted_text_field(grid, "Jump host:", KV_FIELD(profile, proxy_jump), 350,
                      "user@host:port, more hops separated by commas");
    hinted_text_field(grid, "Proxy command:", KV_FIELD(profile, proxy_command), 350,
                      "trusted local command, e.g. nc -X 5 -x proxy:1080 %h %p");
    hinted_text_field(grid, "Key exchange:", KV_FIELD(profile, kex), 350, "blank = secure defaults");
    hinted_text_field(grid, "Ciphers:", KV_FIELD(profile, ciphers), 350, "blank = secure defaults");
    hinted_text_field(grid, "MAC algorithms:", KV_FIELD(profile, macs), 350, "blank = secure defaults");
    hinted_text_field(grid, "Host key algorithms:", KV_FIELD(profile, host_algorithms), 350, "blank = secure defaults");
}

}  // namespace

void ssh2_page(SessionProfile& profile, PageContext& context) {
    section_header("SSH2", "Engine, keys, proxies and algorithms for SSH2 and SFTP.");
    protocol_notice(profile, 1);
    ssh_engine_row(profile);
    static const TransportTable no_transports;
    hint_line(ssh_engine_note(profile, context.transports ? *context.transports : no_transports));
    if (profile.ssh_engine == SshEngine::Builtin) {
        file_field("Known hosts file:", KV_FIELD(profile, known_hosts_file), FileFieldKind::Open, context);
        check_box("Ignore ~/.ssh/config", KV_FIELD(profile, ssh_ignore_config));
    }
    form_space(8);
    private_key_row(profile, context);
    if (!profile.identity_file.empty()) key_file_status_line(profile.identity_file);
    key_pair_row(profile, context);
    form_space(8);
    file_field("OpenSSH certificate:", KV_FIELD(profile, certificate_file), FileFieldKind::Open, context);
    form_space(6);
    ssh_algorithm_rows(profile);
    form_space(6);
    check_box("Forward the SSH agent", KV_FIELD(profile, agent_forward));
    check_box("Compression", KV_FIELD(profile, compression));
    check_box("Use FIPS-approved algorithms only", KV_FIELD(profile, fips_algorithms), true,
              "Offer only FIPS-approved key exchange, ciphers, MACs and key types (ECDSA and RSA keys; no Ed25519, "
              "Curve25519 or ChaCha20). Applies to both SSH engines.");
    // The provider is probed once in the process, the first time this shows.
    if (profile.fips_algorithms) hint_line(fips_status_line(fips_provider_active()));
    check_box("Kerberos (GSSAPI) login", KV_FIELD(profile, gssapi), true,
              "Log in with your Kerberos ticket (kinit) before trying the other methods.");
    check_box("Delegate Kerberos credentials", KV_FIELD(profile, gssapi_delegate), profile.gssapi);
    check_box("Request a terminal on the server", KV_FIELD(profile, request_pty));
    form_space(6);
    hinted_text_area("Additional OpenSSH options, one Key=Value per line:", KV_FIELD(profile, ssh_options),
                     "ServerAliveCountMax=3");
}

}  // namespace kv
