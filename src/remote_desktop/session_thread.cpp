/*
 * Runs one connection attempt on the session thread and turns its outcome into one closing text.
 * The settings choose the RDP or the VNC path; both return that text and set was_connected through
 * a reference. An exception becomes a text too, so the attempt still reaches report_remote_end.
 */
#include "remote_desktop/session_thread.hpp"

#include "remote_desktop/rdp_engine.hpp"
#include "remote_desktop/vnc_loop.hpp"
#include "transport/tcp.hpp"

namespace kv {

namespace {

constexpr std::chrono::milliseconds kVncConnectTimeout{10'000};

std::string run_rdp(const RemoteSettings& settings, RemoteShared& shared, RequestReceiver& requests,
                    bool& was_connected) {
    // FreeRDP is loaded by the first session that needs it.
    auto engine = rdp_engine();
    if (!engine) return engine.error();
    return (*engine)->connect(settings, shared, requests, was_connected);
}

std::string run_vnc(RemoteSettings& settings, RemoteShared& shared, RequestReceiver& requests, bool& was_connected) {
    push_status_text(shared, "Connecting to " + settings.host + ":" + std::to_string(settings.port));
    auto socket = connect_tcp(settings.host, settings.port, kVncConnectTimeout);
    if (!socket) return socket.error();
    // The connect can block for up to ten seconds, so a tab closed meanwhile is noticed here,
    // before a session starts.
    if (remote_closed(shared)) return "Disconnected";
    return run_vnc_session(std::move(*socket), std::move(settings), shared, requests, was_connected);
}

}  // namespace

void report_remote_end(RemoteShared& shared, std::string text, bool was_connected) {
    {
        // Ended is set before Closed is queued, so whoever handles the event already finds the
        // final status.
        std::lock_guard lock(shared.mutex);
        shared.status = remote_status::Ended{};
    }
    push_remote_event(shared, {RemoteEvent::Closed{std::move(text), was_connected}});
}

void run_remote_desktop(RemoteSettings settings, RemoteSharedPtr shared, RequestReceiver requests) {
    // Declared outside the try block so that its value survives an exception.
    bool was_connected = false;
    std::string end;
    try {
        end = settings.is_vnc ? run_vnc(settings, *shared, requests, was_connected)
                              : run_rdp(settings, *shared, requests, was_connected);
    } catch (const std::exception& e) {
        end = std::string("The remote desktop session failed: ") + e.what();
    }
    report_remote_end(*shared, std::move(end), was_connected);
}

}  // namespace kv
