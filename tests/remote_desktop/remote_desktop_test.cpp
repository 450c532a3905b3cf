// The handle of a remote-desktop tab: the settings an attempt starts from,
// what its requests do, what the events it takes do to it, and a new attempt.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "remote_desktop/remote_desktop.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Session threads that keep what they were given and end at once.
struct Attempts {
    // What one attempt was handed. Holding the receiver keeps the channel open after the thread
    // has ended, so a test can still read what the handle sent.
    struct One {
        RemoteSettings settings;
        RemoteSharedPtr shared;
        RequestReceiver requests;
    };
    // Guards `started`, which the session threads append to while the test thread waits on
    // `arrived`.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<One> started;

    // The body captures `this`, so an Attempts has to outlive the handle opened with it; the tests
    // declare it first.
    RemoteBodies bodies() {
        RemoteBodies b;
        b.built_in = [this](RemoteSettings settings, RemoteSharedPtr shared, RequestReceiver requests) {
            std::lock_guard lock(mutex);
            started.push_back({std::move(settings), std::move(shared), std::move(requests)});
            arrived.notify_all();
        };
        return b;
    }
    // Attempts count from 1. After 30 s without the nth, `at` throws, which fails the test instead
    // of hanging it. The reference points into the vector and may dangle once a later attempt is
    // appended, so tests that start another one copy what they need.
    One& wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 30s, [&] { return started.size() >= n; });
        return started.at(n - 1);
    }
    // Everything queued for the attempt, in order.
    std::vector<RemoteRequest> drain(std::size_t n) {
        // `try_recv` does not wait, so this returns what is queued by now and empties the channel;
        // a second drain shows only later requests.
        std::vector<RemoteRequest> out;
        while (auto r = wait_for(n).requests.try_recv()) out.push_back(std::move(*r));
        return out;
    }
};

// The blanks around the host and the port 0 are deliberate: the settings have to come out with the
// trimmed name and the protocol's default port.
SessionProfile vnc_profile() {
    SessionProfile p;
    p.protocol = Protocol::Vnc;
    p.hostname = "  desk.example ";
    p.port = 0;
    return p;
}

// Opens a tab whose built-in session is replaced by the recording body, so no connection is made
// to the profile's host.
std::unique_ptr<RemoteDesktop> open(Attempts& attempts, const SessionProfile& profile,
                                    std::optional<RemoteCredentials> credentials = std::nullopt,
                                    std::optional<LoginHint> hint = std::nullopt) {
    RemoteDesktopOptions options;
    options.bodies = attempts.bodies();
    return open_remote_desktop(profile, std::move(credentials), "/tmp/known", std::move(hint), std::move(options));
}

TEST(RemoteSettings, BuiltFromTheProfile) {
    struct Case {
        const char* name;
        Protocol protocol;
        bool fit;
        std::uint16_t width, height;
        std::optional<DesktopSize> size;
        std::uint16_t port;
    };
    // Sizes are limited and the width made even: 100x9000 becomes 200x8192, and 1281x799 becomes
    // 1280x799, the odd height staying. With fit on, the profile's size is ignored and none is
    // set.
    const Case cases[] = {
        {"small and tall", Protocol::Rdp, false, 100, 9000, DesktopSize{200, 8192}, 3389},
        {"odd width", Protocol::Vnc, false, 1281, 799, DesktopSize{1280, 799}, 5900},
        {"fit to the tab", Protocol::Rdp, true, 1281, 799, std::nullopt, 3389},
    };
    for (const Case& c : cases) {
        Attempts attempts;
        SessionProfile p = vnc_profile();
        p.protocol = c.protocol;
        p.rdp_fit = c.fit;
        p.rdp_width = c.width;
        p.rdp_height = c.height;
        auto handle = open(attempts, p);
        // A reference is enough here, as this Attempts sees a single attempt.
        const RemoteSettings& s = attempts.wait_for(1).settings;
        EXPECT_EQ(s.desktop_size, c.size) << c.name;
        EXPECT_EQ(s.port, c.port) << c.name;
        EXPECT_EQ(s.host, "desk.example") << c.name;
        EXPECT_EQ(s.is_vnc, c.protocol == Protocol::Vnc) << c.name;
    }

    using Pair = std::pair<std::string, std::string>;
    // The domain is split off at the first backslash, so "A\B\c" gives user "B\c" in domain "A". A
    // separately given domain wins over the prefix, which is still removed from the user, and a
    // name with "@" is left whole.
    EXPECT_EQ(split_user_domain(" CORP\\ann ", ""), (Pair{"ann", "CORP"}));
    EXPECT_EQ(split_user_domain("CORP\\ann", " HQ "), (Pair{"ann", "HQ"}));
    EXPECT_EQ(split_user_domain("A\\B\\c", ""), (Pair{"B\\c", "A"}));
    EXPECT_EQ(split_user_domain("ann@corp.example", "X"), (Pair{"ann@corp.example", "X"}));

    // A login hint names the user and the prompt until credentials are known.
    Attempts attempts;
    SessionProfile p = vnc_profile();
    p.protocol = Protocol::Rdp;
    p.username = "profile-user";
    p.rdp_domain = "DOM";
    // The hint's user is trimmed and goes before the profile's, while the domain still comes from
    // the profile.
    auto handle = open(attempts, p, std::nullopt, LoginHint{" hinted ", "Type it here."});
    EXPECT_EQ(attempts.wait_for(1).settings.user, "hinted");
    EXPECT_EQ(attempts.wait_for(1).settings.domain, "DOM");
    EXPECT_EQ(attempts.wait_for(1).settings.login_prompt, "Type it here.");
    // With credentials in the session the hint no longer counts: the user is the profile's again,
    // the prompt is empty and the typed login travels as the saved one.
    handle->session_credentials = RemoteCredentials{"typed", "pw", ""};
    start_remote_connection(*handle, p);
    EXPECT_EQ(attempts.wait_for(2).settings.user, "profile-user");
    EXPECT_EQ(attempts.wait_for(2).settings.login_prompt, "");
    EXPECT_EQ(attempts.wait_for(2).settings.saved_credentials->user, "typed");
}

TEST(RemoteDesktopHandle, RequestsAndWhatIsNotSent) {
    Attempts attempts;
    SessionProfile p = vnc_profile();
    p.rdp_clipboard = true;
    auto handle = open(attempts, p);
    attempts.wait_for(1);

    send_remote_request(*handle, {});
    send_clipboard_text(*handle, "");
    send_clipboard_text(*handle, "one");
    send_clipboard_text(*handle, "one");  // unchanged
    type_text(*handle, "\a");             // nothing left to type
    release_all_keys(*handle);
    answer_certificate(*handle, true);
    const auto requests = attempts.drain(1);
    // Seven calls leave three requests: the empty list, the empty text, the repeated "one" and the
    // lone control character send nothing.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(std::get<remote_request::ClipboardText>(requests[0]).text, "one");
    EXPECT_TRUE(std::holds_alternative<remote_request::ReleaseAll>(requests[1]));
    EXPECT_TRUE(std::get<remote_request::CertificateAnswer>(requests[2]).trust);

    // Text the remote computer copied is not offered back to it.
    {
        // Events are queued under the shared mutex, as the session's side of this state is used
        // from another thread.
        std::lock_guard lock(handle->shared->mutex);
        handle->shared->events.push_back({RemoteEvent::Clipboard{"from there"}});
    }
    // The event has to be taken before the send below, since it is in taking it that the handle
    // learns which text came from the remote side.
    EXPECT_EQ(take_remote_events(*handle).size(), 1U);
    send_clipboard_text(*handle, "from there");
    EXPECT_TRUE(attempts.drain(1).empty());

    // Sharing off: nothing at all.
    handle->share_clipboard = false;
    // This text is neither the last one sent nor the last one received, so only the switch can
    // hold it back.
    send_clipboard_text(*handle, "other");
    EXPECT_TRUE(attempts.drain(1).empty());
}

TEST(RemoteDesktopHandle, TypedCredentialsAndRememberingThem) {
    Attempts attempts;
    auto handle = open(attempts, vnc_profile());
    attempts.wait_for(1);
    // Plays the session's part: puts an event where `take_remote_events` will find it.
    auto queue = [&](RemoteEvent event) {
        std::lock_guard lock(handle->shared->mutex);
        handle->shared->events.push_back(std::move(event));
    };

    // An empty password is sent once but neither kept nor remembered.
    submit_login_remembered(*handle, {"", "", ""});
    EXPECT_FALSE(handle->session_credentials);
    EXPECT_FALSE(handle->pending_remember);

    submit_login_remembered(*handle, {"", "secret", ""});
    EXPECT_EQ(handle->session_credentials->password, "secret");
    // The typed login is offered for remembering after the server has accepted it, hence the
    // Connected event before the next check.
    queue({RemoteEvent::Connected{}});
    take_remote_events(*handle);
    // Taking the login hands it over once; the second call finds nothing, so it cannot be stored
    // twice.
    EXPECT_EQ(handle->take_login_to_remember()->password, "secret");
    EXPECT_FALSE(handle->take_login_to_remember());

    // A plain disconnect keeps the typed password; a failed login forgets it.
    queue({RemoteEvent::Closed{"Disconnected", true}});
    take_remote_events(*handle);
    EXPECT_TRUE(handle->session_credentials);
    // Both Closed events carry the same flag, so the text is what separates a failed login from a
    // plain disconnect here.
    queue({RemoteEvent::Closed{"Login failed: The VNC password was not accepted.", true}});
    take_remote_events(*handle);
    EXPECT_FALSE(handle->session_credentials);

    submit_login(*handle, std::nullopt);
    const auto requests = attempts.drain(1);
    // One Login request for each submit: the empty password, "secret", and the cancellation, which
    // carries no credentials.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_FALSE(std::get<remote_request::Login>(requests[2]).credentials);
}

// A login kept in the desktop password store is read by each attempt's own
// thread, which says that it waits while the store does; the tab never
// waits. What it read becomes the saved login or the prompt to ask with.
TEST(RemoteDesktopHandle, AStoredLoginIsReadByTheAttemptsThread) {
    // Everything the reader below captures by reference is declared before the handle, so it is
    // destroyed after it.
    Attempts attempts;
    std::mutex mutex;
    std::condition_variable changed;
    // Stays true once set, so only the first read blocks.
    bool answer = false;
    int reads = 0;
    std::variant<DesktopLogin, DesktopLoginPrompt> stored = DesktopLogin{"ann", "s3cret", "CORP"};
    SessionProfile p = vnc_profile();
    p.protocol = Protocol::Rdp;
    p.username = "profile-user";
    RemoteDesktopOptions options;
    options.bodies = attempts.bodies();
    options.read_login = [&](const std::function<void()>& waiting) {
        // Called before `reads` is raised, so once the test sees `reads == 1` the waiting status
        // is already in the event queue.
        waiting();
        std::unique_lock lock(mutex);
        ++reads;
        changed.notify_all();
        changed.wait(lock, [&] { return answer; });
        return stored;
    };
    // This has to return while the reader is still blocked: `answer` is set further down on this
    // same thread, so an open that waited for the store would never finish.
    auto handle = open_remote_desktop(p, std::nullopt, "/tmp/known", std::nullopt, options);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return reads == 1; }));
    }
    const std::vector<RemoteDesktopEvent> events = take_remote_events(*handle);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(std::get<RemoteEvent::Status>(events[0].value).text,
              "Waiting for the desktop password store\xE2\x80\xA6");
    {
        std::lock_guard lock(mutex);
        answer = true;
        changed.notify_all();
    }
    // Copied, because later attempts grow the vector this would refer to.
    const RemoteSettings first = attempts.wait_for(1).settings;
    ASSERT_TRUE(first.saved_credentials);
    EXPECT_EQ(first.saved_credentials->user, "ann");
    EXPECT_EQ(first.saved_credentials->password, "s3cret");
    EXPECT_EQ(first.saved_credentials->domain, "CORP");

    // Nothing stored: the prompt, with the credential's user name.
    stored = DesktopLoginPrompt{"ann", "Type it here."};
    // `stored` could be changed without the lock: the first attempt's body has run, so its read is
    // over, and the next reader starts only with this call.
    start_remote_connection(*handle, p);
    const RemoteSettings second = attempts.wait_for(2).settings;
    EXPECT_FALSE(second.saved_credentials);
    // The user name from the store's prompt goes before the profile's "profile-user".
    EXPECT_EQ(second.user, "ann");
    EXPECT_EQ(second.login_prompt, "Type it here.");

    // A typed login is used as it is; after a failed login the next attempt
    // asks instead of reading the same password again.
    handle->session_credentials = RemoteCredentials{"typed", "pw", ""};
    start_remote_connection(*handle, p);
    EXPECT_EQ(attempts.wait_for(3).settings.saved_credentials->user, "typed");
    {
        std::lock_guard lock(handle->shared->mutex);
        handle->shared->events.push_back({RemoteEvent::Closed{"Login failed: wrong password", true}});
    }
    // The handle has to take the Closed event before the restart, because a new attempt gets a
    // shared state of its own and the failure would go unnoticed.
    take_remote_events(*handle);
    start_remote_connection(*handle, p);
    EXPECT_FALSE(attempts.wait_for(4).settings.saved_credentials);
    std::lock_guard lock(mutex);
    // Attempts 1 and 2 read the store; 3 used the typed login and 4 followed a failed one, so
    // neither added a read.
    EXPECT_EQ(reads, 2);
}

TEST(RemoteDesktopHandle, ANewAttemptStartsCleanWithThePaneSize) {
    Attempts attempts;
    auto handle = open(attempts, vnc_profile());
    // Keeps the first attempt's state alive, so it can be inspected after the handle has moved on
    // to the second.
    RemoteSharedPtr first = attempts.wait_for(1).shared;
    request_desktop_size(*handle, 1000, 700, 150);
    {
        std::lock_guard lock(first->mutex);
        // Gives the first attempt a picture and a running status, so the 0x0 size and Connecting
        // seen later prove that the second starts from fresh state.
        resize_desktop_frame(first->frame, 4, 4);
        first->status = remote_status::Running{};
    }
    // Of these three, the key state and the pointer belong to the old connection and are reset;
    // the password in the form is the user's input and survives.
    handle->key_state.shift = true;
    handle->last_pointer = std::pair<std::uint16_t, std::uint16_t>{3, 3};
    handle->form_password = "kept";

    start_remote_connection(*handle, vnc_profile());
    RemoteSharedPtr second = attempts.wait_for(2).shared;
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(handle->attempt, 2U);
    // The pane size and scale asked of the first attempt carry over, so the second can start at
    // the right size without a new request.
    EXPECT_EQ(second->requested_size, (DesktopSize{1000, 700}));
    EXPECT_EQ(second->scale_percent, 150U);
    EXPECT_EQ(desktop_size(*handle), (DesktopSize{0, 0}));
    EXPECT_TRUE(std::holds_alternative<remote_status::Connecting>(read_remote_status(*handle)));
    EXPECT_FALSE(handle->key_state.shift);
    EXPECT_FALSE(handle->last_pointer);
    EXPECT_EQ(handle->form_password, "kept");

    // Requests go to the new attempt only; the old one's channel is gone.
    release_all_keys(*handle);
    EXPECT_EQ(attempts.drain(2).size(), 1U);
    // The test still holds the old receiver, so this shows that the handle let go of the sending
    // end.
    EXPECT_TRUE(attempts.wait_for(1).requests.disconnected());

    close_remote_desktop(*handle);
    EXPECT_TRUE(second->closed);
    release_all_keys(*handle);
    EXPECT_TRUE(attempts.drain(2).empty());
}

// The built-in RDP client asks for the login when none was saved; cancelling
// ends the tab with its sentence.
TEST(RemoteDesktopHandle, RdpTabAsksForTheLoginAndCancelEndsIt) {
    SessionProfile p = vnc_profile();
    p.protocol = Protocol::Rdp;
    p.username = "CORP\\alice";
    // No bodies are passed, so the built-in client itself runs. The question shows "CORP\alice"
    // already split into user and domain.
    auto handle = open_remote_desktop(p, std::nullopt, "/tmp/known", std::nullopt);
    // One deadline for both loops below, so the whole test waits at most about 30 s for the
    // client.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!std::holds_alternative<remote_status::LoginQuestion>(read_remote_status(*handle)) &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    const RemoteStatus asked = read_remote_status(*handle);
    ASSERT_TRUE(std::holds_alternative<remote_status::LoginQuestion>(asked));
    EXPECT_EQ(std::get<remote_status::LoginQuestion>(asked).user, "alice");
    EXPECT_EQ(std::get<remote_status::LoginQuestion>(asked).domain, "CORP");
    submit_login(*handle, std::nullopt);
    std::optional<RemoteEvent::Closed> closed;
    while (!closed && std::chrono::steady_clock::now() < give_up) {
        // A call may return several events, status texts among them; only a Closed one ends the
        // wait.
        for (RemoteEvent& e : handle->take_events())
            if (auto* end = std::get_if<RemoteEvent::Closed>(&e.value)) closed = *end;
        if (!closed) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->text, "Login cancelled");
    close_remote_desktop(*handle);
}

TEST(RemoteShared, TheLoginQuestionEndsWhenTheTabCloses) {
    auto shared = std::make_shared<RemoteShared>();
    auto [sender, receiver] = channel<RemoteRequest>();
    // Queued ahead of the login to show that the question passes over requests that don't answer
    // it.
    sender.send(remote_request::ReleaseAll{});
    sender.send(remote_request::Login{RemoteCredentials{"u", "p", ""}});
    auto answer = ask_credentials(*shared, receiver, "u", "", "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->password, "p");
    EXPECT_TRUE(std::holds_alternative<remote_status::Connecting>(shared->status));
    EXPECT_EQ(std::get<RemoteEvent::Status>(shared->events.at(0).value).text, "Waiting for the user name and password");

    // Only the flag is set: nothing is sent and the sender stays open, so the waiting question has
    // to notice `closed` by itself.
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(shared->mutex);
        shared->closed = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ask_credentials(*shared, receiver, "", "", "prompt"));
    closer.join();
    // A generous bound: it shows that the wait ended because of the flag, not how quickly.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(RemoteShared, StoredRegionsAreMarkedChangedInAFewParts) {
    RemoteShared shared;
    // 4x3 pixels of 4 bytes. Each byte holds its own index, so a copied value tells which place it
    // came from.
    std::vector<std::uint8_t> picture(4 * 3 * 4);
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i);
    // Rectangles are left, top, right, bottom, with the last two exclusive: this one is the single
    // pixel (1,1), whose bytes start at offset 20.
    store_desktop_region(shared, picture, 4, 3, {1, 1, 2, 2});
    // The first store takes the picture's size: a black frame, wholly dirty.
    EXPECT_EQ(shared.frame.dirty, (DesktopRect{0, 0, 4, 3}));
    EXPECT_EQ(shared.frame.pixels[(1 * 4 + 1) * 4], picture[(1 * 4 + 1) * 4]);
    EXPECT_EQ(shared.frame.pixels[0], 0);
    // The source has 3 at this byte, so 255 shows that the pixel outside the region is opaque
    // black and not copied.
    EXPECT_EQ(shared.frame.pixels[3], 255);
    EXPECT_EQ(take_dirty(shared.frame), std::vector{(DesktopRect{0, 0, 4, 3})});
    EXPECT_FALSE(shared.frame.dirty);
    store_desktop_region(shared, picture, 4, 3, {3, 2, 9, 9});  // limited to the frame
    store_desktop_region(shared, picture, 4, 3, {0, 0, 1, 1});
    // `dirty` is the rectangle around all marked parts: {3,2,4,3}, as limited, and {0,0,1,1}
    // together span the whole frame.
    EXPECT_EQ(shared.frame.dirty, (DesktopRect{0, 0, 4, 3}));
    EXPECT_EQ(shared.frame.pixels[(2 * 4 + 3) * 4 + 2], picture[(2 * 4 + 3) * 4 + 2]);
    // What changed, not the rectangle around it; a region that meets one
    // already marked joins it.
    store_desktop_region(shared, picture, 4, 3, {0, 1, 1, 2});
    // {0,1,1,2} shares an edge with {0,0,1,1} and the two become {0,0,1,2}; the far corner stays a
    // part of its own.
    EXPECT_EQ(take_dirty(shared.frame), (std::vector<DesktopRect>{{3, 2, 4, 3}, {0, 0, 1, 2}}));
    EXPECT_TRUE(take_dirty(shared.frame).empty());
}

TEST(RemoteSettingsChanged, OnlyTheRemoteFieldsCount) {
    SessionProfile a = vnc_profile();
    SessionProfile b = a;
    b.name = "other";
    b.protocol = Protocol::Rdp;
    b.columns = 132;
    // The name, the protocol and the terminal's columns differ by now, and none of them counts.
    EXPECT_FALSE(remote_settings_changed(a, b));
    b.rdp_credential = "cred";
    EXPECT_TRUE(remote_settings_changed(a, b));
}

}  // namespace
}  // namespace kv
