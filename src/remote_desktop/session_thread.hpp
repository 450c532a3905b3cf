// The body of a remote-desktop tab's session thread: one connection attempt
// by the protocol of its settings, ended with one text in a Closed event.
#pragma once

#include "config/session_profile.hpp"
#include "remote_desktop/remote_shared.hpp"

namespace kv {

// Connects (VNC: the TCP socket, then the VNC session loop), runs the session
// until it ends, then sets the status to Ended and queues Closed.
void run_remote_desktop(RemoteSettings settings, RemoteSharedPtr shared, RequestReceiver requests);

// The system's RDP program in its own window, watched until it ends.
void run_external_rdp(RemoteSettings settings, SessionProfile profile, RemoteSharedPtr shared,
                      RequestReceiver requests);

// The end of an attempt: status Ended, then the Closed event with the text.
void report_remote_end(RemoteShared& shared, std::string text, bool was_connected);

}  // namespace kv
