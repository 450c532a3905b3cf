/*
 * Runs the tab's side of a remote desktop: each connection attempt gets a detached thread, a fresh
 * RemoteShared and a fresh request channel, while the handle keeps what outlives an attempt, such
 * as the login and options. Requests go down the channel, followed by a wake-up; events, status
 * and picture size come back through the shared state under its mutex. take_remote_events also
 * moves the login state on, so the events must be fetched for a login to be remembered or
 * forgotten. A count of running threads lets the program wait for them.
 */
#include "remote_desktop/remote_desktop.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <openssl/crypto.h>

#include "certs/known_certificates.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "remote_desktop/session_thread.hpp"

namespace kv {

namespace {

// The session threads still running. Never destroyed, as a thread may end
// while the process exits.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable ended;
    // Raised before a thread is spawned; lowered as the thread leaves, or by
    // start_remote_connection when the spawn fails.
    int count = 0;
};
LiveThreads& live_threads() {
    static LiveThreads* const live = new LiveThreads;
    return *live;
}

// Clamps before narrowing: 70000 becomes 8192, where a cast first would have made it 4464.
std::uint16_t clamp_side(std::uint32_t value) { return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(value, 200, 8192)); }

// Drops the request when no attempt is open. The wake-up comes after the send, so a woken session
// finds the request already queued.
void send(RemoteDesktop& handle, RemoteRequest request) {
    if (!handle.requests) return;
    if (handle.requests->send(std::move(request))) handle.shared->notify();
}

// Tells the attempt to end but does not wait for its thread. The flag is set before the wake-up,
// so a woken thread sees it. handle.shared is used unchecked and must not be null.
void end_attempt(RemoteDesktop& handle) {
    {
        std::lock_guard lock(handle.shared->mutex);
        handle.shared->closed = true;
    }
    handle.shared->notify();
    handle.requests.reset();
}

}  // namespace

// The thread may outlive the handle: it works on its own reference to the shared state and its own
// copies of the settings and profile.
RemoteDesktop::~RemoteDesktop() { close_remote_desktop(*this); }

void RemoteDesktop::restart(const SessionProfile& profile) { start_remote_connection(*this, profile); }
void RemoteDesktop::close() { close_remote_desktop(*this); }
std::vector<RemoteEvent> RemoteDesktop::take_events() { return take_remote_events(*this); }
void RemoteDesktop::type_text(std::string_view text) { kv::type_text(*this, text); }
// Hands a login out once. One appears only after take_remote_events has seen Connected for a login
// given to submit_login_remembered.
std::optional<DesktopLogin> RemoteDesktop::take_login_to_remember() {
    return std::exchange(credentials_to_remember, std::nullopt);
}

namespace {

// The user and domain to ask with (the hint's user when it names one, else
// the profile's), and the hint's message.
void apply_login_hint(RemoteSettings& s, const SessionProfile& profile, const LoginHint* hint) {
    std::string user_text = profile.username;
    if (hint && !trim(hint->user).empty()) user_text = std::string(trim(hint->user));
    auto [user, domain] = split_user_domain(user_text, profile.rdp_domain);
    s.user = std::move(user);
    s.domain = std::move(domain);
    if (hint) s.login_prompt = hint->message;
}

// On the attempt's own thread: the login read from the password store goes
// into the settings, as a saved login or as the prompt to ask with.
void take_read_login(RemoteSettings& s, const SessionProfile& profile, RemoteShared& shared,
                     const DesktopLoginRead& read) {
    // The callback lets the store's reader show the waiting text in the tab before it blocks.
    auto login = read([&shared] { push_status_text(shared, std::string(kWaitingForPasswordStore)); });
    if (auto* found = std::get_if<DesktopLogin>(&login)) {
        s.saved_credentials = std::move(*found);
        // A move can leave the characters behind in the source, as with a short string kept inside
        // its object, so the source is wiped too.
        wipe(found->password);
    } else {
        apply_login_hint(s, profile, &std::get<DesktopLoginPrompt>(login));
    }
}

}  // namespace

RemoteSettings remote_settings_for(const RemoteDesktop& handle, const SessionProfile& profile) {
    RemoteSettings s;
    s.host = std::string(trim(profile.hostname));
    // A login already held for this session wins over the hint, whose user and message serve only
    // for asking.
    const bool hinted = handle.login_hint && !handle.session_credentials;
    apply_login_hint(s, profile, hinted ? &*handle.login_hint : nullptr);
    s.certificates_path = handle.certificates_path;
    s.saved_credentials = handle.session_credentials;
    if (!profile.rdp_fit) {
        // RDP's display control takes no odd width, so the lowest bit is cleared after the clamp:
        // 1367 becomes 1366. The lower limit of 200 is even, so the result never falls below it.
        const std::uint16_t width = clamp_side(profile.rdp_width) & ~std::uint16_t{1};
        s.desktop_size = DesktopSize{width, clamp_side(profile.rdp_height)};
    }
    s.is_vnc = profile.protocol == Protocol::Vnc;
    // Port 0 in the profile means the protocol's usual port. is_vnc must be set before this line.
    s.port = profile.port != 0 ? profile.port : (s.is_vnc ? 5900 : 3389);
    s.share_clipboard = profile.rdp_clipboard;
    s.ignore_certificate = profile.rdp_ignore_certificate;
    s.max_picture_side = handle.options.max_picture_side;
    return s;
}

// Ends the old attempt, builds the new one aside, and switches the handle over at the end. A
// failed spawn is not returned but arrives as a Closed event, so callers handle it like any other
// end.
void start_remote_connection(RemoteDesktop& handle, const SessionProfile& profile) {
    end_attempt(handle);
    ++handle.attempt;
    handle.share_clipboard = profile.rdp_clipboard;
    handle.external = profile.rdp_external && profile.protocol != Protocol::Vnc;
    handle.is_vnc = profile.protocol == Protocol::Vnc;

    // The old thread may still be writing to the old state; with a new one its late events cannot
    // mix into this attempt.
    auto next = std::make_shared<RemoteShared>();
    {
        std::lock_guard lock(handle.shared->mutex);
        // The tab's last size goes along, so the new session knows it without waiting for another
        // request_desktop_size.
        next->requested_size = handle.shared->requested_size;
        next->scale_percent = handle.shared->scale_percent;
    }
    auto [sender, receiver] = channel<RemoteRequest>();
    RemoteSettings settings = remote_settings_for(handle, profile);

    // A login to read from the password store is read by the attempt's thread,
    // unless the user typed one meanwhile.
    DesktopLoginRead read_login = handle.session_credentials ? DesktopLoginRead{} : handle.options.read_login;

    // std::function needs a copyable callable, so the receiver rides in a shared_ptr. It is moved
    // out when the body runs, so a body may run only once.
    std::function<void(RemoteSettings)> body;
    if (handle.external) {
        auto run = handle.options.bodies.external ? handle.options.bodies.external : run_external_rdp;
        body = [run, profile, next, receiver = std::make_shared<RequestReceiver>(std::move(receiver))](
                   RemoteSettings settings) mutable {
            run(std::move(settings), std::move(profile), next, std::move(*receiver));
        };
    } else {
        auto run = handle.options.bodies.built_in ? handle.options.bodies.built_in : run_remote_desktop;
        body = [run, next, receiver = std::make_shared<RequestReceiver>(std::move(receiver))](
                   RemoteSettings settings) mutable { run(std::move(settings), next, std::move(*receiver)); };
    }
    {
        std::lock_guard lock(live_threads().mutex);
        // Counted before the spawn: if the thread counted itself, a wait in between could see 0
        // and return too early.
        ++live_threads().count;
    }
    auto counted = [body = std::move(body), settings = std::move(settings), read_login = std::move(read_login),
                    profile, next]() mutable {
        // Declared first, so it is destroyed after the other locals and lowers the count on the
        // early return below as well as at the normal end.
        struct Leaving {
            ~Leaving() {
                LiveThreads& live = live_threads();
                std::lock_guard lock(live.mutex);
                --live.count;
                live.ended.notify_all();
            }
        } leaving;
        if (read_login) {
            take_read_login(settings, profile, *next, read_login);
            // The tab may have gone while the store kept the thread waiting.
            if (remote_closed(*next)) return;
        }
        body(std::move(settings));
        // The thread's own OpenSSL state goes now rather than in a thread
        // exit handler, which could run after the process has begun to end.
        OPENSSL_thread_stop();
    };
    auto thread = spawn_thread("rdp", std::move(counted));
    if (thread) {
        thread->detach();
    } else {
        {
            // The thread never ran, so Leaving did not lower the count.
            std::lock_guard lock(live_threads().mutex);
            --live_threads().count;
        }
        std::lock_guard lock(next->mutex);
        next->events.push_back({RemoteEvent::Closed{"Cannot start the RDP connection: " + thread.error(), false}});
    }

    // The thread's closures hold their own references to next, so it can be moved into the handle.
    // Held keys and the last pointer position belong to the old session and are cleared with it.
    handle.shared = std::move(next);
    handle.requests = std::move(sender);
    handle.key_state = {};
    handle.last_pointer.reset();
}

void close_remote_desktop(RemoteDesktop& handle) { end_attempt(handle); }

// Only waits and asks no thread to end, so close the attempts first. Gives false when the limit
// passes with threads still running, and true at once when there are none.
bool wait_for_remote_desktop_threads(std::chrono::milliseconds limit) {
    LiveThreads& live = live_threads();
    std::unique_lock lock(live.mutex);
    return live.ended.wait_for(lock, limit, [&] { return live.count == 0; });
}

std::vector<RemoteDesktopEvent> take_remote_events(RemoteDesktop& handle) {
    std::vector<RemoteDesktopEvent> events;
    {
        std::lock_guard lock(handle.shared->mutex);
        // The swap keeps the lock short; the handle's own fields are then updated without holding
        // up the session thread.
        events.swap(handle.shared->events);
    }
    for (RemoteDesktopEvent& event : events) {
        if (std::holds_alternative<RemoteEvent::Connected>(event.value)) {
            // The login is offered for saving only now that the server has accepted it. Events are
            // handled in order, so a Closed later in the same batch does not take it back.
            if (handle.pending_remember)
                handle.credentials_to_remember = std::exchange(handle.pending_remember, std::nullopt);
        } else if (const auto* closed = std::get_if<RemoteEvent::Closed>(&event.value)) {
            // Depends on the wording in rdp_connect_failure_text and login_error_text. An account
            // restriction or an expired password matches neither test, so the login is kept then.
            if (closed->text.starts_with("Login failed") ||
                closed->text.find("refused the user name") != std::string::npos) {
                // The next attempt asks instead of trying the same login again.
                handle.session_credentials.reset();
                handle.options.read_login = nullptr;
            }
            handle.pending_remember.reset();
        } else if (const auto* clip = std::get_if<RemoteEvent::Clipboard>(&event.value)) {
            // Noted so that send_clipboard_text does not send the server's own text back to it.
            handle.last_clipboard = clip->text;
        }
    }
    return events;
}

RemoteStatus read_remote_status(RemoteDesktop& handle) {
    std::lock_guard lock(handle.shared->mutex);
    return handle.shared->status;
}

// The size of the picture received, which can differ from the requested size.
DesktopSize desktop_size(RemoteDesktop& handle) {
    std::lock_guard lock(handle.shared->mutex);
    return {handle.shared->frame.width, handle.shared->frame.height};
}

void send_remote_request(RemoteDesktop& handle, std::vector<RemoteInput> inputs) {
    if (inputs.empty()) return;
    send(handle, remote_request::Input{std::move(inputs)});
}

void release_all_keys(RemoteDesktop& handle) {
    handle.key_state = {};
    send(handle, remote_request::ReleaseAll{});
}

void send_clipboard_text(RemoteDesktop& handle, std::string_view text) {
    if (!handle.share_clipboard || text.empty()) return;
    // Stops the echo: after the server's "abc" has arrived, offering "abc" sends nothing. It also
    // skips a text just sent.
    if (handle.last_clipboard && *handle.last_clipboard == text) return;
    handle.last_clipboard = std::string(text);
    send(handle, remote_request::ClipboardText{std::string(text)});
}

void answer_certificate(RemoteDesktop& handle, bool trust) { send(handle, remote_request::CertificateAnswer{trust}); }

void submit_login(RemoteDesktop& handle, std::optional<RemoteCredentials> credentials) {
    // Cleared first, so a login sent without remembering cannot cause an earlier one to be saved.
    handle.pending_remember.reset();
    // A login without a password is still sent, but not kept for the next attempt.
    if (credentials && !credentials->password.empty()) handle.session_credentials = *credentials;
    send(handle, remote_request::Login{std::move(credentials)});
}

void submit_login_remembered(RemoteDesktop& handle, RemoteCredentials credentials) {
    submit_login(handle, credentials);
    // Must follow submit_login, which clears pending_remember.
    if (!credentials.password.empty()) handle.pending_remember = std::move(credentials);
}

// The size goes into the shared state rather than the channel, so a quick run of resizes leaves
// only the newest to read. An unchanged size and scale wake nobody.
void request_desktop_size(RemoteDesktop& handle, std::uint16_t width, std::uint16_t height,
                          std::uint32_t scale_percent) {
    bool changed = false;
    {
        std::lock_guard lock(handle.shared->mutex);
        const DesktopSize size{width, height};
        changed = handle.shared->requested_size != size || handle.shared->scale_percent != scale_percent;
        handle.shared->requested_size = size;
        handle.shared->scale_percent = scale_percent;
    }
    if (changed) handle.shared->notify();
}

void type_text(RemoteDesktop& handle, std::string_view text) { send_remote_request(handle, type_text_inputs(text)); }

bool remote_settings_changed(const SessionProfile& a, const SessionProfile& b) {
    return a.hostname != b.hostname || a.port != b.port || a.username != b.username || a.rdp_domain != b.rdp_domain ||
           a.rdp_credential != b.rdp_credential || a.rdp_width != b.rdp_width || a.rdp_height != b.rdp_height ||
           a.rdp_fit != b.rdp_fit || a.rdp_clipboard != b.rdp_clipboard || a.rdp_external != b.rdp_external ||
           a.rdp_ignore_certificate != b.rdp_ignore_certificate || a.rdp_program != b.rdp_program;
}

std::unique_ptr<RemoteDesktop> open_remote_desktop(const SessionProfile& profile,
                                                   std::optional<RemoteCredentials> credentials,
                                                   std::filesystem::path certificates_path,
                                                   std::optional<LoginHint> hint, RemoteDesktopOptions options) {
    auto handle = std::make_unique<RemoteDesktop>();
    // These fields must be filled before start_remote_connection, which reads them to build the
    // settings and the thread.
    handle->session_credentials = std::move(credentials);
    handle->login_hint = std::move(hint);
    handle->certificates_path = std::move(certificates_path);
    handle->options = std::move(options);
    start_remote_connection(*handle, profile);
    return handle;
}

RemoteDesktopServices remote_desktop_services_for(std::function<std::uint32_t()> max_picture_side) {
    RemoteDesktopServices services;
    services.open = [max_picture_side](const SessionProfile& profile, const SessionLogin& login)
        -> std::expected<std::unique_ptr<RemoteDesktopSession>, std::string> {
        RemoteDesktopOptions options;
        // Asked at each open, so a limit that becomes known later still counts; without the
        // function the option keeps its default.
        if (max_picture_side) options.max_picture_side = max_picture_side();
        options.read_login = login.read_desktop_login;
        return open_remote_desktop(profile, login.desktop_login, rdp_certificates_path(), login.login_prompt,
                                   std::move(options));
    };
    services.settings_changed = remote_settings_changed;
    return services;
}

}  // namespace kv
