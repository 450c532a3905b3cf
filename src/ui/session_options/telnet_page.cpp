// Telnet: option negotiation.
#include "ui/session_options/form_widgets.hpp"

namespace kv {

void telnet_page(SessionProfile& profile, PageContext&) {
    section_header("Telnet", "Option negotiation for Telnet sessions.");
    protocol_notice(profile, 5);
    check_box("Send the window size (NAWS)", KV_FIELD(profile, naws));
    check_box("Negotiate suppress-go-ahead", KV_FIELD(profile, telnet_sga));
    check_box("Send bare CR (no NUL after carriage return)", KV_FIELD(profile, bare_cr));
    form_space(8);
    hint_line("Binary mode, echo and terminal type are negotiated when the server asks. The terminal type is sent "
              "from the Terminal page.");
}

}  // namespace kv
