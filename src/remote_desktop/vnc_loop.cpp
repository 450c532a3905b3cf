/*
 * Runs one VNC session from the password question to the sentence that tells the user why it
 * ended. After the handshake a single loop alternates between the tab's requests, a possible
 * desktop resize and one server message, sleeping in poll when there is nothing to do. Decoded
 * rectangles are collected until their update is complete, then copied to the shared state for the
 * UI, and only then is the next update requested. Input goes the other way, with held keys and
 * buttons remembered so that they can all be released together.
 */
#include "remote_desktop/vnc_loop.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"
#include "core/wake.hpp"
#include "remote_desktop/secret.hpp"
#include "remote_desktop/vnc_keys.hpp"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A wanted size must stay unchanged for the settle time before it is sent, and two resize requests
// lie at least the spacing apart. The idle tick is the longest sleep, so a closed tab is noticed
// even without a wake-up.
constexpr milliseconds kResizeSettle{400};
constexpr milliseconds kResizeSpacing{800};
constexpr milliseconds kIdleTick{1000};

std::string end_text(const VncError& e) {
    switch (e.kind) {
        case VncError::Kind::LoginFailed: return "Login failed: " + e.text;
        case VncError::Kind::LoginCancelled: return "Login cancelled";
        case VncError::Kind::Failed: return e.text;
    }
    return e.text;
}

// The server chooses the desktop name, so it is trimmed and passed through quoted_part before it
// joins the status text; a blank name is left out.
std::string connected_text(const VncSession& s) {
    std::string text = "Connected, " + std::to_string(s.width) + "x" + std::to_string(s.height);
    const std::string_view name = trim(s.name);
    if (!name.empty()) text += " (" + quoted_part(name) + ")";
    return text;
}

// Serves one connected session on the calling thread. It keeps references only, so the session,
// settings, shared state and request queue must outlive it.
class VncLoop {
public:
    VncLoop(VncSession& session, const RemoteSettings& settings, RemoteShared& shared, RequestReceiver& requests)
        : s_(session), settings_(settings), shared_(shared), requests_(requests) {}

    // The first picture is stored before the status becomes Running. Each round empties the
    // request queue first, so input is sent before the next message is read. Any failed step ends
    // the session with its error as the returned text.
    std::string run() {
        store_whole();
        set_remote_status(shared_, remote_status::Running{});
        push_remote_event(shared_, {RemoteEvent::Connected{}});
        push_status_text(shared_, connected_text(s_));
        std::vector<VncEvent> events;
        while (true) {
            while (std::optional<RemoteRequest> request = requests_.try_recv())
                if (auto handled = handle(*request); !handled) return end_text(handled.error());
            if (requests_.disconnected()) return "Disconnected";
            if (auto resized = resize_step(); !resized) return end_text(resized.error());

            wait();
            events.clear();
            // A zero wait, because wait() has already done the sleeping; when it woke for a
            // request or a timeout, this returns with no events.
            if (auto read = vnc_read_message(s_, milliseconds(0), events); !read) return end_text(read.error());
            for (VncEvent& event : events)
                if (auto handled = handle(event); !handled) return end_text(handled.error());
            if (remote_closed(shared_)) return "Disconnected";
        }
    }

private:
    void store_whole() { store_desktop_region(shared_, s_.framebuffer, s_.width, s_.height, {0, 0, s_.width, s_.height}); }

    // Sleeps until the server sends, the tab asks or closes, or a resize is due.
    void wait() {
        // Bytes already taken into the reader no longer show on the socket, so poll could sleep
        // while a message is waiting.
        if (s_.reader().buffered() > 0) return;
        milliseconds timeout = kIdleTick;
        if (candidate_) {
            Clock::time_point due = candidate_->since + kResizeSettle;
            if (last_resize_) due = std::max(due, *last_resize_ + kResizeSpacing);
            // The cast drops fractions of a millisecond, so one is added to avoid waking just
            // before the time is due. A candidate 100 ms old with no earlier resize gives about
            // 301 ms; a due time in the past gives 0.
            timeout = std::clamp(std::chrono::duration_cast<milliseconds>(due - Clock::now()) + milliseconds(1),
                                 milliseconds(0), kIdleTick);
        }
        pollfd fds[2];
        nfds_t n = 0;
        const int socket = s_.transport().descriptor();
        if (socket < 0) return;  // bytes in memory are always ready
        fds[n++] = {socket, POLLIN, 0};
        if (shared_.wake_descriptor() >= 0) fds[n++] = {shared_.wake_descriptor(), POLLIN, 0};
        // fds[1] is filled in only when there is a wake descriptor, hence the check of n. The
        // notification is cleared before the loop drains the queue again, so a request arriving
        // after the clear causes a new wake-up.
        if (::poll(fds, n, static_cast<int>(timeout.count())) > 0 && n > 1 && (fds[1].revents & POLLIN))
            shared_.clear_notifications();
    }

    std::expected<void, VncError> handle(const VncEvent& event) {
        if (const auto* d = std::get_if<vnc_event::Damage>(&event)) {
            // The update's rectangles, a few: only what changed is copied.
            add_box(pending_, {d->x0, d->y0, d->x1, d->y1}, DesktopFrame::kDirtyParts);
        } else if (std::holds_alternative<vnc_event::UpdateDone>(event)) {
            if (!pending_.empty()) {
                std::vector<DesktopRect> rects;
                for (const Box& b : pending_) rects.push_back(as_desktop_rect(b));
                store_desktop_regions(shared_, s_.framebuffer, s_.width, s_.height, rects);
                wake_ui();
                pending_.clear();
            }
            // Sent even when nothing was damaged: each finished update asks for the next, and
            // without this request the server would have no reason to send more.
            return vnc_request_update(s_, true);
        } else if (std::holds_alternative<vnc_event::Resized>(event)) {
            // The framebuffer has a new size, so the whole of it is stored and the collected
            // boxes, which belong to the old picture, are dropped. The request is not incremental
            // because the full contents are needed.
            store_whole();
            push_status_text(shared_, connected_text(s_));
            pending_.clear();
            auto sent = vnc_request_update(s_, false);
            wake_ui();
            return sent;
        } else if (const auto* t = std::get_if<vnc_event::ServerText>(&event)) {
            if (settings_.share_clipboard && !t->text.empty()) push_remote_event(shared_, {RemoteEvent::Clipboard{t->text}});
        }
        return {};
    }

    std::expected<void, VncError> handle(const RemoteRequest& request) {
        if (const auto* input = std::get_if<remote_request::Input>(&request)) {
            for (const RemoteInput& one : input->inputs)
                if (auto sent = handle(one); !sent) return sent;
        } else if (std::holds_alternative<remote_request::ReleaseAll>(request)) {
            // The list is emptied as it is taken, so a later release of the same key finds nothing
            // held. Buttons follow in a single pointer message with an empty mask.
            for (std::uint32_t keysym : std::exchange(held_, {}))
                if (auto sent = vnc_send_key(s_, keysym, false); !sent) return sent;
            if (s_.button_mask != 0) {
                s_.button_mask = 0;
                return vnc_send_pointer(s_);
            }
        } else if (const auto* clip = std::get_if<remote_request::ClipboardText>(&request)) {
            // The same setting governs both directions of the clipboard.
            if (settings_.share_clipboard) return vnc_send_cut_text(s_, clip->text);
        }
        return {};
    }

    std::expected<void, VncError> handle(const RemoteInput& input) {
        namespace ri = remote_input;
        if (const auto* b = std::get_if<ri::ButtonDown>(&input)) return button(b->button, true);
        if (const auto* b = std::get_if<ri::ButtonUp>(&input)) return button(b->button, false);
        if (const auto* m = std::get_if<ri::PointerMove>(&input)) {
            // Positions past the edge stick to the last pixel: on a desktop 1920 wide, 1925
            // becomes 1919.
            s_.pointer_x = std::min<std::uint16_t>(m->x, s_.width - 1);
            s_.pointer_y = std::min<std::uint16_t>(m->y, s_.height - 1);
            return vnc_send_pointer(s_);
        }
        if (const auto* w = std::get_if<ri::Wheel>(&input)) return wheel(w->delta, w->vertical);
        // The lookup must come before held_ changes, since a release finds its shifted keysym
        // there.
        const std::optional<std::uint32_t> keysym = input_to_keysym(input, held_);
        if (!keysym) return {};
        const bool down = std::holds_alternative<ri::KeyDown>(input) || std::holds_alternative<ri::CharDown>(input);
        if (down) {
            // A repeating key is sent as another press but listed once, so releasing everything
            // sends one release for it.
            if (std::find(held_.begin(), held_.end(), *keysym) == held_.end()) held_.push_back(*keysym);
        } else {
            std::erase(held_, *keysym);
        }
        return vnc_send_key(s_, *keysym, down);
    }

    std::expected<void, VncError> button(std::uint8_t number, bool down) {
        // Numbers 0 to 2 become mask bits 1, 2 and 4. Higher bits are the wheel's, so other
        // buttons are ignored.
        if (number > 2) return {};
        const auto bit = static_cast<std::uint8_t>(1U << number);
        s_.button_mask = down ? (s_.button_mask | bit) : (s_.button_mask & ~bit);
        return vnc_send_pointer(s_);
    }

    // Collects wheel movement until it makes a full click of 120 and keeps the rest for next time,
    // separately for each axis. Three deltas of 50 give sums of 50, 100 and 150: one click, with
    // 30 left over. Division rounds toward zero, so -150 gives one click back and leaves -30.
    std::expected<void, VncError> wheel(std::int16_t delta, bool vertical) {
        int& remainder = vertical ? wheel_vertical_ : wheel_horizontal_;
        const int sum = remainder + delta;
        const int clicks = sum / 120;
        remainder = sum - clicks * 120;
        if (clicks == 0) return {};
        std::uint8_t bit = 0;
        if (vertical) bit = sum > 0 ? 8 : 16;
        else bit = sum > 0 ? 64 : 32;
        // The protocol has no wheel message, so each click is a press and release of a wheel
        // button, with other held buttons left in the mask. Clicks beyond 20 in one event are
        // dropped.
        for (int i = 0; i < std::min(std::abs(clicks), 20); ++i) {
            s_.button_mask |= bit;
            if (auto sent = vnc_send_pointer(s_); !sent) return sent;
            s_.button_mask &= static_cast<std::uint8_t>(~bit);
            if (auto sent = vnc_send_pointer(s_); !sent) return sent;
        }
        return {};
    }

    // Asks the server for the wanted desktop size once it has settled; a size fixed in the
    // settings comes before the tab's. If the tab's size last changes at 200 ms, the request goes
    // out at 600 ms at the earliest. A further change at 700 ms settles at 1100 ms but waits until
    // 1400 ms for the spacing.
    std::expected<void, VncError> resize_step() {
        if (!s_.extended_size_seen || s_.screens.empty()) return {};
        std::optional<DesktopSize> wanted = settings_.desktop_size;
        if (!wanted) wanted = requested_desktop_size(shared_).first;
        if (!wanted) return {};
        // Limited before the comparisons below, so that a wish for 5000 under a limit of 4096
        // counts as met at 4096.
        if (const std::uint32_t limit = s_.limits().max_picture_side; limit != 0) {
            wanted->width = static_cast<std::uint16_t>(std::min<std::uint32_t>(wanted->width, limit));
            wanted->height = static_cast<std::uint16_t>(std::min<std::uint32_t>(wanted->height, limit));
        }
        // A size already asked for is not repeated, so a server that refuses it is not asked again
        // every round.
        if (*wanted == DesktopSize{s_.width, s_.height} || (last_requested_ && *wanted == *last_requested_)) {
            candidate_.reset();
            return {};
        }
        const Clock::time_point now = Clock::now();
        if (!candidate_ || candidate_->size != *wanted) {
            candidate_ = Candidate{*wanted, now};
            return {};
        }
        if (now - candidate_->since < kResizeSettle) return {};
        if (last_resize_ && now - *last_resize_ < kResizeSpacing) return {};
        last_resize_ = now;
        last_requested_ = candidate_->size;
        const DesktopSize size = candidate_->size;
        candidate_.reset();
        return vnc_set_desktop_size(s_, size.width, size.height);
    }

    struct Candidate {
        DesktopSize size;
        Clock::time_point since;
    };

    VncSession& s_;
    const RemoteSettings& settings_;
    RemoteShared& shared_;
    RequestReceiver& requests_;
    // Keysyms now down, each listed once; they also tell input_to_keysym whether Shift is held.
    std::vector<std::uint32_t> held_;
    std::vector<Box> pending_;
    // Movement short of a click, from -119 to 119.
    int wheel_vertical_ = 0;
    int wheel_horizontal_ = 0;
    std::optional<Candidate> candidate_;
    std::optional<DesktopSize> last_requested_;
    std::optional<Clock::time_point> last_resize_;
};

}  // namespace

// Performs the handshake and then runs the loop until the session ends, returning the text for the
// user. was_connected is set only once the handshake has succeeded, which lets the caller tell a
// failed login from a session that ended later.
std::string run_vnc_transport(std::unique_ptr<VncTransport> transport, RemoteSettings settings,
                              RemoteShared& shared, RequestReceiver& requests, bool& was_connected,
                              VncLimits limits) {
    // The saved password answers the first question only; copies of it are
    // wiped once it has been handed over.
    std::string saved;
    bool have_saved = false;
    if (settings.saved_credentials) {
        // An empty saved password counts as none, so the user is asked instead.
        have_saved = !settings.saved_credentials->password.empty();
        saved = settings.saved_credentials->password;
        wipe_secret(settings.saved_credentials->password);
    }
    VncPasswordSource password = [&]() -> std::optional<std::string> {
        if (have_saved) {
            have_saved = false;
            std::optional<std::string> out(saved);
            wipe_secret(saved);
            return out;
        }
        const std::string prompt = settings.login_prompt.empty() ? "This VNC server asks for its password."
                                                                 : settings.login_prompt;
        auto answer = ask_credentials(shared, requests, "", "", prompt);
        if (!answer) return std::nullopt;
        std::optional<std::string> out(answer->password);
        wipe_secret(answer->password);
        return out;
    };
    // A limit given by the caller wins; 0 means none was given, and the settings supply it.
    if (limits.max_picture_side == 0) limits.max_picture_side = settings.max_picture_side;
    auto session = vnc_handshake(std::move(transport), password, limits);
    // Needed for servers that never ask for a password, where the callback has not wiped the saved
    // one.
    wipe_secret(saved);
    if (!session) return end_text(session.error());
    was_connected = true;
    VncLoop loop(**session, settings, shared, requests);
    return loop.run();
}

std::string run_vnc_session(UniqueFd socket, RemoteSettings settings, RemoteShared& shared,
                            RequestReceiver& requests, bool& was_connected, VncLimits limits) {
    return run_vnc_transport(socket_transport(std::move(socket)), std::move(settings), shared, requests, was_connected,
                             limits);
}

}  // namespace kv
