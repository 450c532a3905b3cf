// The FTP client under the file browser: one control connection, passive data
// connections, explicit TLS ("AUTH TLS", then "PBSZ 0" and "PROT P" for the
// data connections). Blocking; every failure is one sentence for the user.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/remote_entry.hpp"
#include "files/tls_stream.hpp"

namespace kv {

// How long one read or write may wait: on the control connection, and on a
// data connection. A server that falls silent during a transfer is given up
// after the data connection's limit and the control connection's (for the
// reply that would end the transfer).
inline constexpr int kFtpControlIoSeconds = 30;
inline constexpr int kFtpDataIoSeconds = 60;

struct FtpReply {
    std::uint32_t code = 0;
    std::string text;
};

// Decides about the control connection's certificate (its DER bytes); true
// goes on.
using CertificateDecision = std::function<bool(std::vector<std::uint8_t>)>;

class FtpSession {
public:
    FtpSession() = default;
    FtpSession(FtpSession&&) = default;
    FtpSession& operator=(FtpSession&&) = default;

    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    TlsConfigHandle tls_config;  // set once the control connection runs over TLS
    std::optional<std::vector<std::uint8_t>> control_certificate;
    std::string host;
    std::string last_reply;
    bool data_protected = false;
    bool use_mlsd = false;
    bool try_epsv = true;
    // The control connection broke (or its server fell silent mid-reply):
    // no later command can be answered.
    bool connection_lost = false;

    // The control connection and its 8192-byte reader.
    FtpStream control;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(8192);
    std::size_t buffered_from = 0;
    std::size_t buffered_to = 0;
};

inline constexpr std::size_t kFtpBlock = 65536;
// A download's reads grow from kFtpBlock up to this while each fills its block.
inline constexpr std::size_t kFtpLargestBlock = std::size_t{4} << 20;

// Receives each block of a download; an error text ends the download.
using FtpReceiver = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;
// Fills the buffer for an upload; 0 ends it, an error text ends the upload.
using FtpSource = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;

std::expected<FtpSession, std::string> ftp_connect(std::string_view host, std::uint16_t port, bool use_tls,
                                                   const CertificateDecision& decide);
std::expected<FtpReply, std::string> read_reply(FtpSession& session);
std::expected<FtpReply, std::string> ftp_command(FtpSession& session, std::string_view command);
std::expected<FtpReply, std::string> ftp_command_ok(FtpSession& session, std::string_view command,
                                                    std::string_view context);
std::expected<void, std::string> expect_completion(FtpSession& session, std::string_view context);

// The "OPTS MLST" command that turns off the facts an MLST server sends by
// default and a listing does not read (perm, unique, owners…), from the
// server's FEAT line for MLST ("MLST type*;size*;modify*;perm*;"): type,
// size, modify and unix.mode stay as the server has them (type is asked for
// in any case). None when the server offers no fact list or no type fact, or
// already sends the type and nothing unread. A long listing gets smaller on
// the wire and quicker for the server to write.
std::optional<std::string> mlst_facts_command(std::string_view feature_line);

// true: a password is needed.
std::expected<bool, std::string> ftp_user(FtpSession& session, std::string_view user);
// true: logged in; false: the password was refused (see last_reply).
std::expected<bool, std::string> ftp_pass(FtpSession& session, std::string_view password);
std::expected<void, std::string> ftp_negotiate(FtpSession& session);
std::expected<std::string, std::string> ftp_pwd(FtpSession& session);

// A passive data connection on which `command` was accepted (1xx).
std::expected<FtpStream, std::string> open_data_connection(FtpSession& session, std::string_view command,
                                                           std::string_view context);

// The folder's entries in listing order; at most 64 MiB of the listing is
// read, within the limits of ListingLimits.
std::expected<FolderListing, std::string> ftp_list(FtpSession& session, std::string_view folder);
// The folder listed with LIST even where MLSD is spoken: its Unix lines say
// which entries are symbolic links, which some servers' MLSD does not.
std::expected<FolderListing, std::string> ftp_list_plain(FtpSession& session, std::string_view folder);
// The "ls -l" line that "LIST PATH" gives for the one file PATH (its last
// part is the name the line must carry), for what MLSD and SIZE do not
// tell: whether it is a link and how many names it has. None when the
// server lists no such line (no such file, a listing of another form, a
// refusal); a failure only when the control connection is lost.
std::expected<std::optional<std::string>, std::string> ftp_list_line(FtpSession& session, std::string_view path);
std::expected<void, std::string> ftp_download(FtpSession& session, std::string_view name, std::uint64_t offset,
                                              const FtpReceiver& receiver);
std::expected<void, std::string> ftp_upload(FtpSession& session, std::string_view name, bool append,
                                            const FtpSource& source);
std::expected<void, std::string> ftp_rename(FtpSession& session, std::string_view from, std::string_view to);
std::expected<void, std::string> ftp_delete_file(FtpSession& session, std::string_view name);
std::expected<void, std::string> ftp_remove_dir(FtpSession& session, std::string_view name);
std::expected<void, std::string> ftp_make_dir(FtpSession& session, std::string_view name);
std::expected<void, std::string> ftp_chmod(FtpSession& session, std::string_view name, std::uint32_t mode);
std::optional<std::uint64_t> ftp_size(FtpSession& session, std::string_view name);
std::optional<TimeStamp> ftp_mdtm(FtpSession& session, std::string_view name);

// Refuses names FTP cannot carry (NUL, CR, LF).
std::expected<void, std::string> check_ftp_name(std::string_view name);

// Pieces of the passive answers, for tests.
std::optional<std::uint16_t> epsv_port(std::string_view reply_text);
std::expected<std::uint16_t, std::string> pasv_port(std::string_view reply_text);
// The first line of a reply text, without its line end.
std::string first_reply_line(std::string_view text);

}  // namespace kv
