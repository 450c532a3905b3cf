#include "ssh/sftp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ssh/session_record.hpp"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

using namespace sftp_wire;

// Read requests ask for this much each, this many ahead; the channel is read
// in pieces of up to 4 MiB, which lets the server send that much ahead.
constexpr std::uint32_t kPipelinedReadBlock = 65536;
constexpr std::size_t kReadsAhead = 64;
constexpr std::size_t kInboxSize = 4u << 20;
// A write request carries at most this much, and this many wait for their
// answers: 2 MiB on the wire, what OpenSSH's server grants a channel.
constexpr std::size_t kPipelinedWriteBlock = 65536;
constexpr std::size_t kWritesInFlight = 32;
// Answers of no data in a row at one offset before a read gives up.
constexpr unsigned kEmptyAnswersAllowed = 3;
// How long one step of a wait may block: the cancel flag is read between steps.
constexpr auto kWaitStep = std::chrono::milliseconds(50);

const std::string kNotUnderstood = "the server's answer was not understood";
const std::string kConnectionEnded = "the connection ended before the server answered";

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

std::uint64_t saturating_add(std::uint64_t base, std::int64_t offset) {
    if (offset < 0) {
        auto down = static_cast<std::uint64_t>(-(offset + 1)) + 1;
        return down > base ? 0 : base - down;
    }
    auto up = static_cast<std::uint64_t>(offset);
    return up > UINT64_MAX - base ? UINT64_MAX : base + up;
}

// An answer reader's status code as the layer's error.
template <class T>
SshResult<T> checked(WireResult<T> result) {
    if (!result) return std::unexpected(SshError::sftp_status(result.error().code, std::move(result.error().message)));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

}  // namespace

namespace detail {

struct SftpRecord {
    SshSession session;
    ssh_channel channel = nullptr;
    SftpWaitRules rules;
    std::uint32_t last_id = 0;
    // Grows each time the channel is replaced; files and folders remember
    // the one they were opened on.
    std::uint64_t generation = 0;
    // Why the channel is replaced at the session's next call (its server fell
    // silent, the connection failed, or it got out of step); and whether
    // anything may still be sent on it (not when a request went out in part
    // or an answer could not be framed).
    std::optional<SshError> retired;
    bool out_of_step = false;
    bool can_fsync = false;
    bool can_posix_rename = false;
    // Requests given up on: their answers are thrown away when they come.
    std::unordered_set<std::uint32_t> dropped;
    // Pipelined writes whose answers the server still owes, oldest first,
    // the handle they write to, and the first failure among the answers taken.
    struct OwedWrite {
        std::uint32_t id;
        std::uint64_t offset;
    };
    std::deque<OwedWrite> owed_writes;
    Bytes writes_handle;
    std::optional<IoError> write_failure;
    std::optional<std::uint64_t> refused_at;  // the lowest offset of a refused write
    Bytes request;  // the packets being sent
    // Pipelined reads: the requests out (id, offset, length), oldest first,
    // the file they read, and where the next one asks from.
    struct OwedRead {
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t length;
    };
    std::deque<OwedRead> owed_reads;
    const void* reads_for = nullptr;
    std::uint64_t read_next = 0;
    // What was read of the channel and not taken yet.
    Bytes inbox;
    std::size_t inbox_from = 0, inbox_to = 0;

    explicit SftpRecord(SshSession s) : session(std::move(s)) {}
    SftpRecord(const SftpRecord&) = delete;
    SftpRecord& operator=(const SftpRecord&) = delete;
    ~SftpRecord() {
        if (!channel) return;
        SessionLock lock(*session.record());
        release_channel();
    }
    ssh_session ssh() const { return session.record()->session; }
    void release_channel() {
        if (!channel) return;
        NonBlockingSpan span(ssh());
        ssh_channel_free(channel);
        channel = nullptr;
    }
};

struct SftpFileRecord {
    std::shared_ptr<SftpRecord> owner;
    Bytes handle;
    std::uint64_t generation = 0;
    std::uint64_t offset = 0;
    // What one read request asks for: less once the server answered less
    // before the end (some servers answer at most 32 KiB).
    std::uint32_t read_block = kPipelinedReadBlock;
    unsigned empty_answers = 0;
};

struct SftpDirRecord {
    std::shared_ptr<SftpRecord> owner;
    Bytes handle;
    std::uint64_t generation = 0;
    std::deque<SftpAttributes> entries;  // of the last answer, not taken yet
    bool at_end = false;
};

namespace {

// One wait for the server, for as long as it keeps sending something.
class Wait {
public:
    explicit Wait(const SftpRecord& r) : Wait(r.rules.cancel.get(), r.rules.silence_limit) {}
    // A wait the cancel flag does not end.
    static Wait uncancellable(const SftpRecord& r) { return Wait(nullptr, r.rules.silence_limit); }
    void heard() { heard_ = Clock::now(); }
    // Why the wait has to end now, if it has to.
    std::optional<SshError> stop() const {
        if (cancel_ && cancel_->load()) return SshError::cancelled();
        if (Clock::now() - heard_ >= limit_)
            return SshError::no_answer("the server stopped answering (nothing came for " + duration_text(limit_) + ").");
        return std::nullopt;
    }
    // How long the next step may block, in milliseconds.
    int step() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit_ - (Clock::now() - heard_));
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, kWaitStep.count()));
    }

private:
    Wait(const std::atomic<bool>* cancel, std::chrono::milliseconds limit)
        : cancel_(cancel), limit_(limit), heard_(Clock::now()) {}
    const std::atomic<bool>* cancel_;
    std::chrono::milliseconds limit_;
    Clock::time_point heard_;
};

// Whether a call about to start is cancelled already: it then sends nothing.
bool cancel_is_set(const SftpRecord& r) { return r.rules.cancel && r.rules.cancel->load(); }

void retire(SftpRecord& r, const SshError& why, bool out_of_step) {
    if (!r.retired) r.retired = why;
    r.out_of_step = r.out_of_step || out_of_step;
}

// The connection failed: libssh's recorded error, and the channel is done.
SshError connection_failed(SftpRecord& r) {
    SshError error = library_error(r.ssh(), kConnectionEnded);
    retire(r, error, true);
    return error;
}

SshError out_of_step(SftpRecord& r) {
    SshError error = SshError::fatal(kNotUnderstood);
    retire(r, error, true);
    return error;
}

// Moves what the channel holds now into the inbox's room, without waiting.
void take_waiting_bytes(SftpRecord& r, Wait& wait) {
    if (r.inbox.empty()) r.inbox.resize(kInboxSize);
    if (r.inbox_from == r.inbox_to) r.inbox_from = r.inbox_to = 0;
    const std::size_t room = r.inbox.size() - r.inbox_to;
    if (room == 0) return;
    int got = ssh_channel_read_nonblocking(r.channel, r.inbox.data() + r.inbox_to, static_cast<std::uint32_t>(room), 0);
    if (got > 0) {
        r.inbox_to += static_cast<std::size_t>(got);
        wait.heard();
    }
}

// Makes `n` bytes of the channel lie in the inbox from inbox_from.
SshResult<void> fill_inbox(SftpRecord& r, std::size_t n, Wait& wait) {
    if (r.inbox.empty()) r.inbox.resize(kInboxSize);
    if (r.inbox_from == r.inbox_to) r.inbox_from = r.inbox_to = 0;
    if (r.inbox_to - r.inbox_from >= n) return {};
    if (r.inbox_from + n > r.inbox.size()) {
        std::memmove(r.inbox.data(), r.inbox.data() + r.inbox_from, r.inbox_to - r.inbox_from);
        r.inbox_to -= r.inbox_from;
        r.inbox_from = 0;
    }
    while (r.inbox_to - r.inbox_from < n) {
        if (auto stop = wait.stop()) return std::unexpected(*stop);
        // Asking for all the room there is keeps the channel's window that wide.
        int got = ssh_channel_read_timeout(r.channel, r.inbox.data() + r.inbox_to,
                                           static_cast<std::uint32_t>(r.inbox.size() - r.inbox_to), 0, wait.step());
        if (got > 0) {
            r.inbox_to += static_cast<std::size_t>(got);
            wait.heard();
            continue;
        }
        if (got < 0) return std::unexpected(connection_failed(r));
        if (ssh_channel_is_eof(r.channel) || ssh_channel_is_closed(r.channel)) {
            retire(r, SshError::fatal(kConnectionEnded), true);
            return std::unexpected(*r.retired);
        }
    }
    return {};
}

// Sends whole packets. A request that went out only in part leaves the
// channel out of step.
SshResult<void> send_bytes(SftpRecord& r, std::span<const std::uint8_t> packets, Wait& wait) {
    if (r.out_of_step) return std::unexpected(*r.retired);
    NonBlockingSpan span(r.ssh());
    const std::size_t size = packets.size();
    std::size_t sent = 0;
    while (sent < size) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(size - sent, INT_MAX));
        int n = ssh_channel_write(r.channel, packets.data() + sent, piece);
        if (n < 0) return std::unexpected(connection_failed(r));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            wait.heard();
            continue;
        }
        if (auto stop = wait.stop()) {
            if (sent != 0) retire(r, *stop, true);
            return std::unexpected(*stop);
        }
        // The channel's window is full: what the server sends meanwhile is
        // taken, so that neither side waits for the other.
        int available = ssh_channel_poll_timeout(r.channel, wait.step(), 0);
        if (available == SSH_ERROR) return std::unexpected(connection_failed(r));
        if (available == SSH_EOF) {
            retire(r, SshError::fatal(kConnectionEnded), true);
            return std::unexpected(*r.retired);
        }
        if (available > 0) take_waiting_bytes(r, wait);
    }
    return {};
}

// Sends the packets in r.request.
SshResult<void> send_request(SftpRecord& r, Wait& wait) { return send_bytes(r, r.request, wait); }

// Cuts the file the pipelined writes go to at `offset`, in a request that
// the server takes after every write sent before it; its answer is not
// waited for, and the cancel flag does not hold it back.
void cut_written_file(SftpRecord& r, std::uint64_t offset) {
    if (r.out_of_step) return;
    const std::uint32_t id = ++r.last_id;
    Bytes packet;
    Request q(packet, kFsetstat, id);
    q.string(r.writes_handle).u32(kSftpAttrSize).u64(offset);
    q.finish();
    Wait once = Wait::uncancellable(r);
    if (send_bytes(r, packet, once)) r.dropped.insert(id);
}

// The next whole answer on the channel; its body lies in the inbox until
// the next read of the channel.
SshResult<Packet> next_packet(SftpRecord& r, Wait& wait) {
    if (r.out_of_step) return std::unexpected(*r.retired);
    while (true) {
        const PacketCut cut = cut_packet(std::span(r.inbox).subspan(r.inbox_from, r.inbox_to - r.inbox_from),
                                         kInboxSize - 4);
        if (cut.kind == PacketCut::Kind::Malformed) return std::unexpected(out_of_step(r));
        if (cut.kind == PacketCut::Kind::Whole) {
            r.inbox_from += cut.size;
            return cut.packet;
        }
        if (auto filled = fill_inbox(r, cut.size, wait); !filled) return std::unexpected(filled.error());
    }
}

void drop_owed_reads(SftpRecord& r) {
    for (const auto& read : r.owed_reads) r.dropped.insert(read.id);
    r.owed_reads.clear();
    r.reads_for = nullptr;
}

// Takes an answer no call waits for: one of a request given up on, or of a
// pipelined write. False for any other.
bool take_stray(SftpRecord& r, const Packet& p) {
    if (r.dropped.erase(p.id) != 0) return true;
    auto owed = std::find_if(r.owed_writes.begin(), r.owed_writes.end(),
                             [&p](const SftpRecord::OwedWrite& w) { return w.id == p.id; });
    if (owed == r.owed_writes.end()) return false;
    const std::uint64_t offset = owed->offset;
    r.owed_writes.erase(owed);
    std::optional<IoError> failure;
    if (const auto status = status_of(p); !status)
        failure = IoError{IoErrorKind::Other, "write: " + kNotUnderstood};
    else if (status->code != kOk)
        failure = sftp_io_error("write", status->code, status->message);
    if (failure) {
        if (!r.write_failure) r.write_failure = std::move(failure);
        // Writes sent after this one may land: the file ends where it began.
        // (No write is sent once a failure is known.)
        if (!r.refused_at || offset < *r.refused_at) {
            r.refused_at = offset;
            cut_written_file(r, offset);
        }
    }
    return true;
}

// A wait ended before the answers owed came: they are no longer waited for.
// Writes not confirmed may still land, so the file is cut to where the
// first of them began, by a request that the server takes after them.
SshError give_up(SftpRecord& r, SshError error) {
    if (!r.owed_writes.empty()) {
        std::uint64_t cut = r.refused_at.value_or(UINT64_MAX);
        for (const auto& write : r.owed_writes) {
            cut = std::min(cut, write.offset);
            r.dropped.insert(write.id);
        }
        r.owed_writes.clear();
        if (!r.write_failure) r.write_failure = to_io_error(error);
        cut_written_file(r, cut);
    }
    drop_owed_reads(r);
    // After a cancel the channel goes on only when nothing is owed on it: a
    // server that left a request unanswered may be stalled, and the next
    // call would wait behind it for the silence limit. It goes out on a
    // fresh channel instead.
    if (error.kind != SshError::Kind::Cancelled || !r.dropped.empty()) retire(r, error, false);
    return error;
}

// Waits for the answer to request `id`, taking the stray answers that come first.
SshResult<Packet> await_answer(SftpRecord& r, std::uint32_t id, Wait& wait) {
    while (true) {
        auto p = next_packet(r, wait);
        if (!p) {
            r.dropped.insert(id);
            return std::unexpected(give_up(r, p.error()));
        }
        if (p->id == id) return p;
        if (!take_stray(r, *p)) return std::unexpected(give_up(r, out_of_step(r)));
    }
}

// Takes answers of pipelined writes until no more than `keep` are owed.
SshResult<void> take_writes(SftpRecord& r, std::size_t keep, Wait& wait) {
    while (r.owed_writes.size() > keep) {
        auto p = next_packet(r, wait);
        if (!p) return std::unexpected(give_up(r, p.error()));
        if (!take_stray(r, *p)) return std::unexpected(give_up(r, out_of_step(r)));
    }
    return {};
}

// Opens the subsystem's channel (after the one before, if any) and says
// hello. On failure the record stays retired.
SshResult<void> open_channel(SftpRecord& r, Wait& wait) {
    r.release_channel();
    r.generation += 1;
    r.retired = SshError::fatal("the SFTP channel is not open");
    r.out_of_step = true;
    r.dropped.clear();
    r.owed_writes.clear();
    r.owed_reads.clear();
    r.reads_for = nullptr;
    r.write_failure.reset();
    r.refused_at.reset();
    r.inbox_from = r.inbox_to = 0;
    ssh_session s = r.ssh();
    ssh_channel channel = ssh_channel_new(s);
    if (!channel) return std::unexpected(library_error(s, "failed to allocate sftp session"));
    r.channel = channel;
    {
        NonBlockingSpan span(s);
        // Both calls go on where they left off when called again.
        for (auto step : {+[](ssh_channel c) { return ssh_channel_open_session(c); },
                          +[](ssh_channel c) { return ssh_channel_request_sftp(c); }}) {
            while (true) {
                int rc = step(channel);
                if (rc == SSH_OK) break;
                if (rc != SSH_AGAIN) return std::unexpected(library_error(s, "failed to open the SFTP channel"));
                if (auto stop = wait.stop()) return std::unexpected(*stop);
                pollfd fd{ssh_get_fd(s), POLLIN, 0};
                (void)::poll(&fd, 1, wait.step());
            }
        }
    }
    r.retired.reset();
    r.out_of_step = false;
    r.request.clear();
    Request hello(r.request, kInit);
    hello.u32(kProtocolVersion);
    hello.finish();
    auto fail = [&r](SshError error) {
        retire(r, error, true);
        return std::unexpected(std::move(error));
    };
    if (auto sent = send_request(r, wait); !sent) return fail(sent.error());
    auto version = next_packet(r, wait);
    if (!version) return fail(version.error());
    if (version->type != kVersion) return fail(SshError::sftp_status(kBadMessage));
    r.can_fsync = offers_extension(*version, "fsync@openssh.com", "1");
    r.can_posix_rename = offers_extension(*version, "posix-rename@openssh.com", "1");
    return {};
}

// The session's channel, opened again when it was retired.
SshResult<void> ready(SftpRecord& r, Wait& wait) {
    if (r.channel && !r.retired) return {};
    return open_channel(r, wait);
}

// Sends one request built by `fill` (after its id) and waits for its answer.
template <class Fill>
SshResult<Packet> call(SftpRecord& r, Wait& wait, std::uint8_t type, Fill fill) {
    drop_owed_reads(r);
    const std::uint32_t id = ++r.last_id;
    r.request.clear();
    Request q(r.request, type, id);
    fill(q);
    q.finish();
    if (auto sent = send_request(r, wait); !sent) return std::unexpected(give_up(r, sent.error()));
    return await_answer(r, id, wait);
}

// Why a file or folder opened on the channel can no longer be used.
std::optional<SshError> gone(const SftpRecord& r, std::uint64_t generation) {
    if (r.retired) return r.retired;
    if (generation != r.generation) return SshError::fatal("the SFTP channel it was opened on has been replaced");
    return std::nullopt;
}

// Closing is never held back by the cancel flag: the CLOSE goes out, and
// only its answer is not waited for then.
SshResult<void> close_handle(SftpRecord& r, std::uint64_t generation, const Bytes& handle) {
    if (auto why = gone(r, generation)) return std::unexpected(*why);
    Wait wait(r);
    auto p = call(r, wait, kClose, [&](Request& q) { q.string(handle); });
    if (!p) return std::unexpected(p.error());
    return checked(status_answer(*p));
}

}  // namespace
}  // namespace detail

using detail::SessionLock;
using detail::SftpRecord;

// Takes the session lock and makes the channel ready for one call of the
// session (none starts while the cancel flag is set, unless this handle is
// the uncancellable one); `r` and `wait` are in scope afterwards.
#define KV_SFTP_CALL(path)                                                                            \
    if (auto nul = nul_byte_error(path)) return std::unexpected(*nul);                                \
    SessionLock lock(*session_.record());                                                             \
    SftpRecord& r = *record_;                                                                         \
    if (!uncancellable_ && detail::cancel_is_set(r)) return std::unexpected(SshError::cancelled());   \
    detail::Wait wait = uncancellable_ ? detail::Wait::uncancellable(r) : detail::Wait(r);            \
    if (auto opened = detail::ready(r, wait); !opened) return std::unexpected(opened.error())

SftpSession SftpSession::uncancellable() const {
    SftpSession steady = *this;
    steady.uncancellable_ = true;
    return steady;
}

void SftpSession::set_wait_rules(SftpWaitRules rules) {
    SessionLock lock(*session_.record());
    record_->rules = std::move(rules);
}

namespace {

// A request on a path whose answer is a STATUS.
template <class Fill>
SshResult<void> path_call(SftpRecord& r, detail::Wait& wait, std::uint8_t type, const std::string& path, Fill fill) {
    auto p = detail::call(r, wait, type, [&](Request& q) {
        q.string(path);
        fill(q);
    });
    if (!p) return std::unexpected(p.error());
    return checked(status_answer(*p));
}

SshResult<SftpAttributes> stat_call(SftpRecord& r, detail::Wait& wait, std::uint8_t type, const std::string& path) {
    auto p = detail::call(r, wait, type, [&](Request& q) { q.string(path); });
    if (!p) return std::unexpected(p.error());
    return checked(attributes_answer(*p));
}

}  // namespace

SshResult<void> SftpSession::create_dir(const std::string& path, std::uint32_t mode) {
    KV_SFTP_CALL(path);
    auto made = path_call(r, wait, kMkdir, path, [&](Request& q) { put_attributes(q, {.permissions = mode}); });
    // A plain failure may mean the folder is there already.
    if (!made && made.error().kind == SshError::Kind::Sftp && made.error().sftp.code == kFailure &&
        stat_call(r, wait, kLstat, path))
        return std::unexpected(SshError::sftp_status(kFileAlreadyExists));
    return made;
}

SshResult<void> SftpSession::remove_dir(const std::string& path) {
    KV_SFTP_CALL(path);
    return path_call(r, wait, kRmdir, path, [](Request&) {});
}

SshResult<void> SftpSession::remove_file(const std::string& path) {
    KV_SFTP_CALL(path);
    return path_call(r, wait, kRemove, path, [](Request&) {});
}

SshResult<void> SftpSession::rename(const std::string& from, const std::string& to) {
    if (auto nul = nul_byte_error(to)) return std::unexpected(*nul);
    KV_SFTP_CALL(from);
    return path_call(r, wait, kRename, from, [&](Request& q) { q.string(to); });
}

SshResult<void> SftpSession::posix_rename(const std::string& from, const std::string& to) {
    if (auto nul = nul_byte_error(to)) return std::unexpected(*nul);
    KV_SFTP_CALL(from);
    if (!r.can_posix_rename) return std::unexpected(SshError::sftp_status(kOpUnsupported));
    auto p = detail::call(r, wait, kExtended,
                          [&](Request& q) { q.string("posix-rename@openssh.com").string(from).string(to); });
    if (!p) return std::unexpected(p.error());
    return checked(status_answer(*p));
}

bool SftpSession::offers_posix_rename() const {
    SessionLock lock(*session_.record());
    return record_->can_posix_rename;
}

SshResult<void> SftpSession::chmod(const std::string& path, std::uint32_t mode) {
    KV_SFTP_CALL(path);
    return path_call(r, wait, kSetstat, path, [&](Request& q) { put_attributes(q, {.permissions = mode}); });
}

SshResult<void> SftpSession::set_metadata(const std::string& path, const SetAttributes& attributes) {
    KV_SFTP_CALL(path);
    return path_call(r, wait, kSetstat, path, [&](Request& q) { put_attributes(q, attributes); });
}

SshResult<SftpAttributes> SftpSession::metadata(const std::string& path) {
    KV_SFTP_CALL(path);
    return stat_call(r, wait, kStat, path);
}

SshResult<SftpAttributes> SftpSession::link_metadata(const std::string& path) {
    KV_SFTP_CALL(path);
    return stat_call(r, wait, kLstat, path);
}

SshResult<std::vector<SshResult<SftpAttributes>>> SftpSession::metadata_of_each(const std::vector<std::string>& paths) {
    KV_SFTP_CALL(std::string_view());
    detail::drop_owed_reads(r);
    std::vector<SshResult<SftpAttributes>> results(paths.size(), std::unexpected(SshError::sftp_status(kFailure)));
    // Requests go out in batches, when half of them are answered; answers
    // may come in any order.
    std::unordered_map<std::uint32_t, std::size_t> asked;  // id: index
    std::size_t next = 0;
    auto give_up = [&](SshError error) {
        for (const auto& [id, index] : asked) r.dropped.insert(id);
        return std::unexpected(detail::give_up(r, std::move(error)));
    };
    while (next < paths.size() || !asked.empty()) {
        r.request.clear();
        std::vector<std::uint32_t> batch;
        while (next < paths.size() && asked.size() < kReadsAhead && (!batch.empty() || asked.size() <= kReadsAhead / 2)) {
            const std::size_t index = next++;
            if (auto nul = nul_byte_error(paths[index])) {
                results[index] = std::unexpected(*nul);
                continue;
            }
            const std::uint32_t id = ++r.last_id;
            Request q(r.request, kStat, id);
            q.string(paths[index]);
            q.finish();
            asked.emplace(id, index);
            batch.push_back(id);
        }
        if (!batch.empty())
            if (auto sent = detail::send_request(r, wait); !sent) return give_up(sent.error());
        if (asked.empty()) continue;
        auto p = detail::next_packet(r, wait);
        if (!p) return give_up(p.error());
        if (auto found = asked.find(p->id); found != asked.end()) {
            results[found->second] = checked(attributes_answer(*p));
            asked.erase(found);
        } else if (!detail::take_stray(r, *p)) {
            return give_up(detail::out_of_step(r));
        }
    }
    return results;
}

SshResult<std::string> SftpSession::canonicalize(const std::string& path) {
    KV_SFTP_CALL(path);
    auto p = detail::call(r, wait, kRealpath, [&](Request& q) { q.string(path); });
    if (!p) return std::unexpected(p.error());
    return checked(first_name(*p));
}

SshResult<SftpFile> SftpSession::open(const std::string& path, int flags, std::uint32_t mode) {
    KV_SFTP_CALL(path);
    auto p = detail::call(r, wait, kOpen, [&](Request& q) {
        q.string(path).u32(open_flags(flags));
        put_attributes(q, {.permissions = mode});
    });
    if (!p) return std::unexpected(p.error());
    auto handle = checked(handle_answer(*p));
    if (!handle) return std::unexpected(handle.error());
    auto record = std::make_unique<detail::SftpFileRecord>();
    record->owner = record_;
    record->handle = std::move(*handle);
    record->generation = r.generation;
    return SftpFile(std::move(record));
}

SshResult<SftpDir> SftpSession::open_dir(const std::string& path) {
    KV_SFTP_CALL(path);
    auto p = detail::call(r, wait, kOpendir, [&](Request& q) { q.string(path); });
    if (!p) return std::unexpected(p.error());
    auto handle = checked(handle_answer(*p));
    if (!handle) return std::unexpected(handle.error());
    auto record = std::make_unique<detail::SftpDirRecord>();
    record->owner = record_;
    record->handle = std::move(*handle);
    record->generation = r.generation;
    return SftpDir(std::move(record));
}

#undef KV_SFTP_CALL

SftpFile::SftpFile(std::unique_ptr<detail::SftpFileRecord> record) : record_(std::move(record)) {}

SftpFile::~SftpFile() { close(); }

void SftpFile::close() {
    if (!record_) return;
    {
        SessionLock lock(*record_->owner->session.record());
        SftpRecord& r = *record_->owner;
        if (!detail::gone(r, record_->generation)) {
            detail::Wait wait(r);
            (void)detail::take_writes(r, 0, wait);
        }
        r.write_failure.reset();
        r.refused_at.reset();
        (void)detail::close_handle(r, record_->generation, record_->handle);
    }
    record_.reset();
}

// Takes the session lock for one call on the file (none starts while the
// cancel flag is set); `r`, `f` and `wait` are in scope afterwards.
#define KV_FILE_CALL                                                                          \
    SessionLock lock(*record_->owner->session.record());                                      \
    SftpRecord& r = *record_->owner;                                                          \
    detail::SftpFileRecord& f = *record_;                                                     \
    if (auto why = detail::gone(r, f.generation)) return std::unexpected(to_io_error(*why));  \
    if (detail::cancel_is_set(r)) return std::unexpected(to_io_error(SshError::cancelled())); \
    detail::Wait wait(r)

namespace {

template <class Fill>
IoResult<Packet> file_call(SftpRecord& r, detail::Wait& wait, std::uint8_t type, const Bytes& handle,
                                   Fill fill) {
    auto p = detail::call(r, wait, type, [&](Request& q) {
        q.string(handle);
        fill(q);
    });
    if (!p) return std::unexpected(to_io_error(p.error()));
    return *p;
}

}  // namespace

IoResult<std::size_t> SftpFile::read(std::span<std::uint8_t> buffer) {
    KV_FILE_CALL;
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), kPipelinedReadBlock));
    auto p = file_call(r, wait, kRead, f.handle, [&](Request& q) { q.u64(f.offset).u32(length); });
    if (!p) return std::unexpected(p.error());
    if (const auto status = status_of(*p)) {
        if (status->code == kEof) return std::size_t{0};
        return std::unexpected(sftp_io_error("read", status->code, status->message));
    }
    const auto data = data_answer(*p);
    if (!data || data->size() > length) return std::unexpected(IoError{IoErrorKind::Other, "read: " + kNotUnderstood});
    std::memcpy(buffer.data(), data->data(), data->size());
    f.offset += data->size();
    return data->size();
}

IoResult<std::size_t> SftpFile::write(std::span<const std::uint8_t> bytes) {
    KV_FILE_CALL;
    bytes = bytes.first(std::min(bytes.size(), kPipelinedWriteBlock));
    auto p = file_call(r, wait, kWrite, f.handle, [&](Request& q) { q.u64(f.offset).string(bytes); });
    if (!p) return std::unexpected(p.error());
    if (auto status = status_answer(*p); !status) {
        if (status.error().code == kEof) return std::size_t{0};
        return std::unexpected(sftp_io_error("write", status.error().code, status.error().message));
    }
    f.offset += bytes.size();
    return bytes.size();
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
    KV_FILE_CALL;
    switch (origin.from) {
        case SeekOrigin::From::Start:
            f.offset = static_cast<std::uint64_t>(origin.offset);
            break;
        case SeekOrigin::From::Current:
            f.offset = saturating_add(f.offset, origin.offset);
            break;
        case SeekOrigin::From::End: {
            auto p = detail::call(r, wait, kFstat, [&](Request& q) { q.string(f.handle); });
            if (!p) return std::unexpected(to_io_error(p.error()));
            auto a = checked(attributes_answer(*p));
            if (!a) return std::unexpected(to_io_error(a.error()));
            if (!(a->flags & kSftpAttrSize))
                return std::unexpected(IoError{IoErrorKind::Other, "metadata didn't return the length"});
            f.offset = saturating_add(a->size, origin.offset);
            break;
        }
    }
    return f.offset;
}

IoResult<void> SftpFile::sync() {
    KV_FILE_CALL;
    if (!r.can_fsync) return std::unexpected(sftp_io_error("fsync", kOpUnsupported));
    auto p = detail::call(r, wait, kExtended, [&](Request& q) { q.string("fsync@openssh.com").string(f.handle); });
    if (!p) return std::unexpected(to_io_error(p.error()));
    if (auto status = status_answer(*p); !status)
        return std::unexpected(sftp_io_error("fsync", status.error().code, status.error().message));
    return {};
}

SshResult<SftpAttributes> SftpFile::metadata() {
    SessionLock lock(*record_->owner->session.record());
    SftpRecord& r = *record_->owner;
    if (auto why = detail::gone(r, record_->generation)) return std::unexpected(*why);
    if (detail::cancel_is_set(r)) return std::unexpected(SshError::cancelled());
    detail::Wait wait(r);
    auto p = detail::call(r, wait, kFstat, [&](Request& q) { q.string(record_->handle); });
    if (!p) return std::unexpected(p.error());
    return checked(attributes_answer(*p));
}

IoResult<void> SftpFile::write_pipelined(std::span<const std::uint8_t> bytes) {
    KV_FILE_CALL;
    detail::drop_owed_reads(r);
    if (!r.owed_writes.empty() && r.writes_handle != f.handle)
        if (auto taken = detail::take_writes(r, 0, wait); !taken) return std::unexpected(to_io_error(taken.error()));
    r.writes_handle = f.handle;
    while (!bytes.empty()) {
        if (auto taken = detail::take_writes(r, kWritesInFlight - 1, wait); !taken)
            return std::unexpected(to_io_error(taken.error()));
        if (r.write_failure) return std::unexpected(*r.write_failure);
        const auto block = bytes.first(std::min(bytes.size(), kPipelinedWriteBlock));
        // One packet, so it goes out in as few channel packets as the data needs.
        const std::uint32_t id = ++r.last_id;
        r.request.clear();
        Request q(r.request, kWrite, id);
        q.string(f.handle).u64(f.offset).string(block);
        q.finish();
        if (auto sent = detail::send_request(r, wait); !sent)
            return std::unexpected(to_io_error(detail::give_up(r, sent.error())));
        r.owed_writes.push_back({id, f.offset});
        f.offset += block.size();
        bytes = bytes.subspan(block.size());
    }
    return {};
}

std::optional<std::uint64_t> SftpFile::refused_write_offset() const {
    SessionLock lock(*record_->owner->session.record());
    return record_->owner->refused_at;
}

IoResult<std::size_t> SftpFile::read_pipelined(std::span<std::uint8_t> buffer, std::uint64_t size) {
    KV_FILE_CALL;
    if (r.reads_for != &f) detail::drop_owed_reads(r);
    if (r.owed_reads.empty()) r.read_next = f.offset;
    r.reads_for = &f;
    while (true) {
        const std::uint32_t block = static_cast<std::uint32_t>(std::min<std::size_t>(f.read_block, buffer.size()));
        // Requests go out in batches, when half of them are answered, so that
        // many share one write; past a known size one at a time, to see the end
        // (or the rest of a file that grew since its size was taken).
        r.request.clear();
        std::size_t batch = 0;
        while (r.owed_reads.size() < kReadsAhead && (size == 0 || r.read_next <= size || r.owed_reads.empty()) &&
               (batch != 0 || r.owed_reads.size() <= kReadsAhead / 2)) {
            const std::uint32_t id = ++r.last_id;
            Request q(r.request, kRead, id);
            q.string(f.handle).u64(r.read_next).u32(block);
            q.finish();
            r.owed_reads.push_back({id, r.read_next, block});
            r.read_next += block;
            ++batch;
        }
        if (batch != 0) {
            if (auto sent = detail::send_request(r, wait); !sent) {
                if (!r.out_of_step) r.owed_reads.resize(r.owed_reads.size() - batch);  // never asked
                return std::unexpected(to_io_error(detail::give_up(r, sent.error())));
            }
        }
        const SftpRecord::OwedRead owed = r.owed_reads.front();
        auto p = detail::await_answer(r, owed.id, wait);
        if (!p) return std::unexpected(to_io_error(p.error()));
        r.owed_reads.pop_front();
        auto failed = [&r](IoError error) {
            // The requests after this one asked from where it should have ended.
            detail::drop_owed_reads(r);
            return std::unexpected(std::move(error));
        };
        if (const auto status = status_of(*p)) {
            detail::drop_owed_reads(r);
            if (status->code == kEof) return std::size_t{0};
            return std::unexpected(sftp_io_error("read", status->code, status->message));
        }
        const auto answered = data_answer(*p);
        if (!answered) return failed(IoError{IoErrorKind::Other, "read: " + kNotUnderstood});
        const std::span<const std::uint8_t> data = *answered;
        if (data.size() > owed.length || data.size() > buffer.size())
            return failed(IoError{IoErrorKind::Other, "read: the server sent more than was asked for"});
        if (data.empty()) {
            // No data is no end: asked again from the same offset.
            detail::drop_owed_reads(r);
            r.reads_for = &f;
            r.read_next = owed.offset;
            if (++f.empty_answers > kEmptyAnswersAllowed) {
                f.empty_answers = 0;
                return failed(IoError{IoErrorKind::UnexpectedEof,
                                      "read: the server sent no data at offset " + std::to_string(owed.offset)});
            }
            continue;
        }
        f.empty_answers = 0;
        std::memcpy(buffer.data(), data.data(), data.size());
        if (data.size() < owed.length) {
            // Less than asked: the requests after this one asked from where
            // it should have ended.
            detail::drop_owed_reads(r);
            f.read_block = static_cast<std::uint32_t>(data.size());
        }
        f.offset = owed.offset + data.size();
        return data.size();
    }
}

IoResult<void> SftpFile::finish_writes() {
    SessionLock lock(*record_->owner->session.record());
    SftpRecord& r = *record_->owner;
    if (!detail::gone(r, record_->generation)) {
        detail::Wait wait(r);
        (void)detail::take_writes(r, 0, wait);
    }
    if (auto failure = std::exchange(r.write_failure, std::nullopt)) return std::unexpected(*failure);
    return {};
}

#undef KV_FILE_CALL

SftpDir::SftpDir(std::unique_ptr<detail::SftpDirRecord> record) : record_(std::move(record)) {}

SftpDir::~SftpDir() { close(); }

void SftpDir::close() {
    if (!record_) return;
    {
        SessionLock lock(*record_->owner->session.record());
        (void)detail::close_handle(*record_->owner, record_->generation, record_->handle);
    }
    record_.reset();
}

SshResult<std::optional<SftpAttributes>> SftpDir::next() {
    SessionLock lock(*record_->owner->session.record());
    SftpRecord& r = *record_->owner;
    detail::SftpDirRecord& d = *record_;
    if (d.entries.empty() && !d.at_end) {
        if (auto why = detail::gone(r, d.generation)) return std::unexpected(*why);
        if (detail::cancel_is_set(r)) return std::unexpected(SshError::cancelled());
        detail::Wait wait(r);
        auto p = detail::call(r, wait, kReaddir, [&](Request& q) { q.string(d.handle); });
        if (!p) return std::unexpected(p.error());
        if (status_code(*p) == kEof) {
            d.at_end = true;
        } else {
            auto entries = checked(name_entries(*p));
            if (!entries) return std::unexpected(entries.error());
            for (SftpAttributes& a : *entries) d.entries.push_back(std::move(a));
        }
    }
    if (d.entries.empty()) return std::optional<SftpAttributes>();
    SftpAttributes a = std::move(d.entries.front());
    d.entries.pop_front();
    return std::optional<SftpAttributes>(std::move(a));
}

SshResult<SftpSession> SshSession::open_sftp() { return open_sftp(SftpWaitRules{}); }

SshResult<SftpSession> SshSession::open_sftp(const SftpWaitRules& rules) {
    auto record = std::make_shared<SftpRecord>(*this);
    record->rules = rules;
    {
        SessionLock lock(*record_);
        // SFTP asks in many small requests and waits for small answers;
        // Nagle's algorithm would hold each behind the last one's
        // acknowledgement.
        const int fd = ssh_get_fd(record_->session);
        const int one = 1;
        if (fd >= 0) (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        detail::Wait wait(*record);
        if (auto opened = detail::open_channel(*record, wait); !opened) {
            record->release_channel();
            return std::unexpected(opened.error());
        }
    }
    return SftpSession(*this, std::move(record));
}

}  // namespace kv
