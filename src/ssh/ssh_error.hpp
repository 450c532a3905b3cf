// The one error type of the libssh layer (sessions, channels, SFTP), and the
// I/O-style error of its byte streams (channel writes, remote files).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kv {

// An SFTP status code as the server reported it (SSH_FX_*).
struct SftpError {
    std::uint32_t code = 0;
    std::string text() const;  // "Sftp error code N"
};

struct SshError {
    // Cancelled: a wait for the server ended because the caller's cancel flag
    // was set. NoAnswer: the server sent nothing for as long as a wait allows.
    enum class Kind { RequestDenied, Fatal, TryAgain, Sftp, Cancelled, NoAnswer };
    Kind kind = Kind::Fatal;
    std::string message;  // RequestDenied, Fatal and NoAnswer
    SftpError sftp;       // Sftp

    static SshError request_denied(std::string text) { return {Kind::RequestDenied, std::move(text), {}}; }
    static SshError fatal(std::string text) { return {Kind::Fatal, std::move(text), {}}; }
    static SshError try_again() { return {Kind::TryAgain, {}, {}}; }
    static SshError sftp_status(std::uint32_t code) { return {Kind::Sftp, {}, SftpError{code}}; }
    static SshError cancelled() { return {Kind::Cancelled, {}, {}}; }
    static SshError no_answer(std::string text) { return {Kind::NoAnswer, std::move(text), {}}; }

    // "RequestDenied: …", "Fatal: …", "TryAgain", "SftpError: Sftp error code N",
    // "Cancelled", and a NoAnswer's message as it is.
    std::string text() const;
    // "RequestDenied", "Fatal", "TryAgain", "Sftp", "Cancelled", "NoAnswer".
    std::string_view debug_name() const;
};

template <class T>
using SshResult = std::expected<T, SshError>;

// The display text of an error, for messages the engine shows.
std::string ssh_error_text(SshError error);

// Errors of the byte-stream views (channel writes, remote file reads, writes,
// seeks and flushes), shaped like operating-system I/O errors.
enum class IoErrorKind {
    WouldBlock,
    Interrupted,
    WriteZero,
    UnexpectedEof,
    NotFound,
    PermissionDenied,
    NotConnected,
    ConnectionReset,
    Unsupported,
    AlreadyExists,
    Cancelled,  // SshError's Cancelled
    TimedOut,   // SshError's NoAnswer
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// TryAgain: would block, "TryAgain"; RequestDenied and Fatal: other with their
// text; Sftp: other with "Sftp error code N"; Cancelled: cancelled,
// "Cancelled"; NoAnswer: timed out with its text.
IoError to_io_error(const SshError& error);

// The kind an SFTP status code stands for (1 unexpected end of file, 2 and 10
// not found, 3 permission denied, 6 not connected, 7 connection reset, 8
// unsupported, 11 already exists, anything else other).
IoErrorKind sftp_status_kind(std::uint32_t code);
// The I/O error of a failed remote-file operation: "{operation}: sftp error code {code}".
IoError sftp_io_error(std::string_view operation, std::uint32_t code);

}  // namespace kv
