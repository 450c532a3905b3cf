// A terminal tab on the built-in engine and a server with a client key,
// shared by the engine's session tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ssh/session_thread.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "transport/connect.hpp"

namespace kv::engine_rig {

using namespace std::chrono_literals;

// The login name doubles as the certificate principal and the jump host user in the tests, so a
// change here reaches further than the plain login.
inline const std::string& current_user() { return test::login_user(); }

// A terminal tab as the engine sees it: what it shows, what is typed.
struct Tab {
    EventReceiver events;
    std::optional<ConnectionHandle> handle;
    std::string screen;
    // Stays empty until the Closed event arrives, and then holds its text. The wait loops use it
    // to stop early instead of running to their time limit.
    std::optional<std::string> closed;
    bool established = false;

    // A failed start is recorded as a test failure but does not end the test. The handle is then
    // empty, so type() and *tab.handle may be used only after a successful start.
    explicit Tab(const SessionProfile& profile, std::uint16_t columns = 80, std::uint16_t rows = 24) {
        auto [tx, rx] = make_event_channel();
        events = std::move(rx);
        auto started = start_builtin_ssh(profile, columns, rows, std::move(tx));
        EXPECT_TRUE(started) << started.error();
        if (started) handle.emplace(std::move(*started));
    }
    // Asks for the close, then drains events until Closed arrives or 20 seconds pass. Locals die
    // in reverse order, so a Tab declared after its Rig ends its session while the server still
    // runs.
    ~Tab() {
        if (handle) close_connection(*handle);
        wait_closed(20s);
    }
    // Handles at most one event and returns quietly on a timeout. Nothing else changes screen,
    // established or closed, so the tab's state moves on only while some wait is pumping.
    void pump(std::chrono::milliseconds limit) {
        auto event = events.recv_timeout(limit);
        if (!event) return;
        if (auto* d = std::get_if<ConnectionEvent::Data>(&event->value)) screen.append(d->bytes.begin(), d->bytes.end());
        if (std::holds_alternative<ConnectionEvent::Established>(event->value)) established = true;
        if (auto* c = std::get_if<ConnectionEvent::Closed>(&event->value)) closed = c->text;
    }
    // Waits until the screen holds the text after `from`; gives where it ends.
    bool wait_for(std::string_view text, std::size_t* from = nullptr, std::chrono::seconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t start = from ? *from : 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // The search comes before the check for a close, so text that arrived just ahead of
            // the close is still found. It covers the whole collected screen from start, so text
            // split over two events matches too.
            if (auto at = screen.find(text, start); at != std::string::npos) {
                // Moved only on a match: a five-letter text found at 10 leaves 15, and the next
                // wait with the same variable can match only later text.
                if (from) *from = at + text.size();
                return true;
            }
            if (closed) return false;
            pump(50ms);
        }
        return false;
    }
    bool wait_closed(std::chrono::seconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed && std::chrono::steady_clock::now() < deadline) pump(50ms);
        return closed.has_value();
    }
    bool wait_established() {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!established && !closed && std::chrono::steady_clock::now() < deadline) pump(50ms);
        return established;
    }
    // Bytes go out exactly as given, so the caller adds the "\r" that stands for Enter.
    void type(std::string_view text) const { handle->writer.send(Bytes(text.begin(), text.end())); }
};

// One server, one client key in the server's folder, a known-hosts file.
struct Rig {
    std::unique_ptr<test::SshdServer> server;
    test::KeyPair key;
    test::EnvGuard env;

    // A server that fails to start leaves server null, which is why tests assert rig.server before
    // they use anything else.
    explicit Rig(test::SshdOptions options = {}) {
        auto started = test::SshdServer::start(options);
        EXPECT_TRUE(started) << started.error();
        if (!started) return;
        server = std::move(*started);
        // The name and folder make this a default key file as well, because HOME is pointed at the
        // server's folder below.
        auto made = test::make_key_pair(server->home() / ".ssh", "id_ed25519", "ed25519");
        EXPECT_TRUE(made) << made.error();
        key = *made;
        server->authorize(key.public_line);
        env.set("HOME", server->home().string());
        // Without this, keys from the agent of whoever runs the tests could decide a login.
        env.set("SSH_AUTH_SOCK", std::nullopt);
    }
    std::string known_hosts() const { return (server->home() / ".ssh" / "known_hosts").string(); }
    SessionProfile profile() const {
        SessionProfile p;
        p.name = "test";
        p.hostname = "127.0.0.1";
        p.port = server->port();
        p.username = current_user();
        p.known_hosts_file = known_hosts();
        // Keeps the machine's own OpenSSH configuration from changing results; a test that wants
        // those files switches this off again.
        p.ssh_ignore_config = true;
        p.identity_file = key.private_key.string();
        p.keepalive_seconds = 0;
        return p;
    }
    // Records the server's key beforehand, so that tests about something else are not held up by
    // the host key question.
    void trust_host() const {
        test::write_text_file(known_hosts(), server->known_hosts_line("ed25519") + "\n");
    }
};

}  // namespace kv::engine_rig
