// RLogin: the login details sent when the session starts.
#include "ui/session_options/form_widgets.hpp"

namespace kv {

void rlogin_page(SessionProfile& profile, PageContext& context) {
    section_header("RLogin", "Login details sent when an RLogin session starts.");
    protocol_notice(profile, 6);
    form_text("Credential:");
    std::vector<std::pair<std::string, std::string>> options{{"", "None (use the fields below)"}};
    for (const std::string& name : context.credential_names) options.emplace_back(name, name);
    choice_combo("##rlogin-credential", KV_FIELD(profile, rlogin_credential), options, 260);
    hint_line("A credential supplies the user name and, from the system password store, the password. Manage them "
              "in Tools > Credentials.");
    form_space(8);
    {
        FormGrid grid("rlogin-grid", 9);
        grid.row("Client user name:");
        text_input(KV_FIELD(profile, rlogin_client_user), 220, nullptr, 24);
        grid.row("Terminal speed:");
        number_input(KV_FIELD(profile, rlogin_speed), 300, 4'000'000);
    }
    hint_line("BBSes read the client user name as the password, and it is saved in the settings file. Prefer a "
              "credential.");
}

}  // namespace kv
