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
    {logon_page},        // Logon
    {terminal_page},     // Terminal
    {appearance_page},   // Appearance
    {input_page},        // Input
    {behaviour_page},    // Behaviour
    {highlighting_page},  // Highlighting
    {key_mappings_page},  // Key Mappings
    {logging_page},      // Logging
    {buttons_page},      // Buttons
    {file_transfer_page},  // File Transfer
};

}  // namespace kv
