// The one error type of the libssh layer (sessions, channels, SFTP), and the
// I/O-style error of its byte streams (channel writes, remote files).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kv {

// An SFTP status code as the server reported it (SSH_FX_*), with the text
// the server sent beside it (often only the code's own name).
struct SftpError {
    std::uint32_t code = 0;
    std::string message;
    // What the refusal means for the user: sftp_refusal_text(code, message).
    std::string text() const;
};

// What an SFTP status code says, in a few words: "permission denied", "no
// such file or folder", ... (the codes of every protocol version, since some
// servers send them whatever version they speak).
std::string sftp_status_meaning(std::uint32_t code);
// "The server refused: permission denied." and, when the server's message
// says more than the code (OpenSSH's only names it), that message after it
// in brackets, on one line and cut as sentences quote a server's text:
// "The server refused: the operation failed (Disk quota exceeded).". With
// `what`: "The server refused the write: ...".
std::string sftp_refusal_text(std::uint32_t code, std::string_view message, std::string_view what = {});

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
    static SshError sftp_status(std::uint32_t code, std::string message = {}) {
        return {Kind::Sftp, {}, SftpError{code, std::move(message)}};
    }
    static SshError cancelled() { return {Kind::Cancelled, {}, {}}; }
    static SshError no_answer(std::string text) { return {Kind::NoAnswer, std::move(text), {}}; }

    // "RequestDenied: …", "Fatal: …", "TryAgain", an SFTP refusal's sentence
    // (SftpError::text), "Cancelled", and a NoAnswer's message as it is.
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
// text; Sftp: other with its sentence (SftpError::text);
// Cancelled: cancelled, "Cancelled"; NoAnswer: timed out with its text.
IoError to_io_error(const SshError& error);

// The kind an SFTP status code stands for (1 unexpected end of file, 2 and 10
// not found, 3 permission denied, 6 not connected, 7 connection reset, 8
// unsupported, 11 already exists, anything else other).
IoErrorKind sftp_status_kind(std::uint32_t code);
// The I/O error of a remote-file operation the server refused: the kind of
// its code and "The server refused the {operation}: ...".
IoError sftp_io_error(std::string_view operation, std::uint32_t code, std::string_view message = {});

}  // namespace kv
