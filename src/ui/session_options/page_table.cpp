#include "ui/session_options/pages.hpp"

namespace kv {

const OptionsPage kOptionsPages[kOptionsPageCount] = {
    {connection_page},   // Connection
    {ssh2_page},         // SSH2
    {forwarding_page},   // Forwarding
    {local_shell_page},  // Local Shell
    {serial_page},       // Serial
    {telnet_page},       // Telnet
    {rlogin_page},       // RLogin
    {rdp_vnc_page},      // RDP / VNC
    {},                  // Logon
    {},                  // Terminal
    {},                  // Appearance
    {},                  // Input
    {},                  // Behaviour
    {highlighting_page},  // Highlighting
    {key_mappings_page},  // Key Mappings
    {},                  // Logging
    {},                  // Buttons
    {},                  // File Transfer
};

}  // namespace kv
