// SFTP version 3 as bytes: the records its packets carry, the builder of
// requests, the reader of an answer's fields and the cutting of whole
// packets out of what a channel delivers. No I/O and no libssh here:
// everything a server sends passes these readers before the rest of the
// layer looks at it, and a reader never reads past the bytes it is given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// SFTP attribute flags (SSH_FILEXFER_ATTR_*).
inline constexpr std::uint32_t kSftpAttrSize = 0x01;
inline constexpr std::uint32_t kSftpAttrUidGid = 0x02;
inline constexpr std::uint32_t kSftpAttrPermissions = 0x04;
inline constexpr std::uint32_t kSftpAttrAcModTime = 0x08;
inline constexpr std::uint32_t kSftpAttrModifyTime = 0x20;
inline constexpr std::uint32_t kSftpAttrSubsecondTimes = 0x100;

// SFTP file types (SSH_FILEXFER_TYPE_*).
inline constexpr std::uint8_t kSftpTypeRegular = 1;
inline constexpr std::uint8_t kSftpTypeDirectory = 2;
inline constexpr std::uint8_t kSftpTypeSymlink = 3;
inline constexpr std::uint8_t kSftpTypeSpecial = 4;  // a device, a socket or a pipe
inline constexpr std::uint8_t kSftpTypeUnknown = 5;

// The attributes of a path, an open file or a folder entry, as the server
// sent them.
struct SftpAttributes {
    std::optional<std::string> name;  // folder entries: the entry's name when it is valid UTF-8
    std::string long_name;
    std::uint32_t flags = 0;
    std::uint8_t type = 0;
    std::uint64_t size = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string owner;
    std::string group;
    std::uint32_t permissions = 0;
    std::uint32_t atime = 0;  // 32-bit forms, seconds since 1970
    std::uint32_t mtime = 0;
    std::uint64_t atime64 = 0;
    std::uint64_t mtime64 = 0;
    std::uint32_t mtime_nseconds = 0;
};

// A modification time as seconds and nanoseconds since 1970.
struct SftpTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const SftpTime&, const SftpTime&) = default;
};

// The modification time of attributes: the 64-bit time (with nanoseconds
// when the sub-second flag is set) when the modify-time flag is set, else
// the 32-bit time when the access/modify flag is set, else none.
std::optional<SftpTime> sftp_mtime(const SftpAttributes& attributes);

// The link count an "ls -l" long name gives ("-rw-r--r--  2 anna ..."): none
// when the line does not have that form.
std::optional<std::uint64_t> long_name_link_count(std::string_view long_name);

// What sftp_set_metadata changes; absent fields stay as they are.
struct SetAttributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> owner_group;
    // Access then modification, seconds since 1970; times before 1970 are
    // sent as 0, times past 2106 as 4,294,967,295.
    std::optional<std::pair<std::int64_t, std::int64_t>> times;
};

namespace sftp_wire {

// Packet types.
inline constexpr std::uint8_t kInit = 1;
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint8_t kOpen = 3;
inline constexpr std::uint8_t kClose = 4;
inline constexpr std::uint8_t kRead = 5;
inline constexpr std::uint8_t kWrite = 6;
inline constexpr std::uint8_t kLstat = 7;
inline constexpr std::uint8_t kFstat = 8;
inline constexpr std::uint8_t kSetstat = 9;
inline constexpr std::uint8_t kFsetstat = 10;
inline constexpr std::uint8_t kOpendir = 11;
inline constexpr std::uint8_t kReaddir = 12;
inline constexpr std::uint8_t kRemove = 13;
inline constexpr std::uint8_t kMkdir = 14;
inline constexpr std::uint8_t kRmdir = 15;
inline constexpr std::uint8_t kRealpath = 16;
inline constexpr std::uint8_t kStat = 17;
inline constexpr std::uint8_t kRename = 18;
inline constexpr std::uint8_t kExtended = 200;
inline constexpr std::uint8_t kStatus = 101;
inline constexpr std::uint8_t kHandle = 102;
inline constexpr std::uint8_t kData = 103;
inline constexpr std::uint8_t kName = 104;
inline constexpr std::uint8_t kAttrs = 105;

// Status codes.
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kEof = 1;
inline constexpr std::uint32_t kNoSuchFile = 2;
inline constexpr std::uint32_t kFailure = 4;
inline constexpr std::uint32_t kBadMessage = 5;
inline constexpr std::uint32_t kOpUnsupported = 8;
inline constexpr std::uint32_t kNoSuchPath = 10;
inline constexpr std::uint32_t kFileAlreadyExists = 11;

// Open flags (SSH_FXF_*).
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

inline constexpr std::uint32_t kAttrExtended = 0x80000000;
inline constexpr std::uint32_t kProtocolVersion = 3;

using Bytes = std::vector<std::uint8_t>;

// The failure of an answer reader: the server's status code with the text
// it sent beside it, or kBadMessage (and no text) for an answer of the wrong
// type or shape.
struct WireStatus {
    std::uint32_t code = 0;
    std::string message;
};
template <class T>
using WireResult = std::expected<T, WireStatus>;

std::uint32_t get_u32(const std::uint8_t* p);
std::span<const std::uint8_t> bytes_of(std::string_view text);
std::string_view text_of(std::span<const std::uint8_t> bytes);

// One request packet appended to `out`; its length is filled in by finish.
class Request {
public:
    Request(Bytes& out, std::uint8_t type);
    Request(Bytes& out, std::uint8_t type, std::uint32_t id) : Request(out, type) { u32(id); }
    Request& u8(std::uint8_t v);
    Request& u32(std::uint32_t v);
    Request& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
    Request& string(std::span<const std::uint8_t> bytes);
    Request& string(std::string_view text) { return string(bytes_of(text)); }
    void finish();

private:
    Bytes& out_;
    std::size_t start_;
};

// The fields of an answer, read in order; a field past the end gives 0 (or
// nothing) and marks the whole read as failed.
class Fields {
public:
    explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint32_t u32();
    std::uint64_t u64();
    std::span<const std::uint8_t> string();
    bool ok() const { return ok_; }

private:
    bool have(std::size_t n);
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Text the server sent, as libssh hands such text on: up to a zero byte,
// invalid UTF-8 replaced.
std::string server_text(std::span<const std::uint8_t> bytes);
// The n-th word (from 0) of an "ls -l" line.
std::string long_name_word(std::string_view line, int n);
// The file type that mode bits stand for.
std::uint8_t type_of_mode(std::uint32_t mode);

// The attributes of version 3; false when they do not fit the answer.
bool read_attributes(Fields& in, SftpAttributes& attributes);
// One entry of a NAME answer: a name that is not plain UTF-8 is none.
bool read_name_entry(Fields& in, SftpAttributes& attributes);

void put_attributes(Request& q, const SetAttributes& attributes);
// The SFTP open flags of POSIX open bits (O_RDONLY, O_WRONLY, O_CREAT, …).
std::uint32_t open_flags(int posix_flags);
// Seconds since 1970 as the 32-bit times of version 3 carry them.
std::uint32_t unix_seconds_u32(std::int64_t seconds);

// One whole answer: its type, its id (a VERSION's version) and what follows.
struct Packet {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::span<const std::uint8_t> body;
};

// What the bytes at the start of a channel's stream hold.
struct PacketCut {
    enum class Kind { Whole, Partial, Malformed };
    Kind kind = Kind::Partial;
    // Whole: the bytes the packet takes; Partial: the bytes needed before it
    // can be cut (the length field first, then the whole packet).
    std::size_t size = 4;
    Packet packet;  // Whole: it, lying in the bytes given
};
// A packet whose length field is below 5 or above max_length is malformed:
// the stream is out of step from there.
PacketCut cut_packet(std::span<const std::uint8_t> bytes, std::size_t max_length);

// The code of a STATUS answer; none for another answer or one too short.
std::optional<std::uint32_t> status_code(const Packet& p);
// The code and the message of a STATUS answer (the message as server_text
// reads it, empty when the answer ends before it); none as for status_code.
std::optional<WireStatus> status_of(const Packet& p);
// A STATUS answer: nothing when it says OK.
WireResult<void> status_answer(const Packet& p);
// An answer that should be of `type`: its fields; a STATUS is the server's refusal.
WireResult<Fields> typed_answer(const Packet& p, std::uint8_t type);
WireResult<SftpAttributes> attributes_answer(const Packet& p);
WireResult<Bytes> handle_answer(const Packet& p);
// The entries of a NAME answer (at least one).
WireResult<std::vector<SftpAttributes>> name_entries(const Packet& p);
// The first name of a NAME answer, as text (REALPATH's answer).
WireResult<std::string> first_name(const Packet& p);
// The bytes of a DATA answer; none when it is no DATA or does not fit.
std::optional<std::span<const std::uint8_t>> data_answer(const Packet& p);
// Whether a VERSION answer's extensions hold `name` with `data`.
bool offers_extension(const Packet& version, std::string_view name, std::string_view data);

}  // namespace sftp_wire
}  // namespace kv
