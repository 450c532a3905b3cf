/*
 * Opens, writes and rotates a session's log file. open_session_log copies what it needs from the
 * profile into a SessionLog, expands the path and opens the file; received data then goes to
 * write_log_bytes or write_log_text, and the raw flag decides which of the two acts. Both call
 * rotate_session_log before writing, so a change of date is noticed with the next data and not by
 * a timer. at_line_start carries the position in the line from one write to the next. Event lines
 * go to the current file without rotating it.
 */
#include "terminal/session_log.hpp"

#include "platform/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "config/enums.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

// Pads with zeros to at least width digits: 7 with width 2 gives "07", and a longer number is not
// cut.
void append_number(std::string& out, int value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, value);
    out += buf;
}

std::int64_t read_clock(const WallClock& clock) { return clock ? clock() : system_wall_seconds(); }

// Creates the missing folders of a path, each new one readable only by its
// owner. The failure is the system's error text.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (part == partial.root_path() || part.empty()) continue;
        // An entry that already exists is accepted here whatever it is; the stat after the loop
        // checks that the full path is a folder.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
    }
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_os_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
    return {};
}

// Opens (creating with mode 0600) the log file; never through a symbolic
// link, and never anything but a regular file.
std::expected<UniqueFd, std::string> open_log_file(const std::filesystem::path& path, bool append) {
    if (auto made = create_folders(path.parent_path()); !made) return std::unexpected(made.error());
    // O_NONBLOCK keeps the open from waiting on a FIFO without a reader. O_TRUNC is left out so
    // that nothing is emptied before fstat has shown a regular file.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (append ? O_APPEND : 0);
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) return std::unexpected(last_os_error());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Not a regular file"));
    if (!append && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(last_os_error());
    ::fcntl(fd.get(), F_SETFL, append ? O_APPEND : 0);  // blocking writes from here on
    // F_SETFL sets all the changeable status flags at once, so O_APPEND had to be given again
    // above.
    return fd;
}

// A write may take only part of the data or be interrupted by a signal; the loop goes on with the
// rest. On any other error, what was already written stays in the file.
bool write_all(const UniqueFd& fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::filesystem::path expanded_file_path(std::string_view template_text, const LogTemplateValues& values,
                                         std::int64_t now) {
    return expand_home(expand_log_path(template_text, values, LogPathMode::FileName, now));
}

}  // namespace

// Replaces escapes in a single pass, so a "%" inside a session value is not expanded again. For 5
// March 2024, "log-%Y%M%D" gives "log-20240305".
std::string expand_log_path(std::string_view template_text, const LogTemplateValues& values, LogPathMode mode,
                            std::int64_t unix_seconds) {
    const LocalDateTime t = local_date_time(unix_seconds);
    auto value = [&](std::string_view v, std::string& out) {
        out += mode == LogPathMode::FileName ? sanitize_file_name(v) : std::string(v);
    };
    std::string out;
    out.reserve(template_text.size() + 32);
    std::size_t pos = 0;
    while (pos < template_text.size()) {
        char c = template_text[pos++];
        if (c != '%') {
            out += c;
            continue;
        }
        if (pos == template_text.size()) {
            out += '%';
            break;
        }
        std::size_t start = pos;
        // Takes a whole UTF-8 character after the "%", so one of several bytes is not split; it
        // goes to the default case and is copied.
        next_code_point(template_text, pos);
        std::string_view escape = template_text.substr(start, pos - start);
        switch (escape.size() == 1 ? escape[0] : '\0') {
            case '%': out += '%'; break;
            case 'Y': append_number(out, t.year, 4); break;
            case 'M': append_number(out, t.month, 2); break;
            case 'D': append_number(out, t.day, 2); break;
            case 'h': append_number(out, t.hour, 2); break;
            case 'm': append_number(out, t.minute, 2); break;
            case 's': append_number(out, t.second, 2); break;
            case 'S': value(values.session_name, out); break;
            case 'H': value(values.host, out); break;
            case 'U': value(values.user, out); break;
            case 'R': value(values.protocol_name, out); break;
            case 'P': out += std::to_string(values.port); break;
            default:
                out += '%';
                out.append(escape);
                break;
        }
    }
    return out;
}

std::expected<SessionLog, std::string> open_session_log(const SessionProfile& profile,
                                                        std::optional<std::string_view> explicit_path,
                                                        WallClock clock) {
    // An explicit path that is empty fails too; it does not fall back to the profile.
    std::string_view template_text = explicit_path ? *explicit_path : std::string_view(profile.log_path);
    if (template_text.empty()) return std::unexpected(std::string("Choose a log file or disable automatic logging."));

    // The log keeps its own copies, so later changes to the profile do not alter a log that is
    // already open.
    SessionLog log;
    log.template_text = std::string(template_text);
    log.line_prefix = profile.log_line_prefix;
    log.session_name = profile.name;
    log.host = profile.hostname;
    log.user = profile.username;
    log.protocol_name = std::string(enum_label(profile.protocol));
    log.port = profile.port;
    log.raw = profile.log_raw;
    log.timestamp = profile.log_timestamp;
    log.rotate = profile.log_rotate;
    log.append = profile.log_append;
    log.clock = std::move(clock);

    // One reading serves both the file name and the opened date, so the two cannot fall on
    // different days around midnight.
    const std::int64_t now = read_clock(log.clock);
    log.path = expanded_file_path(log.template_text, log.values(), now);
    auto file = open_log_file(log.path, log.append);
    if (!file) return std::unexpected("Cannot open session log " + log.path.string() + ": " + file.error());
    log.file = std::move(*file);
    const LocalDateTime date = local_date_time(now);
    log.opened_year = date.year;
    log.opened_month = date.month;
    log.opened_day = date.day;
    if (!profile.log_connect.empty()) write_log_event(log, profile.log_connect);
    return log;
}

// Any difference in date counts, a clock set back included. If the new file cannot be opened,
// writing goes on in the old one.
void rotate_session_log(SessionLog& log) {
    if (!log.rotate) return;
    const std::int64_t now = read_clock(log.clock);
    const LocalDateTime date = local_date_time(now);
    if (date.year == log.opened_year && date.month == log.opened_month && date.day == log.opened_day) return;
    // The new date is kept even when the move fails: it is tried again at the
    // next change of date, not at every write.
    log.opened_year = date.year;
    log.opened_month = date.month;
    log.opened_day = date.day;
    std::filesystem::path path = expanded_file_path(log.template_text, log.values(), now);
    // A template without date escapes can expand to the same path again; appending then keeps the
    // earlier days, which truncation would erase.
    bool append = log.append || path.lexically_normal() == log.path.lexically_normal();
    auto file = open_log_file(path, append);
    if (!file) return;
    log.file = std::move(*file);
    log.path = std::move(path);
    // The new file begins a new line, so text that continues an unfinished line gets a stamp and
    // prefix again.
    log.at_line_start = true;
}

void write_log_bytes(SessionLog& log, std::span<const std::uint8_t> bytes) {
    if (!log.raw || bytes.empty()) return;
    rotate_session_log(log);
    write_all(log.file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Stamp and prefix are written with a line's first text, not at the line feed before it, so a line
// that arrives over several calls gets them once and an empty line gets none. "ab" followed by
// "c\r\n" gives the single prefixed line "abc".
void write_log_text(SessionLog& log, std::string_view text) {
    if (text.empty() || log.raw) return;
    rotate_session_log(log);
    std::string out;
    out.reserve(text.size() + 32);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t stop = text.find_first_of("\r\n", pos);
        std::string_view run = text.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos);
        if (!run.empty()) {
            if (log.at_line_start) {
                if (log.timestamp) {
                    out += '[';
                    out += format_timestamp(local_date_time(read_clock(log.clock)));
                    out += "] ";
                }
                out += log.line_prefix;
                log.at_line_start = false;
            }
            out.append(run);
        }
        if (stop == std::string_view::npos) break;
        if (text[stop] == '\n') {
            out += '\n';
            log.at_line_start = true;
        }
        pos = stop + 1;
    }
    write_all(log.file, out);
}

bool write_log_event(SessionLog& log, std::string_view template_text) {
    std::string line;
    // Ends an unfinished text line first; the text after the event then starts a line with its own
    // prefix.
    if (!log.at_line_start) line += '\n';
    line += expand_log_path(template_text, log.values(), LogPathMode::EventLine, read_clock(log.clock));
    line += '\n';
    log.at_line_start = true;
    return write_all(log.file, line);
}

}  // namespace kv
