/*
 * Speaks the client side of FTP over one control connection held in an FtpSession: commands go out
 * as single lines, replies are gathered whole, and listings and file bytes travel over a data
 * connection opened for each transfer. A session starts with ftp_connect, then ftp_user and, when
 * that asks for it, ftp_pass, then ftp_negotiate, whose findings on data protection and listing
 * form steer the later calls. Replies do not name their command, so the final reply of an accepted
 * transfer must be read, even after a failure, before the next command goes out. Failures come
 * back as text, and connection_lost marks a control connection that broke or closed.
 */
#include "files/ftp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "files/listing.hpp"
#include "transport/tcp.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr auto kControlConnectTimeout = 10s;
constexpr auto kDataConnectTimeout = 15s;
constexpr std::size_t kMaxLine = 16384;
// Compared with the text gathered so far, before the next line is added, so a reply can pass this
// by at most one line.
constexpr std::size_t kMaxReplyText = 262144;
constexpr std::size_t kMaxListing = ListingLimits{}.bytes;

// These limits apply to each blocking receive or send, not to a whole transfer, so a slow transfer
// that keeps moving is not cut off.
void set_io_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The control connection is no more: its session is marked so that a step
// after it knows that nothing more can be asked.
std::string lost(FtpSession& s, std::string_view error) {
    s.connection_lost = true;
    return "The FTP connection was lost: " + std::string(error);
}
std::string closed(FtpSession& s) {
    s.connection_lost = true;
    return "The FTP server closed the connection.";
}

// One line of the control connection (LF included when there was one); an
// empty result is the end of the stream.
std::expected<std::string, std::string> read_control_line(FtpSession& s) {
    // Gathers a line across as many reads as it takes. Bytes after the line feed stay in the
    // session's buffer between buffered_from and buffered_to, because one read can bring several
    // lines; the next call starts with them.
    std::string line;
    while (true) {
        if (s.buffered_from == s.buffered_to) {
            auto got = read_plain_or_tls(s.control, s.buffer);
            if (!got) return std::unexpected(lost(s, got.error()));
            // Text without a line feed before the end of the stream still comes back as a line.
            // The empty result that callers take for the end comes when nothing was gathered.
            if (*got == 0) return line;
            s.buffered_from = 0;
            s.buffered_to = *got;
        }
        const std::uint8_t* start = s.buffer.data() + s.buffered_from;
        std::size_t available = s.buffered_to - s.buffered_from;
        std::size_t take = available;
        bool complete = false;
        for (std::size_t i = 0; i < available; ++i) {
            if (start[i] == '\n') {
                take = i + 1;
                complete = true;
                break;
            }
        }
        // Tested before appending, so a line with its line feed holds at most 16,384 bytes and a
        // server that never sends a line feed cannot make it grow further.
        if (line.size() + take > kMaxLine) return std::unexpected(std::string("The FTP server sent a reply that is too long."));
        line.append(reinterpret_cast<const char*>(start), take);
        s.buffered_from += take;
        if (complete) return line;
    }
}

// A line holding just CR LF becomes empty here. That is why callers test the raw line, not the
// cleaned one, for the end of the stream.
std::string clean_line(std::string_view raw) {
    std::string line = utf8_lossy(raw);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

bool has_code(std::string_view line) {
    // The casts matter: isdigit is undefined for negative values, which a plain char can have for
    // bytes above 127.
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

// The text after the fourth character, and that character.
std::pair<char32_t, std::string_view> after_fourth(std::string_view line) {
    // Steps over one whole character rather than one byte, so the rest never starts inside a
    // multi-byte character. A bare "220" gives 0 and an empty text.
    std::size_t pos = 3;
    if (pos >= line.size()) return {0, {}};
    char32_t fourth = next_code_point(line, pos);
    return {fourth, line.substr(pos)};
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests for overflow before it happens. With 1844674407370955161 gathered, a next digit 5
        // still fits (the largest value ends in 1615), while for 6 the bound drops to
        // 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Gives the numeric address that the control connection reached, so that data connections go to
// the same machine without another name lookup.
std::string peer_ip_text(const FtpSession& s) {
    char text[INET6_ADDRSTRLEN + 16] = {};
    if (s.peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(s.peer);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        std::string ip = text;
        // A link-local IPv6 address means nothing without its interface, so the scope number is
        // added, as in "fe80::1%2".
        if (a.sin6_scope_id != 0) ip += "%" + std::to_string(a.sin6_scope_id);
        return ip;
    }
    const auto& a = reinterpret_cast<const sockaddr_in&>(s.peer);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// Takes the reply that is still due after a failed transfer. Its code is ignored, but read_reply
// still marks the session if the connection is gone.
std::expected<void, std::string> read_and_discard_reply(FtpSession& s) {
    auto reply = read_reply(s);
    if (!reply) return std::unexpected(reply.error());
    return {};
}

}  // namespace

// A text without a line feed is taken whole, since find then gives npos and substr stops at the
// end.
std::string first_reply_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

std::expected<void, std::string> check_ftp_name(std::string_view name) {
    // The length 3 is given because the literal begins with a NUL byte and would otherwise count
    // as empty. A CR or LF within a name would end the command line early and turn the rest into a
    // second command.
    if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return std::unexpected(std::string("The name has a line break in it, which FTP cannot send."));
    return {};
}

// Reads one reply, which may span lines. "211-Features", " UTF8", "211 End" becomes code 211 with
// the text "Features\nUTF8\nEnd": the codes of the first and last lines are dropped, and leading
// white space is dropped from the lines between.
std::expected<FtpReply, std::string> read_reply(FtpSession& s) {
    auto raw = read_control_line(s);
    if (!raw) return std::unexpected(raw.error());
    if (raw->empty()) return std::unexpected(closed(s));
    std::string line = clean_line(*raw);
    if (!has_code(line)) return std::unexpected("This is not an FTP server (it said: " + quoted_part(line) + ")");
    std::string code_text = line.substr(0, 3);
    auto [fourth, rest] = after_fourth(line);
    std::string text(rest);
    if (fourth == U'-') {
        // The same code followed by a space ends the reply. A line between that starts with
        // another code, or with this code and a dash, is kept as text in full.
        std::string end_mark = code_text + " ";
        while (true) {
            auto next = read_control_line(s);
            if (!next) return std::unexpected(next.error());
            if (next->empty()) return std::unexpected(closed(s));
            if (text.size() > kMaxReplyText)
                return std::unexpected(std::string("The FTP server sent a reply that is too long."));
            std::string more = clean_line(*next);
            if (more.starts_with(end_mark)) {
                text += "\n";
                text += after_fourth(more).second;
                break;
            }
            // Starting at the line's size means that a line of white space alone adds just a line
            // feed.
            std::size_t pos = 0, first = more.size();
            while (pos < more.size()) {
                std::size_t at = pos;
                if (!is_white_space(next_code_point(more, pos))) {
                    first = at;
                    break;
                }
            }
            text += "\n";
            text += std::string_view(more).substr(first);
        }
    }
    // stoul cannot throw here, because has_code has already found three digits.
    FtpReply reply{static_cast<std::uint32_t>(std::stoul(code_text)), std::move(text)};
    s.last_reply = reply.text;
    return reply;
}

// Succeeds for a reply of whatever code; judging the code is left to the caller. A failed write
// marks the session as lost, since part of the line may already have gone out and the server's
// view of it is unknown.
std::expected<FtpReply, std::string> ftp_command(FtpSession& s, std::string_view command) {
    std::string line = std::string(command) + "\r\n";
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    if (auto written = write_plain_or_tls(s.control, bytes); !written) return std::unexpected(lost(s, written.error()));
    // Without the flush the command could sit in a buffer while read_reply waits for an answer to
    // it.
    if (auto flushed = flush_stream(s.control); !flushed) return std::unexpected(lost(s, flushed.error()));
    return read_reply(s);
}

std::expected<FtpReply, std::string> ftp_command_ok(FtpSession& s, std::string_view command,
                                                    std::string_view context) {
    auto reply = ftp_command(s, command);
    if (!reply) return reply;
    // Codes from 100 to 199 and from 300 to 399 count as failures too, so commands that expect an
    // intermediate answer, such as REST and RNFR with 350, go through ftp_command and test the
    // code themselves.
    if (reply->code < 200 || reply->code > 299)
        return std::unexpected(std::string(context) + ": " + quoted_part(first_reply_line(reply->text)));
    return reply;
}

// Reads the second reply of a transfer, the one after the 1xx that open_data_connection took. The
// data connection should be finished first, because the server normally answers after it has
// ended.
std::expected<void, std::string> expect_completion(FtpSession& s, std::string_view context) {
    auto reply = read_reply(s);
    if (!reply) return std::unexpected(reply.error());
    if (reply->code < 200 || reply->code > 299)
        return std::unexpected(std::string(context) + ": " + quoted_part(first_reply_line(reply->text)));
    return {};
}

std::expected<FtpSession, std::string> ftp_connect(std::string_view host, std::uint16_t port, bool use_tls,
                                                   const CertificateDecision& decide) {
    auto socket = connect_tcp(host, port, kControlConnectTimeout);
    if (!socket) return std::unexpected(socket.error());
    FtpSession s;
    s.peer_length = sizeof s.peer;
    // The peer's address is kept in the session because open_data_connection needs it for each
    // later transfer.
    if (::getpeername(socket->get(), reinterpret_cast<sockaddr*>(&s.peer), &s.peer_length) != 0)
        return std::unexpected("Cannot connect to " + std::string(trim(host)) + ":" + std::to_string(port) + ": " +
                               last_os_error());
    set_io_timeouts(socket->get(), kFtpControlIoSeconds);
    s.host = std::string(host);
    s.control.plain = std::move(*socket);

    auto greeting = read_reply(s);
    if (!greeting) return std::unexpected(greeting.error());
    if (greeting->code != 220)
        return std::unexpected("The FTP server is not taking connections: " + quoted_part(greeting->text));
    if (!use_tls) return s;

    // The request itself still goes in clear text, and the handshake may start only after 234. A
    // refusal ends the attempt instead of going on without TLS, so the user name and password are
    // not sent unencrypted when TLS was asked for.
    auto auth = ftp_command(s, "AUTH TLS");
    if (!auth) return std::unexpected(auth.error());
    if (auth->code != 234)
        return std::unexpected("The server does not do FTP over TLS (AUTH TLS: " + quoted_part(auth->text) +
                               "). Turn TLS off for this session to connect without encryption.");
    auto config = tls_client_config();
    if (!config) return std::unexpected(config.error());
    // The socket moves into the handshake, so a failure from here on closes it and the session
    // cannot fall back to plain reads.
    auto tls = ftp_tls_handshake(*config, s.host, std::move(s.control.plain));
    if (!tls) return std::unexpected(tls.error());
    auto certificate = (*tls)->server_certificate();
    if (!certificate) return std::unexpected(std::string("The server sent no certificate."));
    // An empty callback counts as a refusal, so a certificate is never accepted without someone
    // having decided on it.
    if (!decide || !decide(*certificate))
        return std::unexpected(std::string("The server certificate was not accepted."));
    (void)(*tls)->flush();
    // A set tls_config is what makes ftp_negotiate ask for protected data connections, and the
    // stored certificate is what each of those is compared with.
    s.tls_config = *config;
    s.control_certificate = std::move(*certificate);
    s.control.tls = std::move(*tls);
    // Bytes still in the buffer arrived before encryption began. They are dropped so that they
    // cannot be read as a reply to a command sent under TLS.
    s.buffered_from = s.buffered_to = 0;
    return s;
}

// True means that a password must follow, false that the server has already let the user in.
std::expected<bool, std::string> ftp_user(FtpSession& s, std::string_view user) {
    if (auto ok = check_ftp_name(user); !ok) return std::unexpected(ok.error());
    auto reply = ftp_command(s, "USER " + std::string(user));
    if (!reply) return std::unexpected(reply.error());
    if (reply->code == 331 || reply->code == 332) return true;
    if (reply->code == 230 || reply->code == 232) return false;
    return std::unexpected("The server refused the user name: " + quoted_part(reply->text));
}

std::expected<bool, std::string> ftp_pass(FtpSession& s, std::string_view password) {
    if (auto ok = check_ftp_name(password); !ok) return std::unexpected(ok.error());
    auto reply = ftp_command(s, "PASS " + std::string(password));
    if (!reply) return std::unexpected(reply.error());
    // A refused password is the value false, not an error, so the caller can tell it from a lost
    // connection or an unexpected answer. Code 202 says that the command was not needed and counts
    // as logged in.
    switch (reply->code) {
    case 202:
    case 230: return true;
    case 331:
    case 332:
    case 430:
    case 530: return false;
    default: return std::unexpected("Login failed: " + quoted_part(reply->text));
    }
}

// Builds the command that narrows a server's listing facts to those read here. "MLST
// type*;size*;modify*;perm*;", where the star marks facts that are on, gives "OPTS MLST
// type;size;modify;", because perm is sent but not read. With type, size and modify alone, all on,
// nothing would change and no command is given.
std::optional<std::string> mlst_facts_command(std::string_view feature_line) {
    constexpr std::array<std::string_view, 4> kRead = {"type", "size", "modify", "unix.mode"};
    const std::string line = ascii_lower(trim(feature_line));
    if (!line.starts_with("mlst ")) return std::nullopt;
    std::string_view facts = trim(std::string_view(line).substr(5));
    std::string wanted;
    bool type_offered = false, type_on = false;
    bool unread_on = false;  // the server sends a fact no listing reads
    while (!facts.empty()) {
        const std::size_t end = facts.find(';');
        std::string_view fact = trim(facts.substr(0, end));
        facts = end == std::string_view::npos ? std::string_view{} : facts.substr(end + 1);
        const bool on = fact.ends_with('*');
        if (on) fact.remove_suffix(1);
        if (fact.empty()) continue;
        if (std::ranges::find(kRead, fact) == kRead.end()) {
            unread_on = unread_on || on;
            continue;
        }
        // The type is asked for whatever the server's default; the others
        // stay as the server has them.
        if (fact == "type") {
            type_offered = true;
            type_on = on;
        } else if (!on) {
            continue;
        }
        wanted.append(fact).push_back(';');
    }
    // Without a type fact to ask for no command is sent. Otherwise one is worth a round trip when
    // it turns the type on or turns an unread fact off.
    if (!type_offered || (type_on && !unread_on)) return std::nullopt;
    return "OPTS MLST " + wanted;
}

// Belongs after the login and before the first transfer: it sets data_protected and use_mlsd,
// which transfers and listings rely on, and switches the server to binary mode.
std::expected<void, std::string> ftp_negotiate(FtpSession& s) {
    if (s.tls_config) {
        // The protocol wants PBSZ before PROT. Its code is not tested, because the answer to PROT
        // decides whether transfers are protected.
        if (auto pbsz = ftp_command(s, "PBSZ 0"); !pbsz) return std::unexpected(pbsz.error());
        auto prot = ftp_command(s, "PROT P");
        if (!prot) return std::unexpected(prot.error());
        if (prot->code != 200)
            return std::unexpected("The server will not protect file transfers (PROT P: " + quoted_part(prot->text) + ").");
        s.data_protected = true;
    }
    auto feat = ftp_command(s, "FEAT");
    if (!feat) return std::unexpected(feat.error());
    if (feat->code == 211) {
        bool utf8_sent = false;
        // This view points into feat's own text. The commands sent inside the loop return replies
        // of their own and leave feat alone, so the view stays valid.
        std::string_view rest = feat->text;
        while (true) {
            std::size_t lf = rest.find('\n');
            std::string piece = ascii_upper(trim(rest.substr(0, lf)));
            // The standard lets a server announce MLST alone for both commands, so either line is
            // enough to list with MLSD.
            if (piece.starts_with("MLSD") || piece.starts_with("MLST")) s.use_mlsd = true;
            if (auto facts = mlst_facts_command(piece)) {
                // A refusal leaves the server's own facts, which a listing reads as well.
                if (auto opts = ftp_command(s, *facts); !opts) return std::unexpected(opts.error());
            }
            if (piece.starts_with("UTF8") && !utf8_sent) {
                utf8_sent = true;
                // A refusal is ignored, and the flag keeps a second UTF8 line from sending the
                // command again.
                if (auto opts = ftp_command(s, "OPTS UTF8 ON"); !opts) return std::unexpected(opts.error());
            }
            if (lf == std::string_view::npos) break;
            rest.remove_prefix(lf + 1);
        }
    }
    // Binary mode is required, not merely wished for: in text mode the server may convert line
    // ends, which damages files and makes sizes and resume offsets wrong.
    if (auto type = ftp_command_ok(s, "TYPE I", "The server has no binary mode"); !type)
        return std::unexpected(type.error());
    return {};
}

std::expected<std::string, std::string> ftp_pwd(FtpSession& s) {
    auto reply = ftp_command_ok(s, "PWD", "Cannot read the current folder");
    if (!reply) return std::unexpected(reply.error());
    std::size_t open = reply->text.find('"');
    // Searching from the end takes in quotes that belong to the path. A reply with a single quote
    // mark has both positions equal and is refused below.
    std::size_t close = reply->text.rfind('"');
    if (open == std::string::npos || close == std::string::npos || close <= open)
        return std::unexpected(std::string("Cannot read the current folder"));
    std::string_view quoted = std::string_view(reply->text).substr(open + 1, close - open - 1);
    std::string path;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        path += quoted[i];
        // A quote within the path is sent doubled, so one of each pair is skipped: /a ""b"" is
        // read as /a "b".
        if (quoted[i] == '"' && i + 1 < quoted.size() && quoted[i + 1] == '"') ++i;
    }
    return path;
}

// Reads the port between the third and fourth bar: "(|||50000|)" gives 50000. The fields before it
// are stepped over unread, and a missing bar or a port above 65535 gives nothing.
std::optional<std::uint16_t> epsv_port(std::string_view text) {
    std::size_t open = text.rfind('(');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(open);
    std::string_view piece;
    for (int i = 0; i <= 3; ++i) {
        std::size_t bar = rest.find('|');
        if (i < 3 && bar == std::string_view::npos) return std::nullopt;
        if (i == 3) {
            piece = rest.substr(0, bar);
            if (bar == std::string_view::npos) return std::nullopt;
        } else {
            rest.remove_prefix(bar + 1);
        }
    }
    auto port = parse_decimal(piece);
    if (!port || *port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

// The port is the last two numbers: an answer ending in 195,80 gives 195 * 256 + 80 = 50000. The
// address before them is not used, because the data connection goes to the control connection's
// peer; a server behind address translation may name one that cannot be reached.
std::expected<std::uint16_t, std::string> pasv_port(std::string_view text) {
    std::size_t open = text.rfind('(');
    if (open != std::string_view::npos) text = text.substr(open + 1);
    std::vector<std::uint64_t> numbers;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        auto n = parse_decimal(text.substr(start, i - start));
        if (n && *n <= 65535) numbers.push_back(*n);
    }
    const std::string unreadable = "The server's passive mode answer could not be read.";
    if (numbers.size() < 6) return std::unexpected(unreadable);
    std::uint64_t high = numbers[numbers.size() - 2], low = numbers.back();
    // Each half must fit in a byte, which also keeps the result within 65535.
    if (high > 255 || low > 255) return std::unexpected(unreadable);
    return static_cast<std::uint16_t>(high * 256 + low);
}

// Asks for a passive port, connects to it, sends the command and, when transfers are protected,
// does the TLS handshake. On success the command's final reply is still to come and the caller
// must read it after ending the data connection. On failure none is left waiting, unless the
// control connection itself failed.
std::expected<FtpStream, std::string> open_data_connection(FtpSession& s, std::string_view command,
                                                           std::string_view context) {
    std::optional<std::uint16_t> port;
    if (s.try_epsv) {
        auto reply = ftp_command(s, "EPSV");
        if (!reply) return std::unexpected(reply.error());
        if (reply->code == 229) port = epsv_port(reply->text);
        // One refused or unreadable EPSV answer turns it off for the rest of the session, so later
        // transfers save a round trip and go straight to PASV.
        if (!port) s.try_epsv = false;
    }
    if (!port) {
        auto reply = ftp_command(s, "PASV");
        if (!reply) return std::unexpected(reply.error());
        if (reply->code != 227) return std::unexpected("The server has no passive mode: " + quoted_part(reply->text));
        auto parsed = pasv_port(reply->text);
        if (!parsed) return std::unexpected(parsed.error());
        port = *parsed;
    }
    // Connects before the command is sent. If this fails the server has not started a transfer, so
    // no reply has to be read.
    auto socket = connect_tcp(peer_ip_text(s), *port, kDataConnectTimeout);
    if (!socket) return std::unexpected("The data connection failed: " + socket.error());
    // Zero leaves the gathering of small writes on, which suits bulk data better than sending each
    // at once.
    int zero = 0;
    ::setsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, &zero, sizeof zero);
    set_io_timeouts(socket->get(), kFtpDataIoSeconds);

    auto reply = ftp_command(s, command);
    if (!reply) return std::unexpected(reply.error());
    // Any code outside 1xx means that the transfer did not start, and no second reply follows it.
    if (reply->code < 100 || reply->code > 199)
        return std::unexpected(std::string(context) + ": " + quoted_part(first_reply_line(reply->text)));
    FtpStream data;
    if (!s.data_protected) {
        data.plain = std::move(*socket);
        return data;
    }
    // From here on the server has accepted the command, so its final reply
    // is read and dropped on failure to keep the control connection in step.
    auto tls = ftp_tls_handshake(s.tls_config, s.host, std::move(*socket));
    if (!tls) {
        (void)read_and_discard_reply(s);
        return std::unexpected(tls.error());
    }
    auto certificate = (*tls)->server_certificate();
    // The user decided on the control connection's certificate alone, so a data connection must
    // show exactly that one; the callback is not asked again.
    if (!certificate || !s.control_certificate || *certificate != *s.control_certificate) {
        // Closed before the reply is read, because the server may hold its answer back while the
        // data connection is open.
        tls->reset();
        (void)read_and_discard_reply(s);
        return std::unexpected(std::string(
            "The data connection presented a different server certificate than the control connection, so it was "
            "refused."));
    }
    data.tls = std::move(*tls);
    return data;
}

namespace {

// Changes into the folder and lists without a path, so spaces or a leading dash in its name cannot
// be taken for part of LIST's options. The session's working folder stays there afterwards, and
// later relative names start from it.
std::expected<FolderListing, std::string> list_folder(FtpSession& s, std::string_view folder, bool mlsd) {
    if (auto ok = check_ftp_name(folder); !ok) return std::unexpected(ok.error());
    if (auto cwd = ftp_command_ok(s, "CWD " + std::string(folder), "Cannot open " + quoted_part(folder)); !cwd)
        return std::unexpected(cwd.error());
    const std::string context = "Cannot list the folder";
    std::expected<FtpStream, std::string> data = std::unexpected(std::string());
    if (mlsd) {
        data = open_data_connection(s, "MLSD", context);
    } else {
        data = open_data_connection(s, "LIST -a", context);
        // Some servers refuse the -a option, so a failure leads to a second try without it. If
        // that fails too, its error is the one reported.
        if (!data) data = open_data_connection(s, "LIST", context);
    }
    if (!data) return std::unexpected(data.error());
    // The listing is parsed as it comes, so neither a line of megabytes nor
    // a listing that never ends is held.
    ListingReader reader(mlsd, time_stamp_now());
    std::vector<std::uint8_t> block(kFtpBlock);
    std::size_t read = 0;
    bool cut = false;
    while (true) {
        // One byte past the limit tells a listing that is cut from one that ends there.
        const std::size_t room = read < kMaxListing ? kMaxListing - read : 1;
        auto got = read_plain_or_tls(*data, std::span(block).first(std::min(block.size(), room)));
        if (!got) {
            std::string error = got.error();
            // Dropping the stream closes the data connection first; only then is the server sure
            // to be free to send the final reply.
            data = std::unexpected(std::string());
            (void)read_and_discard_reply(s);
            return std::unexpected("Reading the listing failed: " + error);
        }
        if (*got == 0) break;
        if (read >= kMaxListing) {
            reader.stop_reading();
            cut = true;
            break;
        }
        read += *got;
        // False means that the reader takes no more. The transfer is then ended early like one
        // over the limit, but the reader need not be told to stop.
        if (!reader.feed(std::string_view(reinterpret_cast<const char*>(block.data()), *got))) {
            cut = true;
            break;
        }
    }
    data = std::unexpected(std::string());  // closes the data connection
    if (cut) {
        // The server may take the early close as a failed transfer: its reply
        // is read and its code does not matter.
        if (auto reply = read_reply(s); !reply) return std::unexpected(reply.error());
    } else if (auto done = expect_completion(s, context); !done) {
        return std::unexpected(done.error());
    }
    return reader.finish();
}

}  // namespace

std::expected<FolderListing, std::string> ftp_list(FtpSession& s, std::string_view folder) {
    return list_folder(s, folder, s.use_mlsd);
}

// Uses LIST even when the server offers MLSD, whatever ftp_negotiate found.
std::expected<FolderListing, std::string> ftp_list_plain(FtpSession& s, std::string_view folder) {
    return list_folder(s, folder, false);
}

// Gives the listing line of one file. A refused LIST, a failed read or no matching line gives an
// empty value; once the control connection is lost the result is an error, since trying something
// else would be pointless.
std::expected<std::optional<std::string>, std::string> ftp_list_line(FtpSession& s, std::string_view path) {
    if (auto ok = check_ftp_name(path); !ok) return std::unexpected(ok.error());
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path is the name.
    // "/srv/a.txt" gives "a.txt".
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::string context = "Cannot list " + quoted_part(path);
    using Line = std::optional<std::string>;
    // One file's listing is a line; a server that lists more (a name read
    // as a pattern) is read no further than a few of them.
    constexpr std::size_t kMaxLines = 16 * 1024;
    std::string text;
    bool cut = false;
    {
        // The stream lives only in this inner block, so leaving it closes the data connection
        // before the final reply is read below.
        auto data = open_data_connection(s, "LIST " + std::string(path), context);
        if (!data) return s.connection_lost ? std::expected<Line, std::string>(std::unexpected(data.error())) : Line();
        std::vector<std::uint8_t> block(4096);
        while (true) {
            auto got = read_plain_or_tls(*data, block);
            if (!got) {
                data = std::unexpected(std::string());
                (void)read_and_discard_reply(s);
                if (s.connection_lost) return std::unexpected("Reading the listing failed: " + got.error());
                return Line();
            }
            if (*got == 0) break;
            // The block that would pass the limit is dropped whole. The lines gathered before it
            // are still searched.
            if (text.size() + *got > kMaxLines) {
                cut = true;
                break;
            }
            text.append(reinterpret_cast<const char*>(block.data()), *got);
        }
    }
    if (cut) {
        if (auto reply = read_reply(s); !reply) return std::unexpected(reply.error());
    } else if (auto done = expect_completion(s, context); !done) {
        return s.connection_lost ? std::expected<Line, std::string>(std::unexpected(done.error())) : Line();
    }
    const TimeStamp now = time_stamp_now();
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Keeps lines that start with a file type letter as in "ls -l" and passes over others,
        // such as a leading "total 12".
        if (line.empty() || std::string_view("-bcdlps").find(line.front()) == std::string_view::npos) continue;
        if (auto entry = parse_listing_line(line, false, now); entry && entry->name == name) return std::string(line);
    }
    return Line();
}

// Hands the file to the receiver piece by piece from the given offset. The span passed is valid
// only during the call, as the buffer is used again for the next read.
std::expected<void, std::string> ftp_download(FtpSession& s, std::string_view name, std::uint64_t offset,
                                              const FtpReceiver& receiver) {
    if (auto ok = check_ftp_name(name); !ok) return std::unexpected(ok.error());
    if (offset > 0) {
        auto rest = ftp_command(s, "REST " + std::to_string(offset));
        if (!rest) return std::unexpected(rest.error());
        // Without this test a server that ignores REST would send the file from its start, and
        // those bytes would be taken for the part after the offset.
        if (rest->code != 350)
            return std::unexpected("The server cannot continue a download part-way: " + quoted_part(rest->text));
    }
    const std::string context = "Cannot download " + quoted_part(name);
    auto data = open_data_connection(s, "RETR " + std::string(name), context);
    if (!data) return std::unexpected(data.error());
    // Each read takes what has arrived. One that fills the buffer shows
    // the data coming faster than it is taken, and the buffer grows: on a
    // fast link the reads and writes of a block each cost more than copying
    // it, while a small file never needs more than the first block.
    std::size_t room = kFtpBlock;
    // The memory is left unset because only the bytes a read has filled are handed on.
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    std::optional<std::string> error;
    while (true) {
        auto got = read_plain_or_tls(*data, std::span(block.get(), room));
        if (!got) {
            error = quoted_part(name) + ": " + got.error();
            break;
        }
        if (*got == 0) break;
        if (auto taken = receiver(std::span(block.get(), *got)); !taken) {
            error = taken.error();
            break;
        }
        if (*got == room && room < kFtpLargestBlock) {
            room *= 2;
            // Nothing has to be copied to the larger buffer: the receiver has already taken the
            // old contents.
            block = std::make_unique_for_overwrite<std::uint8_t[]>(room);
        }
    }
    data = std::unexpected(std::string());  // closes the data connection
    // The local error says what went wrong, so the server's own reply is read just to keep the
    // replies in step.
    if (error) {
        (void)read_and_discard_reply(s);
        return std::unexpected(*error);
    }
    // The end of the data alone does not prove a whole file, because a broken transfer ends the
    // same way. The server's 2xx reply is what confirms it.
    return expect_completion(s, context);
}

// Sends what the source puts into the block until it reports 0 bytes. APPE adds to the end of an
// existing file, while STOR replaces it.
std::expected<void, std::string> ftp_upload(FtpSession& s, std::string_view name, bool append,
                                            const FtpSource& source) {
    if (auto ok = check_ftp_name(name); !ok) return std::unexpected(ok.error());
    const std::string context = "Cannot write " + quoted_part(name);
    auto data = open_data_connection(s, std::string(append ? "APPE " : "STOR ") + std::string(name), context);
    if (!data) return std::unexpected(data.error());
    std::vector<std::uint8_t> block(kFtpBlock);
    std::optional<std::string> error;
    while (true) {
        auto filled = source(block);
        if (!filled) {
            error = filled.error();
            break;
        }
        if (*filled == 0) break;
        // Holds the count to the block's size, so a source that reports more than it was given
        // room for cannot cause a read past the end.
        std::size_t count = std::min(*filled, block.size());
        if (auto written = write_plain_or_tls(*data, std::span(block).first(count)); !written) {
            error = quoted_part(name) + ": " + written.error();
            break;
        }
    }
    // The end of the data connection is how the server knows that the file is complete, so this
    // must come before waiting for the final reply.
    finish_data_stream(std::move(*data));
    if (error) {
        (void)read_and_discard_reply(s);
        return std::unexpected(*error);
    }
    return expect_completion(s, context);
}

std::expected<void, std::string> ftp_rename(FtpSession& s, std::string_view from, std::string_view to) {
    if (auto ok = check_ftp_name(from); !ok) return std::unexpected(ok.error());
    // Both names are tested before RNFR is sent, so a bad new name does not leave the server
    // waiting for the second half of a rename.
    if (auto ok = check_ftp_name(to); !ok) return std::unexpected(ok.error());
    auto rnfr = ftp_command(s, "RNFR " + std::string(from));
    if (!rnfr) return std::unexpected(rnfr.error());
    // RNFR succeeds with 350, "more is needed", and the rename happens only with the RNTO that
    // must follow it directly.
    if (rnfr->code != 350)
        return std::unexpected("Cannot rename " + quoted_part(from) + ": " + quoted_part(first_reply_line(rnfr->text)));
    if (auto rnto = ftp_command_ok(s, "RNTO " + std::string(to), "Cannot rename " + quoted_part(from)); !rnto)
        return std::unexpected(rnto.error());
    return {};
}

namespace {

// Covers commands that take one name and finish with one reply. The context ends in a space
// because the quoted name is joined straight onto it.
std::expected<void, std::string> simple_command(FtpSession& s, std::string_view verb, std::string_view name,
                                                std::string_view context_start) {
    if (auto ok = check_ftp_name(name); !ok) return std::unexpected(ok.error());
    auto reply = ftp_command_ok(s, std::string(verb) + " " + std::string(name),
                                std::string(context_start) + quoted_part(name));
    if (!reply) return std::unexpected(reply.error());
    return {};
}

}  // namespace

std::expected<void, std::string> ftp_delete_file(FtpSession& s, std::string_view name) {
    return simple_command(s, "DELE", name, "Cannot delete ");
}

std::expected<void, std::string> ftp_remove_dir(FtpSession& s, std::string_view name) {
    return simple_command(s, "RMD", name, "Cannot delete ");
}

std::expected<void, std::string> ftp_make_dir(FtpSession& s, std::string_view name) {
    return simple_command(s, "MKD", name, "Cannot make ");
}

std::expected<void, std::string> ftp_chmod(FtpSession& s, std::string_view name, std::uint32_t mode) {
    if (auto ok = check_ftp_name(name); !ok) return std::unexpected(ok.error());
    char digits[16];
    // Keeps the twelve permission bits and drops the file type: 0100644 is sent as 644 and 04755
    // as 4755. At most four digits result, so the buffer is ample.
    std::snprintf(digits, sizeof digits, "%o", mode & 07777u);
    auto reply = ftp_command_ok(s, "SITE CHMOD " + std::string(digits) + " " + std::string(name),
                                "Cannot change permissions of " + quoted_part(name));
    if (!reply) return std::unexpected(reply.error());
    return {};
}

// An empty result covers a bad name, a refusal, an unreadable number and a lost connection alike;
// connection_lost tells the last one apart. The number counts bytes as transferred, which is why
// binary mode must be set first.
std::optional<std::uint64_t> ftp_size(FtpSession& s, std::string_view name) {
    if (!check_ftp_name(name)) return std::nullopt;
    auto reply = ftp_command(s, "SIZE " + std::string(name));
    if (!reply || reply->code != 213) return std::nullopt;
    return parse_decimal(trim(reply->text));
}

std::optional<TimeStamp> ftp_mdtm(FtpSession& s, std::string_view name) {
    if (!check_ftp_name(name)) return std::nullopt;
    auto reply = ftp_command(s, "MDTM " + std::string(name));
    if (!reply || reply->code != 213) return std::nullopt;
    // MDTM answers in the same time form as the modify fact of MLSD, so the listing's parser
    // serves both.
    return parse_mlsd_time(reply->text);
}

}  // namespace kv
