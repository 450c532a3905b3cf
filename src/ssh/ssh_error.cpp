#include "ssh/ssh_error.hpp"

namespace kv {

std::string SftpError::text() const { return "Sftp error code " + std::to_string(code); }

std::string SshError::text() const {
    switch (kind) {
        case Kind::RequestDenied:
            return "RequestDenied: " + message;
        case Kind::Fatal:
            return "Fatal: " + message;
        case Kind::TryAgain:
            return "TryAgain";
        case Kind::Sftp:
            return "SftpError: " + sftp.text();
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::NoAnswer:
            return message;
    }
    return message;
}

std::string_view SshError::debug_name() const {
    switch (kind) {
        case Kind::RequestDenied:
            return "RequestDenied";
        case Kind::Fatal:
            return "Fatal";
        case Kind::TryAgain:
            return "TryAgain";
        case Kind::Sftp:
            return "Sftp";
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::NoAnswer:
            return "NoAnswer";
    }
    return "Fatal";
}

std::string ssh_error_text(SshError error) { return error.text(); }

IoError to_io_error(const SshError& error) {
    switch (error.kind) {
        case SshError::Kind::TryAgain:
            return {IoErrorKind::WouldBlock, "TryAgain"};
        case SshError::Kind::Sftp:
            return {IoErrorKind::Other, error.sftp.text()};
        case SshError::Kind::Cancelled:
            return {IoErrorKind::Cancelled, "Cancelled"};
        case SshError::Kind::NoAnswer:
            return {IoErrorKind::TimedOut, error.message};
        default:
            return {IoErrorKind::Other, error.message};
    }
}

IoErrorKind sftp_status_kind(std::uint32_t code) {
    switch (code) {
        case 1:
            return IoErrorKind::UnexpectedEof;
        case 2:
        case 10:
            return IoErrorKind::NotFound;
        case 3:
            return IoErrorKind::PermissionDenied;
        case 6:
            return IoErrorKind::NotConnected;
        case 7:
            return IoErrorKind::ConnectionReset;
        case 8:
            return IoErrorKind::Unsupported;
        case 11:
            return IoErrorKind::AlreadyExists;
        default:
            return IoErrorKind::Other;
    }
}

IoError sftp_io_error(std::string_view operation, std::uint32_t code) {
    return {sftp_status_kind(code), std::string(operation) + ": sftp error code " + std::to_string(code)};
}

}  // namespace kv
