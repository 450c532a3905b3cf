// A remote-desktop tab's handle for tests: opened from a few profile
// fields, with the events it has taken so far and helpers that wait for its
// status, its end and its certificate question.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "remote_desktop/remote_desktop.hpp"
#include "support/vnc_servers.hpp"

namespace kv::test {

// `done` runs on the calling thread, at once and then after each 50 ms sleep, so it can itself
// poll a tab. The limit is checked only between calls: a slow `done` can overrun it, and with a
// zero wait `done` is not called.
template <class T>
bool until(T done, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct TabOptions {
    Protocol protocol = Protocol::Rdp;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::optional<RemoteCredentials> login;
    std::filesystem::path certificates;
    bool ignore_certificate = false;
    bool clipboard = true;
    bool fit = true;
    std::uint16_t width = 1024, height = 768;
};

// A tab's handle with the events it has taken so far.
struct Tab {
    std::unique_ptr<RemoteDesktop> handle;
    std::vector<RemoteEvent> events;

    explicit Tab(const TabOptions& o) {
        SessionProfile p;
        p.protocol = o.protocol;
        p.hostname = o.host;
        p.port = o.port;
        p.rdp_fit = o.fit;
        p.rdp_width = o.width;
        p.rdp_height = o.height;
        p.rdp_clipboard = o.clipboard;
        p.rdp_ignore_certificate = o.ignore_certificate;
        handle = open_remote_desktop(p, o.login, o.certificates, std::nullopt);
    }
    // The session thread ends before the test does.
    ~Tab() {
        // A moved-from Tab has a null handle, so only the Tab that now owns the session closes it.
        if (!handle) return;
        close_remote_desktop(*handle);
        handle.reset();
        EXPECT_TRUE(wait_for_remote_desktop_threads(std::chrono::seconds(30))) << "a session thread did not end";
    }
    // Declaring the move constructor also rules out copying and assignment, so a session has one
    // owner. The Tab moved from must not be polled, as `poll` dereferences the handle.
    Tab(Tab&&) = default;
    void poll() {
        // Events are only appended here, so `closed` and `statuses` search the whole history and
        // give the same earlier events on each call.
        for (RemoteEvent& e : take_remote_events(*handle)) events.push_back(std::move(e));
    }
    RemoteStatus status() {
        poll();
        return read_remote_status(*handle);
    }
    bool running() { return std::holds_alternative<remote_status::Running>(status()); }
    std::optional<ServerCertificate> certificate_question() {
        // Kept in a member because `get_if` needs an object that outlives the call; the
        // certificate is returned as a copy.
        tab_status_ = status();
        if (auto* q = std::get_if<remote_status::CertificateQuestion>(&tab_status_)) return q->certificate;
        return std::nullopt;
    }
    std::optional<std::string> closed() {
        poll();
        for (const RemoteEvent& e : events)
            if (const auto* c = std::get_if<RemoteEvent::Closed>(&e.value)) return c->text;
        return std::nullopt;
    }
    std::string wait_closed(std::chrono::milliseconds wait = std::chrono::seconds(90)) {
        until([&] { return closed().has_value(); }, wait);
        // Looks once more after the wait, so a close that came during the last sleep still counts.
        return closed().value_or("(still open)");
    }
    std::vector<std::string> statuses() {
        poll();
        std::vector<std::string> out;
        for (const RemoteEvent& e : events)
            if (const auto* s = std::get_if<RemoteEvent::Status>(&e.value)) out.push_back(s->text);
        return out;
    }
    // Matches the whole text against each status so far, including ones since replaced.
    bool saw_status(std::string_view text) {
        for (const std::string& s : statuses())
            if (s == text) return true;
        return false;
    }
    // Answers the certificate question once it is asked; the certificate.
    std::optional<ServerCertificate> answer_certificate_question(bool trust) {
        std::optional<ServerCertificate> asked;
        // A close ends the wait too, so a connection that fails before asking does not use up the
        // 60 seconds; `asked` is then empty and no answer is sent.
        until([&] { return (asked = certificate_question()).has_value() || closed().has_value(); });
        if (asked) answer_certificate(*handle, trust);
        return asked;
    }
    ScreenPicture frame() {
        // One lock covers all three reads, so the size and the pixels belong to the same frame.
        std::lock_guard lock(handle->shared->mutex);
        return {handle->shared->frame.width, handle->shared->frame.height, handle->shared->frame.pixels};
    }
    void send(std::vector<RemoteInput> inputs) { send_remote_request(*handle, std::move(inputs)); }

    RemoteStatus tab_status_;
};

}  // namespace kv::test
