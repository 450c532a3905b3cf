// The VNC road of a remote-desktop session thread, once its socket is
// connected: the password, the handshake, the picture copied into the tab's
// frame once per completed update, the tab's requests as RFB messages, and
// the remote desktop following the tab's size where the server allows it.
#pragma once

#include <string>

#include "platform/unique_fd.hpp"
#include "remote_desktop/remote_shared.hpp"
#include "remote_desktop/vnc_client.hpp"

namespace kv {

// Runs until the session ends; the end text. `was_connected` is set once the
// handshake succeeded.
std::string run_vnc_session(UniqueFd socket, RemoteSettings settings, RemoteShared& shared,
                            RequestReceiver& requests, bool& was_connected, VncLimits limits = {});

// The same over any transport (tests).
std::string run_vnc_transport(std::unique_ptr<VncTransport> transport, RemoteSettings settings,
                              RemoteShared& shared, RequestReceiver& requests, bool& was_connected,
                              VncLimits limits = {});

}  // namespace kv
