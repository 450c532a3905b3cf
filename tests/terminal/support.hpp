// Tabs without a real connection: a clock driven by hand, a connector that
// keeps each attempt's event sender instead of starting a thread, and
// connections whose writer channel the test reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "terminal/tab.hpp"

namespace kv::test {

using namespace std::chrono_literals;

struct FakeClock {
    std::shared_ptr<Instant> steady = std::make_shared<Instant>(Instant{} + 1000h);
    // 2024-03-10 12:00:00 UTC
    std::shared_ptr<std::int64_t> wall = std::make_shared<std::int64_t>(1'710'072'000);

    TabClock clock() const {
        return TabClock{[s = steady] { return *s; }, [w = wall] { return *w; }};
    }
    void advance(std::chrono::milliseconds d) {
        *steady += d;
        *wall += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    }
};

struct Attempt {
    ConnectRequest request;
    EventSender events;
};

struct FakeConnector {
    std::shared_ptr<std::vector<Attempt>> attempts = std::make_shared<std::vector<Attempt>>();
    std::function<void(ConnectRequest, EventSender)> start() const {
        return [a = attempts](ConnectRequest r, EventSender s) { a->push_back({std::move(r), std::move(s)}); };
    }
};

// A connection that goes nowhere: what the tab writes waits in `written`.
struct FakeLink {
    WriterReceiver written;
    std::string take() {
        std::string out;
        while (auto buffer = written.try_recv()) out.append(buffer->begin(), buffer->end());
        return out;
    }
    std::vector<std::string> buffers() {
        std::vector<std::string> out;
        while (auto buffer = written.try_recv()) out.emplace_back(buffer->begin(), buffer->end());
        return out;
    }
};

inline std::pair<ConnectionHandle, FakeLink> fake_connection() {
    auto [writer, receiver] = make_writer_channel();
    ConnectionHandle handle(std::move(writer), std::make_unique<SocketTransport>(UniqueFd()));
    return {std::move(handle), FakeLink{std::move(receiver)}};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline SessionProfile raw_profile() {
    SessionProfile p;
    p.name = "box";
    p.protocol = Protocol::Raw;
    p.hostname = "box.example";
    p.port = 2323;
    return p;
}

inline std::string visible_text(const EmulatorScreen& screen) {
    std::vector<std::string> rows;
    for (std::string row : rows_text(screen, 0, 0xFFFF)) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        rows.push_back(std::move(row));
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
    return out;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tab on a fake connection with a hand-driven clock.
struct TabFixture {
    FakeClock clock;
    FakeConnector connector;
    std::optional<TerminalTab> tab;
    FakeLink link;

    explicit TabFixture(const SessionProfile& profile = raw_profile(), std::uint16_t columns = 80,
                        std::uint16_t rows = 24) {
        TabEnvironment env;
        env.clock = clock.clock();
        env.start_connect = connector.start();
        auto opened = open_session_tab(profile, SessionLogin{}, columns, rows, env);
        if (!opened) ADD_FAILURE() << opened.error();
        else tab.emplace(std::move(*opened));
    }

    TerminalTab& t() { return *tab; }
    const EventSender& sender() { return connector.attempts->back().events; }

    // Delivers Connected with a fresh fake connection and polls.
    void connect() {
        auto [handle, fake] = fake_connection();
        link = std::move(fake);
        sender().send(ConnectionEvent::Connected{std::move(handle)});
        poll_tab(t());
    }
    void receive(std::string_view text) {
        sender().send(ConnectionEvent::Data{Bytes(text.begin(), text.end())});
        poll_tab(t());
    }
    void close(std::string text = "Disconnected") {
        sender().send(ConnectionEvent::Closed{std::move(text)});
        poll_tab(t());
    }
    void fail(std::string text) {
        sender().send(ConnectionEvent::Failed{std::move(text)});
        poll_tab(t());
    }
    void advance(std::chrono::milliseconds d) { clock.advance(d); }
    // What the tab sent in a poll after the given time.
    std::string sent_after(std::chrono::milliseconds d) {
        clock.advance(d);
        poll_tab(t());
        return link.take();
    }

    // The text of the visible rows without trailing blanks and blank rows,
    // joined by LF.
    std::string screen_text() { return visible_text(t().screen); }
};

}  // namespace kv::test
