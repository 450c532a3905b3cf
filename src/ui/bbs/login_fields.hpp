// The two rows of the BBS login prompt's grid: the Telnet port and the user
// name on the BBS, written into the caller's texts as they are typed.
#pragma once

#include <string>

namespace kv {

// Draws inside a two-column table the caller has begun; both fields are
// always shown and enabled, and nothing typed is refused or corrected here.
void draw_bbs_login_fields(std::string& telnet_port, std::string& user_name);

}  // namespace kv
