// Drives a file-browser worker from a test: starts it for an FTP profile,
// collects its events and answers its questions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "config/session_profile.hpp"
#include "files/browser.hpp"

namespace kv::test {

inline SessionProfile ftp_profile(std::uint16_t port, std::string user, bool tls) {
    SessionProfile profile;
    profile.protocol = Protocol::Ftp;
    profile.hostname = " 127.0.0.1 ";
    profile.port = port;
    profile.username = std::move(user);
    profile.ftp_tls = tls;
    return profile;
}

// The next event of kind T from a browser worker; every other event on the
// way goes to `other`. None when the time runs out or the worker ends.
template <class T, class Other>
std::optional<T> next_event_of(Receiver<BrowserEvent>& events, std::chrono::milliseconds limit, Other&& other) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = events.recv_timeout(left);
        if (!event) return std::nullopt;
        if (auto* wanted = std::get_if<T>(&event->value)) return std::move(*wanted);
        other(*event);
    }
}

class Driver {
public:
    Driver(const SessionProfile& profile, std::optional<std::string> password, std::filesystem::path certificates)
        : worker(open_browser_worker(profile, FtpStart{std::move(password), std::move(certificates)})) {}

    // The next event of kind T; Log texts on the way are kept in `log`, other
    // events in `others`. None when the time runs out or the worker ends.
    template <class T>
    std::optional<T> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return next_event_of<T>(worker.events, limit, [this](BrowserEvent& event) { keep(event); });
    }

    // Waits for the log to contain the text.
    bool log_shows(const std::string& text) {
        while (log.find(text) == std::string::npos) {
            auto event = worker.events.recv_timeout(std::chrono::seconds(30));
            if (!event) return false;
            keep(*event);
        }
        return true;
    }

    // Runs a command and gives the status of its Done ("ok: ...") or Failed
    // ("failed: ...") event.
    std::string run(BrowserCommand command) {
        worker.commands.send(std::move(command));
        return outcome();
    }

    // The status of the Done or Failed event of the command running now.
    std::string outcome() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = worker.events.recv_timeout(std::chrono::seconds(60));
            if (!event) break;
            if (auto* done = std::get_if<BrowserEvent::Done>(&event->value)) return "ok: " + done->status;
            if (auto* failed = std::get_if<BrowserEvent::Failed>(&event->value)) return "failed: " + failed->status;
            keep(*event);
        }
        return "no answer";
    }

    void answer(std::string line) { worker.answers.send(std::move(line)); }

    // Connected and the first listing.
    std::optional<BrowserEvent::Listing> connect() {
        auto connected = next<BrowserEvent::Connected>();
        if (!connected) return std::nullopt;
        folder = connected->folder;
        return next<BrowserEvent::Listing>();
    }

    BrowserWorker worker;
    std::string log;
    std::string folder;
    std::vector<BrowserEvent> others;

private:
    void keep(BrowserEvent& event) {
        if (auto* line = std::get_if<BrowserEvent::Log>(&event.value))
            log += line->text;
        else
            others.push_back(std::move(event));
    }
};

template <class T>
int count_of(const std::vector<BrowserEvent>& events) {
    int n = 0;
    for (const auto& e : events) n += std::holds_alternative<T>(e.value) ? 1 : 0;
    return n;
}

inline const RemoteEntry* find_entry(const std::vector<RemoteEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace kv::test
