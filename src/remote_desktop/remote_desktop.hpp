// A remote-desktop tab's handle on its session. Each connection attempt runs
// on a thread "rdp" of its own that shares one RemoteShared record with the
// handle and takes the tab's requests from a channel. The handle keeps what
// outlives one attempt: typed credentials, the size the pane asks for, the
// last clipboard text, and the view's keyboard and login-form state.
//
// The handle is used only under the application lock (GUI thread or the
// background thread's poll).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/session_profile.hpp"
#include "remote_desktop/remote_input.hpp"
#include "remote_desktop/remote_shared.hpp"
#include "terminal/remote_desktop_link.hpp"

namespace kv {

// The bodies of the session thread. Empty members: the program's own.
struct RemoteBodies {
    // The built-in client (RDP or VNC by the settings).
    std::function<void(RemoteSettings, RemoteSharedPtr, RequestReceiver)> built_in;
    // The system's RDP program for profiles that ask for it.
    std::function<void(RemoteSettings, SessionProfile, RemoteSharedPtr, RequestReceiver)> external;
};

struct RemoteDesktopOptions {
    // The longest side of a texture the GUI can show (0: unknown).
    std::uint32_t max_picture_side = 0;
    RemoteBodies bodies;
    // A login to read from the desktop password store: each attempt's thread
    // reads it before it connects, unless the user typed one meanwhile.
    DesktopLoginRead read_login;
};

class RemoteDesktop final : public RemoteDesktopSession {
public:
    RemoteDesktop() = default;
    ~RemoteDesktop() override;
    RemoteDesktop(const RemoteDesktop&) = delete;
    RemoteDesktop& operator=(const RemoteDesktop&) = delete;

    // The tab's link.
    void restart(const SessionProfile& profile) override;
    void close() override;
    std::vector<RemoteEvent> take_events() override;
    void type_text(std::string_view text) override;
    std::optional<DesktopLogin> take_login_to_remember() override;

    RemoteSharedPtr shared = std::make_shared<RemoteShared>();
    std::optional<RequestSender> requests;
    std::uint64_t attempt = 0;
    bool share_clipboard = false;
    bool external = false;
    bool is_vnc = false;
    std::filesystem::path certificates_path;
    std::optional<RemoteCredentials> session_credentials;
    std::optional<LoginHint> login_hint;
    std::optional<RemoteCredentials> pending_remember;
    std::optional<RemoteCredentials> credentials_to_remember;
    std::optional<std::string> last_clipboard;
    RemoteDesktopOptions options;

    // The view's state (the texture itself lives with the view, tied to `attempt`).
    RemoteKeyState key_state;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> last_pointer;
    WheelAccumulator wheel;
    bool had_focus = false;
    std::string form_user;
    std::string form_password;
    std::string form_domain;
    bool form_remember = false;
    std::uint64_t form_attempt = 0;
    std::optional<std::chrono::steady_clock::time_point> last_clipboard_poll;
};

// Makes the handle and starts the first attempt at once.
std::unique_ptr<RemoteDesktop> open_remote_desktop(const SessionProfile& profile,
                                                   std::optional<RemoteCredentials> credentials,
                                                   std::filesystem::path certificates_path,
                                                   std::optional<LoginHint> hint, RemoteDesktopOptions options = {});

// The settings of an attempt for the profile, from the handle's state.
RemoteSettings remote_settings_for(const RemoteDesktop& handle, const SessionProfile& profile);

// Ends the current attempt and starts a new one with the profile.
void start_remote_connection(RemoteDesktop& handle, const SessionProfile& profile);
void close_remote_desktop(RemoteDesktop& handle);
// Waits up to `limit` for the session threads of ended attempts to finish
// (they run on by themselves after their tab lets go of them); true when
// none is left. Called before the process exits, so that no thread is still
// inside the protocol stacks while their libraries are torn down.
bool wait_for_remote_desktop_threads(std::chrono::milliseconds limit);
std::vector<RemoteDesktopEvent> take_remote_events(RemoteDesktop& handle);
RemoteStatus read_remote_status(RemoteDesktop& handle);
DesktopSize desktop_size(RemoteDesktop& handle);

void send_remote_request(RemoteDesktop& handle, std::vector<RemoteInput> inputs);
void release_all_keys(RemoteDesktop& handle);
void send_clipboard_text(RemoteDesktop& handle, std::string_view text);
void answer_certificate(RemoteDesktop& handle, bool trust);
void submit_login(RemoteDesktop& handle, std::optional<RemoteCredentials> credentials);
void submit_login_remembered(RemoteDesktop& handle, RemoteCredentials credentials);
void request_desktop_size(RemoteDesktop& handle, std::uint16_t width, std::uint16_t height,
                          std::uint32_t scale_percent);
void type_text(RemoteDesktop& handle, std::string_view text);

// Whether one of the settings a running remote desktop started from differs.
bool remote_settings_changed(const SessionProfile& old_profile, const SessionProfile& new_profile);

// The services the tab opens remote desktops through, with the GUI's
// texture limit.
RemoteDesktopServices remote_desktop_services_for(std::function<std::uint32_t()> max_picture_side);

}  // namespace kv
