// Forwarding: ports and X11 through the SSH connection.
#include "ui/session_options/form_widgets.hpp"

namespace kv {

void forwarding_page(SessionProfile& profile, PageContext&) {
    section_header("Forwarding", "Forward ports through the SSH connection.");
    protocol_notice(profile, 2);
    // Lines are kept as typed; OK and Connect check them.
    hinted_text_area("Forwards, one per line:", KV_FIELD(profile, forwards),
                     "L|8080:localhost:80\nR|0.0.0.0:2222:localhost:22\nD|1080");
    hint_line("L forwards a local port to a remote address, R a remote port to a local address, D starts a SOCKS "
              "proxy. The bind address is optional.");
    form_space(8);
    check_box("Forwarding only (no remote shell)", KV_FIELD(profile, no_shell));
    check_box("Forward X11", KV_FIELD(profile, x11));
    check_box("Trust X11 clients (ssh -Y)", KV_FIELD(profile, x11_trusted), profile.x11);
}

}  // namespace kv
