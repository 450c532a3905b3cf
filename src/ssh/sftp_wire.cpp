/*
 * Turns requests into SFTP version 3 bytes and reads the server's answers back. A request appends
 * its fields to the caller's buffer and must end with finish, which writes the length. Incoming
 * bytes go through cut_packet first; the answer functions then check a packet's type, walk its
 * body with a Fields reader and give a value or a WireStatus. That reader remembers a failure, so
 * several fields can be taken before ok is tested once. Packets and Fields are views, valid only
 * as long as the bytes they were cut from.
 */
#include "ssh/sftp_wire.hpp"

#include <fcntl.h>

#include <charconv>
#include <climits>

#include "core/unicode.hpp"

namespace kv {

std::optional<SftpTime> sftp_mtime(const SftpAttributes& a) {
    SftpTime t;
    if (a.flags & kSftpAttrModifyTime) {
        // The wire value is unsigned; one above INT64_MAX would turn negative in the cast below,
        // so it counts as no time at all.
        if (a.mtime64 > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        t.seconds = static_cast<std::int64_t>(a.mtime64);
        std::uint32_t nanos = (a.flags & kSftpAttrSubsecondTimes) ? a.mtime_nseconds : 0;
        // A sub-second part of a second or more is carried over: 2,500,000,000 adds 2 to the
        // seconds and leaves 500,000,000. The sum is checked before it is made, as signed overflow
        // is undefined.
        if (nanos >= 1'000'000'000U) {
            if (t.seconds > INT64_MAX - nanos / 1'000'000'000U) return std::nullopt;
            t.seconds += nanos / 1'000'000'000U;
            nanos %= 1'000'000'000U;
        }
        t.nanoseconds = nanos;
        return t;
    }
    if (a.flags & kSftpAttrAcModTime) return SftpTime{a.mtime, 0};
    return std::nullopt;
}

std::optional<std::uint64_t> long_name_link_count(std::string_view long_name) {
    // The mode column: a type letter, then nine permission letters, and at
    // most one mark of extended rights ("+", "@", ".").
    const std::string mode = sftp_wire::long_name_word(long_name, 0);
    // The length alone admits the eleventh character; which mark it is goes unchecked.
    if (mode.size() < 10 || mode.size() > 11) return std::nullopt;
    if (std::string_view("-dlcbpsD").find(mode[0]) == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 1; i < 10; ++i)
        if (std::string_view("rwxsStT-").find(mode[i]) == std::string_view::npos) return std::nullopt;
    const std::string links = sftp_wire::long_name_word(long_name, 1);
    std::uint64_t count = 0;
    auto [end, error] = std::from_chars(links.data(), links.data() + links.size(), count);
    // The whole word must be a number: "12x" stops early, and a count too large for 64 bits sets
    // the error. Both give none rather than a wrong count.
    if (links.empty() || error != std::errc() || end != links.data() + links.size()) return std::nullopt;
    return count;
}

namespace sftp_wire {

// Reads big-endian; the caller must have made sure of four bytes. Each byte is widened before its
// shift, since a plain byte would be promoted to a signed int.
std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The start is kept as an offset, because the buffer may already hold earlier packets and may move
// in memory as it grows. The zero length is a placeholder until finish.
Request::Request(Bytes& out, std::uint8_t type) : out_(out), start_(out.size()) {
    u32(0);
    u8(type);
}

Request& Request::u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
}

Request& Request::u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
}

// The bytes must not lie in the output buffer itself, which may be reallocated while they are
// appended.
Request& Request::string(std::span<const std::uint8_t> bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
}

void Request::finish() {
    // The length field does not count its own four bytes: a request of only a type and an id takes
    // 9 bytes and carries length 5.
    const auto length = static_cast<std::uint32_t>(out_.size() - start_ - 4);
    for (int i = 0; i < 4; ++i) out_[start_ + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

std::uint32_t Fields::u32() {
    if (!have(4)) return 0;
    std::uint32_t v = get_u32(bytes_.data() + at_);
    at_ += 4;
    return v;
}

std::uint64_t Fields::u64() {
    // The high half is read in a statement of its own, since the operands of | have no fixed order
    // of evaluation and each read moves the position.
    std::uint64_t high = u32();
    return (high << 32) | u32();
}

std::span<const std::uint8_t> Fields::string() {
    const std::uint32_t n = u32();
    // A length that runs past the end fails the reader before any view is made, so a huge length
    // from the server costs nothing.
    if (!have(n)) return {};
    auto text = bytes_.subspan(at_, n);
    at_ += n;
    return text;
}

bool Fields::have(std::size_t n) {
    // The position never passes the size, so the subtraction cannot wrap. Once a read has failed,
    // later ones fail too, even if their bytes would fit.
    if (ok_ && bytes_.size() - at_ >= n) return true;
    ok_ = false;
    return false;
}

std::string server_text(std::span<const std::uint8_t> bytes) {
    std::string_view text = text_of(bytes);
    return utf8_lossy(text.substr(0, text.find('\0')));
}

std::string long_name_word(std::string_view line, int n) {
    std::size_t at = 0;
    for (int i = 0;; ++i) {
        // A run of spaces counts as one separator: in "-rw-r--r--  2 anna", word 1 is "2" and word
        // 2 is "anna". A line with too few words gives an empty string.
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return {};
        std::size_t end = line.find(' ', at);
        if (i == n) return std::string(line.substr(at, end == std::string_view::npos ? line.size() - at : end - at));
        if (end == std::string_view::npos) return {};
        at = end;
    }
}

std::uint8_t type_of_mode(std::uint32_t mode) {
    switch (mode & 0170000) {
        case 0100000: return kSftpTypeRegular;
        case 0040000: return kSftpTypeDirectory;
        case 0120000: return kSftpTypeSymlink;
        case 0140000:
        case 0060000:
        case 0020000:
        case 0010000: return kSftpTypeSpecial;
        default: return kSftpTypeUnknown;
    }
}

// Fields follow one another in this fixed order with no tags, so each one flagged must be read
// even if nobody wants it. Without the permissions flag the type stays as the caller set it.
bool read_attributes(Fields& in, SftpAttributes& a) {
    a.flags = in.u32();
    if (a.flags & kSftpAttrSize) a.size = in.u64();
    if (a.flags & kSftpAttrUidGid) {
        a.uid = in.u32();
        a.gid = in.u32();
    }
    if (a.flags & kSftpAttrPermissions) {
        a.permissions = in.u32();
        a.type = type_of_mode(a.permissions);
    }
    if (a.flags & kSftpAttrAcModTime) {
        a.atime = in.u32();
        a.mtime = in.u32();
    }
    if (a.flags & kAttrExtended) {
        // Extended pairs are skipped, not kept, so that the next entry of a NAME answer is read
        // from its right place. The ok test ends the loop early when the count is larger than the
        // bytes can hold.
        for (std::uint32_t n = in.u32(); n != 0 && in.ok(); --n) {
            (void)in.string();
            (void)in.string();
        }
    }
    return in.ok();
}

bool read_name_entry(Fields& in, SftpAttributes& a) {
    auto name = in.string();
    auto long_name = in.string();
    if (!read_attributes(in, a)) return false;
    std::string_view plain = text_of(name);
    // An unusable name is left unset but the entry still succeeds, so one odd file name does not
    // fail the whole listing.
    if (plain.find('\0') == std::string_view::npos && is_valid_utf8(plain)) a.name = std::string(plain);
    a.long_name = server_text(long_name);
    a.owner = long_name_word(a.long_name, 2);
    a.group = long_name_word(a.long_name, 3);
    return true;
}

std::uint32_t unix_seconds_u32(std::int64_t seconds) {
    // Clamped, because a plain cast would wrap: 4,294,967,296 would become 0.
    if (seconds < 0) return 0;
    if (seconds > static_cast<std::int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<std::uint32_t>(seconds);
}

std::uint32_t open_flags(int flags) {
    std::uint32_t out = 0;
    // O_RDONLY is 0 on the usual platforms and cannot be tested as a bit, so reading is what
    // remains when neither other mode matches. O_WRONLY with O_CREAT and O_TRUNC gives 0x02 + 0x08
    // + 0x10 = 0x1a.
    if ((flags & O_RDWR) == O_RDWR)
        out |= kOpenRead | kOpenWrite;
    else if ((flags & O_WRONLY) == O_WRONLY)
        out |= kOpenWrite;
    else
        out |= kOpenRead;
    if (flags & O_CREAT) out |= kOpenCreate;
    if (flags & O_TRUNC) out |= kOpenTruncate;
    if (flags & O_EXCL) out |= kOpenExclusive;
    if (flags & O_APPEND) out |= kOpenAppend;
    return out;
}

// The flag word goes first and must match the fields after it, in the order read_attributes uses.
// A size and permissions give flags 0x05, then 8 and 4 bytes.
void put_attributes(Request& q, const SetAttributes& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= kSftpAttrSize;
    if (a.owner_group) flags |= kSftpAttrUidGid;
    if (a.permissions) flags |= kSftpAttrPermissions;
    if (a.times) flags |= kSftpAttrAcModTime;
    q.u32(flags);
    if (a.size) q.u64(*a.size);
    if (a.owner_group) q.u32(a.owner_group->first).u32(a.owner_group->second);
    if (a.permissions) q.u32(*a.permissions);
    if (a.times) q.u32(unix_seconds_u32(a.times->first)).u32(unix_seconds_u32(a.times->second));
}

PacketCut cut_packet(std::span<const std::uint8_t> bytes, std::size_t max_length) {
    PacketCut cut;
    if (bytes.size() < 4) return cut;
    const std::uint32_t length = get_u32(bytes.data());
    // Type and id take 5 bytes, the least a packet can hold. The upper limit is tested before
    // waiting for the rest, so a bad length cannot keep the caller collecting bytes.
    if (length < 5 || length > max_length) {
        cut.kind = PacketCut::Kind::Malformed;
        cut.size = 0;
        return cut;
    }
    cut.size = 4 + std::size_t{length};
    if (bytes.size() < cut.size) return cut;
    cut.kind = PacketCut::Kind::Whole;
    // The body begins after length, type and id: length 9 makes a packet of 13 bytes with a body
    // of 4.
    cut.packet = Packet{bytes[4], get_u32(bytes.data() + 5), bytes.subspan(9, length - 5)};
    return cut;
}

std::optional<std::uint32_t> status_code(const Packet& p) {
    if (p.type != kStatus || p.body.size() < 4) return std::nullopt;
    return get_u32(p.body.data());
}

std::optional<WireStatus> status_of(const Packet& p) {
    const auto code = status_code(p);
    if (!code) return std::nullopt;
    Fields in(p.body.subspan(4));
    const auto message = in.string();
    return WireStatus{*code, in.ok() ? server_text(message) : std::string()};
}

namespace {

// Shared by the readers for answers they cannot use. The empty message is what sets it apart from
// most refusals a server words itself.
std::unexpected<WireStatus> not_understood() { return std::unexpected(WireStatus{kBadMessage, {}}); }

}  // namespace

WireResult<void> status_answer(const Packet& p) {
    auto status = status_of(p);
    if (!status) return not_understood();
    if (status->code != kOk) return std::unexpected(std::move(*status));
    return {};
}

WireResult<Fields> typed_answer(const Packet& p, std::uint8_t type) {
    if (p.type == type) return Fields(p.body);
    // An OK status where data was due is no refusal, yet it lacks the fields asked for, so it
    // counts as not understood.
    if (auto status = status_of(p); status && status->code != kOk) return std::unexpected(std::move(*status));
    return not_understood();
}

WireResult<SftpAttributes> attributes_answer(const Packet& p) {
    auto in = typed_answer(p, kAttrs);
    if (!in) return std::unexpected(in.error());
    SftpAttributes a;
    if (!read_attributes(*in, a)) return not_understood();
    return a;
}

WireResult<Bytes> handle_answer(const Packet& p) {
    auto in = typed_answer(p, kHandle);
    if (!in) return std::unexpected(in.error());
    auto handle = in->string();
    if (!in->ok()) return not_understood();
    // Copied out, so the handle stays valid when the packet's bytes are gone.
    return Bytes(handle.begin(), handle.end());
}

WireResult<std::vector<SftpAttributes>> name_entries(const Packet& p) {
    auto in = typed_answer(p, kName);
    if (!in) return std::unexpected(in.error());
    const std::uint32_t count = in->u32();
    std::vector<SftpAttributes> entries;
    // Each entry takes at least 12 bytes, so a count the answer cannot hold
    // ends with the bytes.
    for (std::uint32_t i = 0; i < count && in->ok(); ++i) {
        SftpAttributes a;
        if (read_name_entry(*in, a)) entries.push_back(std::move(a));
    }
    // One cut-off entry fails the whole answer, even if earlier entries were read well.
    if (!in->ok() || count == 0) return not_understood();
    return entries;
}

WireResult<std::string> first_name(const Packet& p) {
    auto in = typed_answer(p, kName);
    if (!in) return std::unexpected(in.error());
    const std::uint32_t count = in->u32();
    auto name = in->string();
    if (!in->ok() || count == 0) return not_understood();
    return server_text(name);
}

std::optional<std::span<const std::uint8_t>> data_answer(const Packet& p) {
    if (p.type != kData) return std::nullopt;
    Fields in(p.body);
    auto data = in.string();
    // An empty DATA answer gives an empty span, which callers must tell apart from none.
    if (!in.ok()) return std::nullopt;
    return data;
}

bool offers_extension(const Packet& version, std::string_view name, std::string_view data) {
    if (version.type != kVersion) return false;
    Fields extensions(version.body);
    bool offered = false;
    // The pairs carry no count, so the loop runs until a read fails; that failure is the normal
    // end, and a pair cut short is not compared.
    while (extensions.ok()) {
        auto n = extensions.string();
        auto d = extensions.string();
        if (extensions.ok() && text_of(n) == name && text_of(d) == data) offered = true;
    }
    return offered;
}

}  // namespace sftp_wire
}  // namespace kv
