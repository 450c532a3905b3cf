// The built-in RDP client of a remote-desktop tab: connecting (name
// resolution, security negotiation, TLS and the certificate decision, the
// login) and the session loop that fills the tab's picture, sends its input,
// follows its size and shares the clipboard. FreeRDP does the protocol work;
// it is used from this file only.
//
// FreeRDP and the hundred libraries it brings (codecs, audio, printing) would
// take most of the program's start to load, so the client is built as a
// module of its own, loaded by the first RDP session (see rdp_engine.hpp).
#pragma once

#include <optional>
#include <string>

#include "remote_desktop/remote_shared.hpp"

namespace kv {

// What the module hands the program.
struct RdpEngine {
    std::string (*connect)(const RemoteSettings& settings, RemoteShared& shared, RequestReceiver& requests,
                           bool& was_connected);
};

// The module's one exported name; returns its engine.
inline constexpr const char* kRdpEngineEntry = "kelvaran_rdp_engine";

// Runs one RDP connection attempt to its end; the end text. `was_connected`
// becomes true once the login has succeeded.
std::string rdp_connect(const RemoteSettings& settings, RemoteShared& shared, RequestReceiver& requests,
                        bool& was_connected);

// Waits for the tab's answer to the certificate question; none when the tab
// closed or dropped its requests. Other requests meanwhile are dropped.
std::optional<bool> wait_for_certificate_answer(RemoteShared& shared, RequestReceiver& requests);

}  // namespace kv

extern "C" const kv::RdpEngine* kelvaran_rdp_engine();
