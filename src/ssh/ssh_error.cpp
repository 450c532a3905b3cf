/*
 * Puts the failures of the SSH layer into words for the user and into I/O error kinds for callers.
 * Status codes index one constant table, and sftp_refusal_text builds the sentence from it, adding
 * the server's own message only when that says more than the code. SftpError::text and
 * sftp_io_error both go through that function, so a refusal reads the same on either path.
 * SshError adds the failures that are no SFTP status.
 */
#include "ssh/ssh_error.hpp"

#include <array>

#include "core/text.hpp"

namespace kv {

namespace {

// All three texts are compared with what plain_words returns, so they must stay in lower case,
// with spaces for underscores and no full stop at the end. An entry's place in the table is its
// code: inserting or reordering entries would give codes the wrong words.
struct StatusWords {
    const char* meaning;  // for the user
    const char* name;     // the code's own name, which servers send as its message
    const char* identifier = nullptr;  // SSH_FX_... in words, where not the name
};

// SSH_FX_OK to SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK, by code.
constexpr std::array<StatusWords, 32> kStatusWords{{
    {"no error", "success", "ok"},
    {"the file ended first", "end of file", "eof"},
    {"no such file or folder", "no such file"},
    {"permission denied", "permission denied"},
    {"the operation failed", "failure"},
    {"a name in the request is too long, or the request is malformed", "bad message"},
    {"there is no connection", "no connection"},
    {"the connection was lost", "connection lost"},
    {"it does not support this operation", "operation unsupported", "op unsupported"},
    {"the file handle is not valid", "invalid handle"},
    {"no such path", "no such path"},
    {"the name exists already", "file already exists"},
    {"the file is write-protected", "write protect"},
    {"no medium is in the drive", "no media"},
    {"no space is left on the file system", "no space on filesystem"},
    {"the quota is exceeded", "quota exceeded"},
    {"the user or group is unknown", "unknown principal"},
    {"the file is locked", "lock conflict"},
    {"the folder is not empty", "dir not empty"},
    {"it is not a folder", "not a directory"},
    {"the name is not valid", "invalid filename"},
    {"too many symbolic links", "link loop"},
    {"it cannot be deleted", "cannot delete"},
    {"a value in the request is not valid", "invalid parameter"},
    {"it is a folder", "file is a directory"},
    {"a range of the file is locked", "byte range lock conflict"},
    {"a lock was refused", "byte range lock refused"},
    {"the file is being deleted", "delete pending"},
    {"the file is corrupt", "file corrupt"},
    {"the owner is not valid", "owner invalid"},
    {"the group is not valid", "group invalid"},
    {"no such lock", "no matching byte range lock"},
}};

// A message as words to compare: lower case, "_" as spaces, without an
// "SSH_FX_" in front or a full stop behind.
std::string plain_words(std::string_view text) {
    // "SSH_FX_NO_SUCH_FILE." becomes "no such file". Underscores are replaced before the prefix is
    // looked for, which is why the prefix is spelled with spaces here.
    std::string words = ascii_lower(trim(text));
    for (char& c : words)
        if (c == '_') c = ' ';
    if (words.starts_with("ssh fx ")) words.erase(0, 7);
    while (!words.empty() && words.back() == '.') words.pop_back();
    return words;
}

}  // namespace

std::string sftp_status_meaning(std::uint32_t code) {
    // Codes come from the server and can be any 32-bit number, so the table is read only within
    // its size; 40 gives "status 40, which this program does not know".
    if (code < kStatusWords.size()) return kStatusWords[code].meaning;
    return "status " + std::to_string(code) + ", which this program does not know";
}

std::string sftp_refusal_text(std::uint32_t code, std::string_view message, std::string_view what) {
    std::string text = "The server refused";
    if (!what.empty()) text += " the " + std::string(what);
    const std::string meaning = sftp_status_meaning(code);
    text += ": " + meaning;
    std::string said(trim(flatten_whitespace(message)));
    while (!said.empty() && said.back() == '.') said.pop_back();
    // The plain words serve only for comparing; the user is shown the message in the server's own
    // spelling.
    const std::string words = plain_words(said);
    // A message that only restates the code is left out. Code 4 with "Failure" gives "The server
    // refused: the operation failed.", while "Disk full" would follow in brackets.
    bool only_the_code = words.empty() || words == "unknown error" || words == meaning;
    if (code < kStatusWords.size()) {
        const StatusWords& known = kStatusWords[code];
        // The identifier is tested for null first, as most entries have none. It catches
        // "SSH_FX_OP_UNSUPPORTED" for code 8, whose usual name is "operation unsupported".
        only_the_code = only_the_code || words == known.name || (known.identifier && words == known.identifier);
    }
    if (!only_the_code) text += " (" + quoted_part(said) + ")";
    return text + ".";
}

std::string SftpError::text() const { return sftp_refusal_text(code, message); }

std::string SshError::text() const {
    switch (kind) {
        case Kind::RequestDenied:
            return "RequestDenied: " + message;
        case Kind::Fatal:
            return "Fatal: " + message;
        case Kind::TryAgain:
            return "TryAgain";
        case Kind::Sftp:
            return sftp.text();
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::NoAnswer:
            return message;
    }
    // The switch has no default, so a kind without a case ends here with its bare message.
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

// A server's refusal becomes Other whatever its code; sftp_io_error is the way to a kind that
// tells a missing file from a denied one. The default case passes the message on without the kind
// in front that SshError::text adds.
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

// The numbers are the SFTP status codes, in the order of kStatusWords. Both "no such file" (2) and
// "no such path" (10) count as NotFound. OK (0) has no case and would give Other, so only failures
// belong here.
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

// The operation is named in the sentence: "read" with code 2 and "No such file" gives NotFound and
// "The server refused the read: no such file or folder."
IoError sftp_io_error(std::string_view operation, std::uint32_t code, std::string_view message) {
    return {sftp_status_kind(code), sftp_refusal_text(code, message, operation)};
}

}  // namespace kv
