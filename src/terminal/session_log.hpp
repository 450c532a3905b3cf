// The session log of a terminal tab: what the session receives, copied into
// a file either raw (the bytes as they arrive) or as text lines (with an
// optional time stamp and prefix), plus the connect and disconnect lines. The
// file name is a template with %-escapes for the date, the time and values of
// the session; with daily rotation the log moves to a freshly named file when
// the local date changes.
//
// Log files can hold commands, output and secrets: a new file is created
// readable only by its owner (0600), new folders 0700, and the file itself is
// never reached through a symbolic link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/session_profile.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/clock.hpp"

namespace kv {

// What the template escapes %S %H %U %R and %P stand for.
struct LogTemplateValues {
    std::string_view session_name;
    std::string_view host;
    std::string_view user;
    std::string_view protocol_name;
    std::uint16_t port = 0;
};

// File names sanitise the session's values; event lines copy them as they are.
enum class LogPathMode : std::uint8_t { FileName, EventLine };

// Expands %% %Y %M %D %h %m %s %S %H %U %R %P with the local time of the
// given moment; any other "%x" stays as it is, a final "%" stays "%". The
// template's own characters are never sanitised, so "/" in it makes folders.
std::string expand_log_path(std::string_view template_text, const LogTemplateValues& values, LogPathMode mode,
                            std::int64_t unix_seconds);

struct SessionLog {
    std::filesystem::path path;  // the file written now (expanded, home folder applied)
    std::string template_text;   // the path as given; rotation expands it again
    std::string line_prefix;
    std::string session_name;
    std::string host;
    std::string user;
    std::string protocol_name;
    std::uint16_t port = 0;
    UniqueFd file;
    std::int32_t opened_year = 0;
    std::int32_t opened_month = 0;
    std::int32_t opened_day = 0;
    bool raw = false;
    bool timestamp = false;
    bool rotate = false;
    bool append = true;
    bool at_line_start = true;
    WallClock clock;  // the wall clock of names, stamps and rotation

    LogTemplateValues values() const { return {session_name, host, user, protocol_name, port}; }
};

// Opens the log of a session: the explicit path, else the profile's
// `log_path`, expanded as a file name. Writes the connect line when the
// profile has one. Failures: "Choose a log file or disable automatic
// logging." and "Cannot open session log {path}: {error}".
std::expected<SessionLog, std::string> open_session_log(const SessionProfile& profile,
                                                        std::optional<std::string_view> explicit_path,
                                                        WallClock clock = {});

// Raw mode only: the bytes unchanged, in one write.
void write_log_bytes(SessionLog& log, std::span<const std::uint8_t> bytes);
// Text mode only: the text without carriage returns, each line begun with the
// stamp and the prefix, in one write.
void write_log_text(SessionLog& log, std::string_view text);
// One event line (the template expanded with the values as they are), on a
// line of its own; in both modes. False when the write failed.
bool write_log_event(SessionLog& log, std::string_view template_text);
// Moves to a newly expanded file when rotation is on and the local date changed.
void rotate_session_log(SessionLog& log);

}  // namespace kv
