// The system's RDP program in its own window: the program a profile names
// (or FreeRDP's X11 or Wayland client found on the search path), its command
// line or connection file, and how its end reads to the user.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/session_profile.hpp"
#include "remote_desktop/remote_types.hpp"

namespace kv {

// Whether the program's file name (after the last '/' or '\') is "mstsc" or
// "mstsc.exe", in any case of letters: that program gets a connection file
// and asks for the password itself.
bool is_mstsc(std::string_view program);

// The program of a profile: its rdp_program trimmed; a blank one is xfreerdp,
// else wlfreerdp, as found on the search path. The failure is the session's
// final text.
std::expected<std::string, std::string> external_rdp_program(const SessionProfile& profile);

// "host:port", with an IPv6 address in brackets; port 0 stands for 3389.
std::string rdp_address(std::string_view host, std::uint16_t port);

// The connection file for mstsc: CR LF ended lines. Fails when a value would
// break out of its line.
std::expected<std::string, std::string> mstsc_connection_file(const SessionProfile& profile);

// The switches for a FreeRDP client (after the program name); the password
// goes on its standard input, never here.
std::vector<std::string> freerdp_arguments(const SessionProfile& profile, const RemoteCredentials& credentials);

// The last lines of the program's error output, kept as lossy UTF-8 text,
// at most 20 lines of at most 2000 bytes each. Safe to share between threads.
class ProgramOutputLines {
public:
    static constexpr std::size_t kMaxLines = 20;
    static constexpr std::size_t kMaxLineBytes = 2000;

    // Adds bytes as they come; a line is complete at LF (a CR before it is dropped).
    void add(std::string_view bytes);
    // Completes the last line when the stream ends without a line end.
    void finish();
    std::vector<std::string> lines() const;

private:
    void push_line();

    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::string partial_;
};

// The final text of a program that ended with the wait status, given its last
// error-output lines (oldest first).
std::string external_rdp_end_text(int wait_status, const std::vector<std::string>& lines);

}  // namespace kv
