// Transfers in a terminal tab whose host runs a shell with lrzsz and
// gkermit: the tab, the commands that start the host's side of each
// protocol, and what one transfer leaves (its notice, the shell after it,
// the file). Shared by the transfers over SSH and over Telnet.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "support/sshd_fixture.hpp"
#include "terminal/tab_transfer.hpp"
#include "terminal/transcript.hpp"

namespace kv::test {

namespace fs = std::filesystem;

enum class Protocol5 : std::uint8_t { Zmodem, Xmodem, Xmodem1K, Ymodem, Kermit };

struct Direction {
    Protocol5 protocol;
    bool upload;
};

inline std::string direction_name(const Direction& d) {
    static const char* const names[] = {"Zmodem", "Xmodem", "Xmodem-1K", "Ymodem", "Kermit"};
    return std::string(names[static_cast<int>(d.protocol)]) + (d.upload ? " up" : " down");
}

inline std::vector<Direction> all_directions() {
    std::vector<Direction> out;
    for (Protocol5 p : {Protocol5::Zmodem, Protocol5::Xmodem, Protocol5::Xmodem1K, Protocol5::Ymodem, Protocol5::Kermit})
        for (bool up : {false, true}) out.push_back({p, up});
    return out;
}

// A tab whose shell is in `host`; uploads are sent from `local_folder`,
// downloads land in `local`.
struct ShellTransferTab {
    TempFolder local_folder;
    fs::path host;
    fs::path local = local_folder.path() / "downloads";
    std::optional<TerminalTab> tab;
    std::size_t marks = 0;

    bool ready() const { return tab && tab->state == TabState::Connected; }
    std::string text() const { return transcript_text(tab->transcript); }

    bool poll_until(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!poll_tab(*tab)) std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Polls for a while whatever happens.
    void poll_for(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        poll_until([&] { return std::chrono::steady_clock::now() >= until; });
    }

    // The next mark the shell prints: "mark-N", built by the shell so that
    // the echo of the command line does not hold it.
    std::string next_mark(std::string& printed) {
        ++marks;
        printed = "mark-" + std::to_string(marks) + " ";
        return "echo mark-$((" + std::to_string(marks) + "+0)) $?";
    }
    // Runs a command and waits for the shell to report its exit status.
    bool shell_answers(const std::string& command, std::string* status = nullptr) {
        std::string mark;
        const std::string echo = next_mark(mark);
        const std::size_t from = text().size();
        send_text(*tab, command + "; " + echo + "\r");
        return wait_for_mark(mark, from, status);
    }
    bool wait_for_mark(const std::string& mark, std::size_t from, std::string* status = nullptr) {
        std::size_t at = std::string::npos;
        bool seen = poll_until([&] {
            at = text().find(mark, from);
            return at != std::string::npos && text().find('\n', at) != std::string::npos;
        });
        if (seen && status) {
            const std::string t = text();
            std::size_t end = t.find_first_of("\r\n", at);
            *status = t.substr(at + mark.size(), end - at - mark.size());
        }
        return seen;
    }
};

struct StepOutcome {
    std::string notice;       // the transfer's end, as the tab shows it
    std::string host_status;  // the exit status of the host's program
    bool connected = false;   // the session and its shell outlived the transfer
    bool prompt = false;      // the shell answered afterwards
    bool data_ok = false;     // the file arrived whole
};

inline StepOutcome run_step(ShellTransferTab& f, const Direction& d, std::size_t step, const std::string& data) {
    TerminalTab& tab = *f.tab;
    StepOutcome out;
    const std::string name = "f" + std::to_string(step) + ".bin";
    const std::size_t notices = tab.notices.size();
    std::string mark;
    const std::string echo = f.next_mark(mark);
    std::size_t from = f.text().size();
    auto type = [&](const std::string& command) { send_text(tab, command + "; " + echo + "\r"); };
    // Waits for the command's own echo, so a transfer started now meets the
    // host's program and not the shell.
    auto echoed = [&] {
        return f.poll_until([&] { return f.text().find(echo, from) != std::string::npos; }, 10s);
    };
    // Waits for an Xmodem or Ymodem receiver's "C" after the command's echo.
    auto asked = [&] {
        return f.poll_until([&] {
            const std::string t = f.text();
            const std::size_t at = t.find(echo, from);
            return at != std::string::npos && t.size() > at + echo.size() && t.back() == 'C';
        }, 10s);
    };

    if (d.upload) {
        write_text_file(f.local_folder.path() / name, data);
        const fs::path file = f.local_folder.path() / name;
        switch (d.protocol) {
            case Protocol5::Zmodem:
                start_zmodem_upload(tab, {file});
                type("rz -q");
                break;
            case Protocol5::Xmodem:
            case Protocol5::Xmodem1K:
                // As a user does it: the receiver's request to start shows in
                // the terminal, then the upload is chosen and answers it.
                tab.profile.modem_packet = d.protocol == Protocol5::Xmodem1K ? 1024 : 128;
                type("rx -q -c " + name);
                if (!asked()) return out;
                drive_transfer(tab, TransferKind::XmodemUpload, {file});
                break;
            case Protocol5::Ymodem:
                type("rb -q");
                if (!asked()) return out;
                drive_transfer(tab, TransferKind::YmodemUpload, {file});
                break;
            case Protocol5::Kermit:
                type("gkermit -q -i -r");
                if (!echoed()) return out;
                f.poll_for(200ms);
                drive_transfer(tab, TransferKind::KermitUpload, {file});
                break;
        }
    } else {
        write_text_file(f.host / name, data, 0644);
        switch (d.protocol) {
            case Protocol5::Zmodem: type("sz -q " + name); break;
            case Protocol5::Xmodem:
            case Protocol5::Xmodem1K:
                type(std::string("sx -q ") + (d.protocol == Protocol5::Xmodem1K ? "-k " : "") + name);
                if (!f.poll_until([&] { return f.text().find("receive command now", from) != std::string::npos; }, 10s))
                    return out;
                drive_transfer(tab, TransferKind::XmodemDownload, {f.local / name});
                break;
            case Protocol5::Ymodem:
                type("sb -q " + name);
                if (!echoed()) return out;
                f.poll_for(200ms);
                drive_transfer(tab, TransferKind::YmodemDownload, {});
                break;
            case Protocol5::Kermit: type("gkermit -q -i -s " + name); break;
        }
    }
    // A large file in stop-and-wait steps over a slow line, on a machine
    // busy with other tests, takes its time: half a minute, and a second for
    // each 32 KiB.
    const auto limit = 30s + std::chrono::seconds(data.size() / (32 * 1024));
    if (!f.poll_until([&] { return tab.notices.size() > notices || tab.state != TabState::Connected; }, limit))
        return out;
    if (tab.notices.size() > notices) out.notice = tab.notices[notices];
    // The shell's answer comes after the transfer; the shell must still be
    // there to give it.
    out.prompt = f.wait_for_mark(mark, from, &out.host_status);
    out.connected = tab.state == TabState::Connected;
    if (d.upload) {
        std::string got = read_file(f.host / name);
        // Xmodem pads the last block, and rx keeps the padding.
        if (got.size() > data.size() && got.find_first_not_of('\x1a', data.size()) == std::string::npos)
            got.resize(data.size());
        out.data_ok = got == data;
    } else {
        out.data_ok = read_file(f.local / name) == data;
    }
    return out;
}

inline std::string summary_prefix(const Direction& d) {
    switch (d.protocol) {
        case Protocol5::Zmodem: return "Zmodem: 1 file(s) in ";
        case Protocol5::Xmodem: return "Xmodem: 1 file(s) in ";
        // A download does not know the sender's block size.
        case Protocol5::Xmodem1K: return d.upload ? "Xmodem-1K: 1 file(s) in " : "Xmodem: 1 file(s) in ";
        case Protocol5::Ymodem: return "Ymodem: 1 file(s) in ";
        case Protocol5::Kermit: return "Kermit: 1 file(s) in ";
    }
    return {};
}

}  // namespace kv::test
