#include "ssh/sftp.hpp"

#include <libssh/sftp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "core/unicode.hpp"
#include "ssh/session_record.hpp"

namespace kv {

namespace {

constexpr std::uint8_t kFxpRead = 5;
constexpr std::uint8_t kFxpWrite = 6;
constexpr std::uint8_t kFxpStatus = 101;
constexpr std::uint8_t kFxpData = 103;
// Read requests ask for this much each, this many ahead; the channel is read
// in pieces of up to 4 MiB, which lets the server send that much ahead.
constexpr std::uint32_t kPipelinedReadBlock = 65536;
constexpr std::size_t kReadsAhead = 64;
constexpr std::size_t kInboxSize = 4u << 20;
// A write request carries at most this much, and this many wait for their
// answers: 2 MiB on the wire, what OpenSSH's server grants a channel.
constexpr std::size_t kPipelinedWriteBlock = 65536;
constexpr std::size_t kWritesInFlight = 32;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads exactly `size` bytes of the SFTP channel; false when it ends first.
bool read_channel_exactly(ssh_channel channel, std::uint8_t* out, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        int n = ssh_channel_read(channel, out + got, static_cast<std::uint32_t>(size - got), 0);
        if (n < 0) return false;
        if (n == 0 && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel))) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace detail {

struct SftpRecord {
    SshSession session;
    sftp_session sftp = nullptr;
    // Pipelined writes whose answers the server still owes, oldest first,
    // and the first failure among the answers taken.
    std::deque<std::pair<std::uint32_t, std::uint64_t>> owed_answers;  // id, offset
    std::optional<IoError> write_failure;
    std::optional<std::uint64_t> refused_at;  // the lowest offset of a refused write
    std::vector<std::uint8_t> request;  // the write or read request being sent
    // Pipelined reads: the requests out (id, offset, length), oldest first,
    // where the next one asks from, and what was read of the channel and not
    // taken yet.
    struct OwedRead {
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t length;
    };
    std::deque<OwedRead> owed_reads;
    std::uint64_t read_next = 0;
    std::vector<std::uint8_t> inbox;
    std::size_t inbox_from = 0, inbox_to = 0;
    explicit SftpRecord(SshSession s) : session(std::move(s)) {}
    SftpRecord(const SftpRecord&) = delete;
    SftpRecord& operator=(const SftpRecord&) = delete;
    ~SftpRecord() {
        if (!sftp) return;
        SessionLock lock(*session.record());
        sftp_free(sftp);
    }
};

struct SftpFileRecord {
    std::shared_ptr<SftpRecord> owner;
    sftp_file file = nullptr;
    // What one read request asks for: less once the server answered less
    // before the end (some servers answer at most 32 KiB).
    std::uint32_t read_block = 65536;
};

struct SftpDirRecord {
    std::shared_ptr<SftpRecord> owner;
    sftp_dir dir = nullptr;
};

// Takes the server's answer to the oldest pipelined write. libssh reads each
// packet of the channel exactly, so the answers lie next on the channel, in
// the order asked (the server answers requests in order). An answer that
// cannot be read or is not the one owed leaves the channel out of step: the
// session is then unusable and every owed answer is given up.
void take_owed_answer(SftpRecord& r) {
    auto fail = [&r](IoError error) {
        if (!r.write_failure) r.write_failure = std::move(error);
    };
    std::uint8_t head[4];
    if (!read_channel_exactly(r.sftp->channel, head, sizeof head)) {
        fail(IoError{IoErrorKind::ConnectionReset, "write: the connection ended before the server answered"});
        r.owed_answers.clear();
        return;
    }
    const std::uint32_t length = get_u32(head);
    std::vector<std::uint8_t> answer(std::min<std::uint32_t>(length, 65536));
    if (length < 9 || length > answer.size() || !read_channel_exactly(r.sftp->channel, answer.data(), length) ||
        answer[0] != kFxpStatus || get_u32(&answer[1]) != r.owed_answers.front().first) {
        fail(IoError{IoErrorKind::Other, "write: the server's answer was not understood"});
        r.owed_answers.clear();
        return;
    }
    const std::uint64_t offset = r.owed_answers.front().second;
    r.owed_answers.pop_front();
    if (const std::uint32_t code = get_u32(&answer[5]); code != SSH_FX_OK) {
        fail(sftp_io_error("write", code));
        r.refused_at = std::min(offset, r.refused_at.value_or(offset));
    }
}

// Makes `n` bytes of the channel lie in the inbox from inbox_from; false
// when the channel ends first.
bool fill_inbox(SftpRecord& r, std::size_t n) {
    if (r.inbox.empty()) r.inbox.resize(kInboxSize);
    if (r.inbox_from == r.inbox_to) r.inbox_from = r.inbox_to = 0;
    if (r.inbox_to - r.inbox_from >= n) return true;
    if (r.inbox_from + n > r.inbox.size()) {
        std::memmove(r.inbox.data(), r.inbox.data() + r.inbox_from, r.inbox_to - r.inbox_from);
        r.inbox_to -= r.inbox_from;
        r.inbox_from = 0;
    }
    while (r.inbox_to - r.inbox_from < n) {
        // Asking for all the room there is keeps the channel's window that wide.
        int got = ssh_channel_read(r.sftp->channel, r.inbox.data() + r.inbox_to,
                                   static_cast<std::uint32_t>(r.inbox.size() - r.inbox_to), 0);
        if (got < 0) return false;
        if (got == 0 && (ssh_channel_is_eof(r.sftp->channel) || ssh_channel_is_closed(r.sftp->channel))) return false;
        r.inbox_to += static_cast<std::size_t>(got);
    }
    return true;
}

// The answer to the oldest read request: its data is copied to `out` (which
// holds a whole block); 0 at the end of the file. Anything but the answer
// owed leaves the channel out of step and fails, giving up every read owed.
IoResult<std::size_t> take_read_answer(SftpRecord& r, std::span<std::uint8_t> out) {
    auto broken = [&r](std::string text) {
        r.owed_reads.clear();
        r.inbox_from = r.inbox_to = 0;
        return std::unexpected(IoError{IoErrorKind::Other, "read: " + std::move(text)});
    };
    if (!fill_inbox(r, 13)) return broken("the connection ended before the server answered");
    const std::uint8_t* head = r.inbox.data() + r.inbox_from;
    const std::uint32_t length = get_u32(head);
    const std::uint8_t type = head[4];
    const SftpRecord::OwedRead owed = r.owed_reads.front();
    if (length < 9 || get_u32(head + 5) != owed.id || (type != kFxpData && type != kFxpStatus) ||
        length > kInboxSize - 4)
        return broken("the server's answer was not understood");
    if (!fill_inbox(r, 4 + length)) return broken("the connection ended before the server answered");
    head = r.inbox.data() + r.inbox_from;
    r.inbox_from += 4 + length;
    r.owed_reads.pop_front();
    const std::uint32_t value = get_u32(head + 9);
    if (type == kFxpStatus) {
        if (value == SSH_FX_EOF) return std::size_t{0};
        return std::unexpected(sftp_io_error("read", value));
    }
    if (value > owed.length || value > out.size() || 13 + value > 4 + length)
        return broken("the server sent more than was asked for");
    std::memcpy(out.data(), head + 13, value);
    return std::size_t{value};
}

void drop_owed_reads(SftpRecord& r) {
    if (r.owed_reads.empty()) return;
    std::vector<std::uint8_t> scratch(kPipelinedReadBlock);
    while (!r.owed_reads.empty()) (void)take_read_answer(r, scratch);
}

void take_owed_answers(SftpRecord& r) {
    while (!r.owed_answers.empty()) take_owed_answer(r);
    drop_owed_reads(r);
}

}  // namespace detail

using detail::library_error;
using detail::SessionLock;
using detail::SftpRecord;

namespace {

SftpAttributes copy_attributes(sftp_attributes a) {
    SftpAttributes out;
    if (a->name && is_valid_utf8(a->name)) out.name = std::string(a->name);
    out.long_name = detail::from_c(a->longname);
    out.flags = a->flags;
    out.type = a->type;
    out.size = a->size;
    out.uid = a->uid;
    out.gid = a->gid;
    out.owner = detail::from_c(a->owner);
    out.group = detail::from_c(a->group);
    out.permissions = a->permissions;
    out.atime = a->atime;
    out.mtime = a->mtime;
    out.atime64 = a->atime64;
    out.mtime64 = a->mtime64;
    out.mtime_nseconds = a->mtime_nseconds;
    sftp_attributes_free(a);
    return out;
}

std::uint32_t status_of(sftp_session sftp) { return static_cast<std::uint32_t>(sftp_get_error(sftp)); }

SshError sftp_failure(sftp_session sftp) { return SshError::sftp_status(status_of(sftp)); }

std::uint32_t unix_seconds_u32(std::int64_t seconds) {
    if (seconds < 0) return 0;
    if (seconds > static_cast<std::int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<std::uint32_t>(seconds);
}

std::uint64_t saturating_add(std::uint64_t base, std::int64_t offset) {
    if (offset < 0) {
        auto down = static_cast<std::uint64_t>(-(offset + 1)) + 1;
        return down > base ? 0 : base - down;
    }
    auto up = static_cast<std::uint64_t>(offset);
    return up > UINT64_MAX - base ? UINT64_MAX : base + up;
}

}  // namespace

std::optional<SftpTime> sftp_mtime(const SftpAttributes& a) {
    SftpTime t;
    if (a.flags & kSftpAttrModifyTime) {
        if (a.mtime64 > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        t.seconds = static_cast<std::int64_t>(a.mtime64);
        std::uint32_t nanos = (a.flags & kSftpAttrSubsecondTimes) ? a.mtime_nseconds : 0;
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

#define KV_SFTP_LOCK(path)                                         \
    if (auto nul = nul_byte_error(path)) return std::unexpected(*nul); \
    SessionLock lock(*session_.record());                          \
    detail::take_owed_answers(*record_);                           \
    sftp_session s = record_->sftp

SshResult<void> SftpSession::create_dir(const std::string& path, std::uint32_t mode) {
    KV_SFTP_LOCK(path);
    if (sftp_mkdir(s, path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(sftp_failure(s));
    return {};
}

SshResult<void> SftpSession::remove_dir(const std::string& path) {
    KV_SFTP_LOCK(path);
    if (sftp_rmdir(s, path.c_str()) != 0) return std::unexpected(sftp_failure(s));
    return {};
}

SshResult<void> SftpSession::remove_file(const std::string& path) {
    KV_SFTP_LOCK(path);
    if (sftp_unlink(s, path.c_str()) != 0) return std::unexpected(sftp_failure(s));
    return {};
}

SshResult<void> SftpSession::rename(const std::string& from, const std::string& to) {
    if (auto nul = nul_byte_error(to)) return std::unexpected(*nul);
    KV_SFTP_LOCK(from);
    if (sftp_rename(s, from.c_str(), to.c_str()) != 0) return std::unexpected(sftp_failure(s));
    return {};
}

SshResult<void> SftpSession::chmod(const std::string& path, std::uint32_t mode) {
    KV_SFTP_LOCK(path);
    if (sftp_chmod(s, path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(sftp_failure(s));
    return {};
}

SshResult<void> SftpSession::set_metadata(const std::string& path, const SetAttributes& attributes) {
    KV_SFTP_LOCK(path);
    sftp_attributes_struct a;
    std::memset(&a, 0, sizeof a);
    if (attributes.size) {
        a.size = *attributes.size;
        a.flags |= SSH_FILEXFER_ATTR_SIZE;
    }
    if (attributes.permissions) {
        a.permissions = *attributes.permissions;
        a.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
    }
    if (attributes.owner_group) {
        a.uid = attributes.owner_group->first;
        a.gid = attributes.owner_group->second;
        a.flags |= SSH_FILEXFER_ATTR_UIDGID;
    }
    if (attributes.times) {
        a.atime = unix_seconds_u32(attributes.times->first);
        a.mtime = unix_seconds_u32(attributes.times->second);
        a.flags |= SSH_FILEXFER_ATTR_ACMODTIME;
    }
    if (sftp_setstat(s, path.c_str(), &a) != 0) return std::unexpected(sftp_failure(s));
    return {};
}

SshResult<SftpAttributes> SftpSession::metadata(const std::string& path) {
    KV_SFTP_LOCK(path);
    sftp_attributes a = sftp_stat(s, path.c_str());
    if (!a) return std::unexpected(sftp_failure(s));
    return copy_attributes(a);
}

SshResult<SftpAttributes> SftpSession::link_metadata(const std::string& path) {
    KV_SFTP_LOCK(path);
    sftp_attributes a = sftp_lstat(s, path.c_str());
    if (!a) return std::unexpected(sftp_failure(s));
    return copy_attributes(a);
}

SshResult<std::string> SftpSession::canonicalize(const std::string& path) {
    KV_SFTP_LOCK(path);
    char* canonical = sftp_canonicalize_path(s, path.c_str());
    if (!canonical) return std::unexpected(sftp_failure(s));
    std::string out = detail::from_c(canonical);
    ssh_string_free_char(canonical);
    return out;
}

SshResult<SftpFile> SftpSession::open(const std::string& path, int flags, std::uint32_t mode) {
    KV_SFTP_LOCK(path);
    sftp_file file = sftp_open(s, path.c_str(), flags, static_cast<mode_t>(mode));
    if (!file) return std::unexpected(sftp_failure(s));
    auto record = std::make_unique<detail::SftpFileRecord>();
    record->owner = record_;
    record->file = file;
    return SftpFile(std::move(record));
}

SshResult<SftpDir> SftpSession::open_dir(const std::string& path) {
    KV_SFTP_LOCK(path);
    sftp_dir dir = sftp_opendir(s, path.c_str());
    if (!dir) return std::unexpected(sftp_failure(s));
    auto record = std::make_unique<detail::SftpDirRecord>();
    record->owner = record_;
    record->dir = dir;
    return SftpDir(std::move(record));
}

#undef KV_SFTP_LOCK

SftpFile::SftpFile(std::unique_ptr<detail::SftpFileRecord> record) : record_(std::move(record)) {}

SftpFile::~SftpFile() { close(); }

void SftpFile::close() {
    if (!record_) return;
    {
        SessionLock lock(*record_->owner->session.record());
        detail::take_owed_answers(*record_->owner);
        record_->owner->write_failure.reset();
        record_->owner->refused_at.reset();
        sftp_close(record_->file);
    }
    record_.reset();
}

#define KV_FILE_LOCK                                          \
    SessionLock lock(*record_->owner->session.record());      \
    detail::take_owed_answers(*record_->owner);               \
    sftp_file f = record_->file;                              \
    [[maybe_unused]] sftp_session s = record_->owner->sftp

IoResult<std::size_t> SftpFile::read(std::span<std::uint8_t> buffer) {
    KV_FILE_LOCK;
    ssize_t n = sftp_read(f, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    std::uint32_t code = status_of(s);
    if (code == SSH_FX_EOF) return std::size_t{0};
    return std::unexpected(sftp_io_error("read", code));
}

IoResult<std::size_t> SftpFile::write(std::span<const std::uint8_t> bytes) {
    KV_FILE_LOCK;
    ssize_t n = sftp_write(f, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    std::uint32_t code = status_of(s);
    if (code == SSH_FX_EOF) return std::size_t{0};
    return std::unexpected(sftp_io_error("write", code));
}

IoResult<void> SftpFile::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto written = write(bytes);
        if (!written) return std::unexpected(written.error());
        if (*written == 0) return std::unexpected(IoError{IoErrorKind::WriteZero, "failed to write whole buffer"});
        bytes = bytes.subspan(*written);
    }
    return {};
}

IoResult<std::uint64_t> SftpFile::seek(SeekOrigin origin) {
    KV_FILE_LOCK;
    std::uint64_t target = 0;
    switch (origin.from) {
        case SeekOrigin::From::Start:
            target = static_cast<std::uint64_t>(origin.offset);
            break;
        case SeekOrigin::From::Current:
            target = saturating_add(sftp_tell64(f), origin.offset);
            break;
        case SeekOrigin::From::End: {
            sftp_attributes a = sftp_fstat(f);
            if (!a) return std::unexpected(to_io_error(sftp_failure(s)));
            bool has_size = (a->flags & SSH_FILEXFER_ATTR_SIZE) != 0;
            std::uint64_t size = a->size;
            sftp_attributes_free(a);
            if (!has_size) return std::unexpected(IoError{IoErrorKind::Other, "metadata didn't return the length"});
            target = saturating_add(size, origin.offset);
            break;
        }
    }
    if (sftp_seek64(f, target) != 0) return std::unexpected(sftp_io_error("seek", status_of(s)));
    return target;
}

IoResult<void> SftpFile::sync() {
    KV_FILE_LOCK;

    if (sftp_fsync(f) != 0) return std::unexpected(sftp_io_error("fsync", status_of(s)));
    return {};
}

SshResult<SftpAttributes> SftpFile::metadata() {
    KV_FILE_LOCK;
    sftp_attributes a = sftp_fstat(f);
    if (!a) return std::unexpected(sftp_failure(s));
    return copy_attributes(a);
}

IoResult<void> SftpFile::write_pipelined(std::span<const std::uint8_t> bytes) {
    SessionLock lock(*record_->owner->session.record());
    detail::SftpRecord& r = *record_->owner;
    sftp_file f = record_->file;
    detail::drop_owed_reads(r);
    const std::size_t handle_length = ssh_string_len(f->handle);
    while (!bytes.empty()) {
        while (r.owed_answers.size() >= kWritesInFlight) detail::take_owed_answer(r);
        if (r.write_failure) return std::unexpected(*r.write_failure);
        const auto block = bytes.first(std::min(bytes.size(), kPipelinedWriteBlock));
        // length, type, id, handle, offset, data: one packet, so it goes
        // out in as few channel packets as the data needs.
        const std::uint32_t id = ++r.sftp->id_counter;
        auto& out = r.request;
        out.clear();
        put_u32(out, static_cast<std::uint32_t>(1 + 4 + 4 + handle_length + 8 + 4 + block.size()));
        out.push_back(kFxpWrite);
        put_u32(out, id);
        put_u32(out, static_cast<std::uint32_t>(handle_length));
        const auto* handle = static_cast<const std::uint8_t*>(ssh_string_data(f->handle));
        out.insert(out.end(), handle, handle + handle_length);
        put_u32(out, static_cast<std::uint32_t>(f->offset >> 32));
        put_u32(out, static_cast<std::uint32_t>(f->offset));
        put_u32(out, static_cast<std::uint32_t>(block.size()));
        out.insert(out.end(), block.begin(), block.end());
        if (ssh_channel_write(r.sftp->channel, out.data(), static_cast<std::uint32_t>(out.size())) !=
            static_cast<int>(out.size()))
            return std::unexpected(to_io_error(library_error(r.session.record()->session, "write: the request was not sent")));
        r.owed_answers.emplace_back(id, f->offset);
        f->offset += block.size();
        bytes = bytes.subspan(block.size());
    }
    return {};
}

std::optional<std::uint64_t> SftpFile::refused_write_offset() const {
    SessionLock lock(*record_->owner->session.record());
    return record_->owner->refused_at;
}

IoResult<std::size_t> SftpFile::read_pipelined(std::span<std::uint8_t> buffer, std::uint64_t size) {
    SessionLock lock(*record_->owner->session.record());
    detail::SftpRecord& r = *record_->owner;
    sftp_file f = record_->file;
    while (!r.owed_answers.empty()) detail::take_owed_answer(r);
    if (r.owed_reads.empty()) r.read_next = f->offset;
    const std::uint32_t block =
        static_cast<std::uint32_t>(std::min<std::size_t>(record_->read_block, buffer.size()));
    const std::size_t handle_length = ssh_string_len(f->handle);
    const auto* handle = static_cast<const std::uint8_t*>(ssh_string_data(f->handle));
    // Requests go out in batches, when half of them are answered, so that
    // many share one write; past a known size one at a time, to see the end
    // (or the rest of a file that grew since its size was taken).
    auto& out = r.request;
    out.clear();
    std::size_t batch = 0;
    while (r.owed_reads.size() < kReadsAhead && (size == 0 || r.read_next <= size || r.owed_reads.empty()) &&
           (batch != 0 || r.owed_reads.size() <= kReadsAhead / 2)) {
        const std::uint32_t id = ++r.sftp->id_counter;
        put_u32(out, static_cast<std::uint32_t>(1 + 4 + 4 + handle_length + 8 + 4));
        out.push_back(kFxpRead);
        put_u32(out, id);
        put_u32(out, static_cast<std::uint32_t>(handle_length));
        out.insert(out.end(), handle, handle + handle_length);
        put_u32(out, static_cast<std::uint32_t>(r.read_next >> 32));
        put_u32(out, static_cast<std::uint32_t>(r.read_next));
        put_u32(out, block);
        r.owed_reads.push_back({id, r.read_next, block});
        r.read_next += block;
        ++batch;
    }
    if (batch != 0 && ssh_channel_write(r.sftp->channel, out.data(), static_cast<std::uint32_t>(out.size())) !=
                          static_cast<int>(out.size())) {
        r.owed_reads.resize(r.owed_reads.size() - batch);  // never asked
        detail::drop_owed_reads(r);
        return std::unexpected(to_io_error(library_error(r.session.record()->session, "read: the requests were not sent")));
    }
    const detail::SftpRecord::OwedRead owed = r.owed_reads.front();
    auto got = detail::take_read_answer(r, buffer);
    if (!got || *got < owed.length) {
        // An end, a failure or less than asked: the requests after this one
        // asked from where it should have ended.
        detail::drop_owed_reads(r);
        if (got && *got != 0) record_->read_block = static_cast<std::uint32_t>(*got);
    }
    if (!got) return got;
    f->offset = owed.offset + *got;
    return got;
}

IoResult<void> SftpFile::finish_writes() {
    SessionLock lock(*record_->owner->session.record());
    detail::take_owed_answers(*record_->owner);
    if (auto failure = std::exchange(record_->owner->write_failure, std::nullopt)) return std::unexpected(*failure);
    return {};
}

#undef KV_FILE_LOCK

SftpDir::SftpDir(std::unique_ptr<detail::SftpDirRecord> record) : record_(std::move(record)) {}

SftpDir::~SftpDir() { close(); }

void SftpDir::close() {
    if (!record_) return;
    {
        SessionLock lock(*record_->owner->session.record());
        detail::take_owed_answers(*record_->owner);
        sftp_closedir(record_->dir);
    }
    record_.reset();
}

SshResult<std::optional<SftpAttributes>> SftpDir::next() {
    SessionLock lock(*record_->owner->session.record());
    detail::take_owed_answers(*record_->owner);
    sftp_attributes a = sftp_readdir(record_->owner->sftp, record_->dir);
    if (a) return std::optional<SftpAttributes>(copy_attributes(a));
    if (sftp_dir_eof(record_->dir) == 1) return std::optional<SftpAttributes>();
    return std::unexpected(sftp_failure(record_->owner->sftp));
}

SshResult<SftpSession> SshSession::open_sftp() {
    std::shared_ptr<SftpRecord> record;
    {
        SessionLock lock(*record_);
        sftp_session sftp = sftp_new(record_->session);
        if (!sftp) return std::unexpected(library_error(record_->session, "failed to allocate sftp session"));
        record = std::make_shared<SftpRecord>(*this);
        record->sftp = sftp;
    }
    {
        SessionLock lock(*record_);
        // SFTP asks in many small requests and waits for small answers;
        // Nagle's algorithm would hold each behind the last one's
        // acknowledgement.
        const int fd = ssh_get_fd(record_->session);
        const int one = 1;
        if (fd >= 0) (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (sftp_init(record->sftp) != 0) {
            SshError error = sftp_failure(record->sftp);
            sftp_free(record->sftp);
            record->sftp = nullptr;
            return std::unexpected(error);
        }
    }
    return SftpSession(*this, std::move(record));
}

}  // namespace kv
