// The hand-off from a terminal tab to the remote-desktop subsystem: RDP and
// VNC sessions open in a tab but have no terminal connection; the tab holds
// the session through this interface and polls its events. The subsystem
// registers its services once at start-up; until then such sessions cannot
// be opened.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/session_profile.hpp"
#include "transport/transport_table.hpp"

namespace kv {

// A user name, password and domain ready for a remote desktop.
struct DesktopLogin {
    std::string user;
    std::string password;
    std::string domain;
};

// A remote-desktop login still to be asked for: the user name to prefill and
// the message to show.
struct DesktopLoginPrompt {
    std::string user;
    std::string message;
};

// A remote-desktop login read by the session's own thread from the desktop
// password store, which may keep it waiting for an unlock prompt: the login,
// or the prompt to ask with when none is stored. `waiting` is called once
// when the answer is slow in coming.
using DesktopLoginRead =
    std::function<std::variant<DesktopLogin, DesktopLoginPrompt>(const std::function<void()>& waiting)>;

// The login data the connect action hands a new tab with its profile. A
// password from the desktop password store is read by the connection's own
// thread, never by the one that opens the tab.
struct SessionLogin {
    std::string client_user;  // RLogin only
    std::string server_user;  // RLogin only
    ClientUserRead read_client_user;  // RLogin only: the client user to read instead
    std::optional<DesktopLogin> desktop_login;
    std::optional<DesktopLoginPrompt> login_prompt;
    DesktopLoginRead read_desktop_login;  // when set, the login to read instead of the two above
};

struct RemoteEvent {
    struct Connected {};
    struct Status {
        std::string text;
    };
    struct Closed {
        std::string text;
        bool closed = true;  // false for a failure to connect
    };
    struct Clipboard {
        std::string text;
    };
    std::variant<Connected, Status, Closed, Clipboard> value;
};

class RemoteDesktopSession {
public:
    virtual ~RemoteDesktopSession() = default;
    // Starts the session again with the profile (reconnect).
    virtual void restart(const SessionProfile& profile) = 0;
    virtual void close() = 0;
    // The events queued since the last call, in order of arrival.
    virtual std::vector<RemoteEvent> take_events() = 0;
    // Types the text as key strokes.
    virtual void type_text(std::string_view text) = 0;
    // A login the user asked to remember once it connected; taken once.
    virtual std::optional<DesktopLogin> take_login_to_remember() { return std::nullopt; }
};

struct RemoteDesktopServices {
    // Starts the session of a new tab.
    std::function<std::expected<std::unique_ptr<RemoteDesktopSession>, std::string>(const SessionProfile&,
                                                                                    const SessionLogin&)>
        open;
    // Whether a remote-desktop setting differs between the two profiles.
    std::function<bool(const SessionProfile&, const SessionProfile&)> settings_changed;
};

void register_remote_desktop_services(RemoteDesktopServices services);
RemoteDesktopServices remote_desktop_services();

}  // namespace kv
