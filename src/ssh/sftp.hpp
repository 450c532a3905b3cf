// The one layer over libssh, part three: the SFTP subsystem with its remote
// files and folders. Every handle holds a reference to its SSH session and
// takes the session's lock for each libssh call. A remote file or folder also
// keeps its SftpSession alive, so it can never outlive it.
//
// The SFTP packets are this layer's own (built and read by sftp_wire), sent
// and read on the subsystem's channel (libssh 0.10's SFTP calls wait for
// their answer without end). Every
// wait for the server polls in short steps, so it ends soon after the
// caller's cancel flag is set, or when the server has sent nothing for the
// silence limit (SftpWaitRules). Answers are matched to their requests by
// id: a request given up on has its answer thrown away when it comes. A
// channel whose server fell silent, that got out of step, or that a cancel
// left with answers owed is replaced by a fresh one at the session's next
// call; files and folders opened on the old one then fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ssh/session.hpp"
#include "ssh/sftp_wire.hpp"
#include "ssh/ssh_error.hpp"

namespace kv {

namespace detail {
struct SftpRecord;
struct SftpFileRecord;
struct SftpDirRecord;
}  // namespace detail

// Where a seek counts from.
struct SeekOrigin {
    enum class From { Start, End, Current };
    From from = From::Start;
    std::int64_t offset = 0;  // Start: read as unsigned
    static SeekOrigin start(std::uint64_t offset) { return {From::Start, static_cast<std::int64_t>(offset)}; }
    static SeekOrigin end(std::int64_t offset) { return {From::End, offset}; }
    static SeekOrigin current(std::int64_t offset) { return {From::Current, offset}; }
};

class SftpFile;
class SftpDir;

// What ends a wait for the server early.
struct SftpWaitRules {
    // Set by another thread: a waiting call ends within a tenth of a second
    // with Cancelled (its request may still be carried out; its answer is
    // thrown away when it comes, and the channel is replaced at the next
    // call, so that nothing waits behind what the server left unanswered).
    // A call that starts while it is set fails with Cancelled and sends
    // nothing, except closing a file or folder, which sends its CLOSE
    // without waiting for the answer.
    std::shared_ptr<const std::atomic<bool>> cancel;
    // A server that sends nothing for this long is given up on: the call
    // fails with NoAnswer "the server stopped answering (nothing came for
    // N s)." and the channel is replaced at the next call of the session.
    std::chrono::milliseconds silence_limit = std::chrono::seconds(90);
};

class SftpSession {
public:
    void set_wait_rules(SftpWaitRules rules);
    // The same channel, for the steps that put back or finish what was begun
    // (a replace half done): its calls start and wait whatever the cancel
    // flag says, bounded by the silence limit alone. Files and folders it
    // opens follow the flag as any others do.
    SftpSession uncancellable() const;
    SshResult<void> create_dir(const std::string& path, std::uint32_t mode);
    SshResult<void> remove_dir(const std::string& path);
    SshResult<void> remove_file(const std::string& path);
    // SFTP version 3's rename, which moves nothing onto an existing name.
    SshResult<void> rename(const std::string& from, const std::string& to);
    // posix-rename@openssh.com: rename(2) on the server, so an existing `to`
    // is replaced in one atomic step. Refused with OP_UNSUPPORTED (nothing
    // sent) where the server does not offer it.
    SshResult<void> posix_rename(const std::string& from, const std::string& to);
    // Whether the server offered posix-rename@openssh.com when the channel
    // was opened (a channel opened again asks again).
    bool offers_posix_rename() const;
    SshResult<void> chmod(const std::string& path, std::uint32_t mode);
    SshResult<void> set_metadata(const std::string& path, const SetAttributes& attributes);
    SshResult<SftpAttributes> metadata(const std::string& path);
    SshResult<SftpAttributes> link_metadata(const std::string& path);
    // The attributes of each path (links followed), many asked at once: for
    // each path its attributes or the server's refusal, in the paths' order.
    // Fails as a whole only when a wait for the server ends (cancel, silence,
    // a lost connection).
    SshResult<std::vector<SshResult<SftpAttributes>>> metadata_of_each(const std::vector<std::string>& paths);
    SshResult<std::string> canonicalize(const std::string& path);
    // flags: the POSIX open bits (O_RDONLY, O_WRONLY, O_CREAT, O_TRUNC, …).
    SshResult<SftpFile> open(const std::string& path, int flags, std::uint32_t mode);
    SshResult<SftpDir> open_dir(const std::string& path);

    const SshSession& session() const { return session_; }

private:
    friend class SshSession;
    SftpSession(SshSession session, std::shared_ptr<detail::SftpRecord> record)
        : session_(std::move(session)), record_(std::move(record)) {}
    SshSession session_;
    std::shared_ptr<detail::SftpRecord> record_;
    bool uncancellable_ = false;
};

// An open remote file; closed when dropped.
class SftpFile {
public:
    SftpFile(SftpFile&&) noexcept = default;
    SftpFile& operator=(SftpFile&&) noexcept = default;
    ~SftpFile();

    // 0 at the end of the file.
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer);
    IoResult<std::size_t> write(std::span<const std::uint8_t> bytes);
    IoResult<void> write_all(std::span<const std::uint8_t> bytes);
    // The new position from the start.
    IoResult<std::uint64_t> seek(SeekOrigin origin);
    IoResult<void> sync();
    SshResult<SftpAttributes> metadata();
    // Pipelined reads from the file's position, which moves on: requests of
    // up to 64 KiB (or the buffer's size) go out ahead, 64 at most, not past
    // `size` when it is known (not 0), one at a time beyond it (the file may
    // have grown); each call gives the next bytes in order, 0 at the end (the
    // server's end-of-file). An answer of no data is no end: it is asked
    // again, and after three in a row at one offset the read fails with an
    // unexpected end ("read: the server sent no data at offset N"), the only
    // failure of this kind. Any other call on the session drops the requests
    // still out.
    IoResult<std::size_t> read_pipelined(std::span<std::uint8_t> buffer, std::uint64_t size);
    // Pipelined writes: the bytes go out at the file's position, which
    // moves on, in requests of at most 64 KiB, without waiting for the
    // server's answers; once 32 are owed the oldest is taken first. A failed
    // answer is reported by the next call, or by finish_writes, which takes
    // every owed answer. Other calls on the session take the answers that
    // come meanwhile. The file never holds data after a gap: when a write is
    // refused, or a wait ends before every answer came (cancel, silence), the
    // file is cut on the server to where the first such write began, by a
    // request that follows the writes on the same channel (sent whatever the
    // cancel flag says).
    IoResult<void> write_pipelined(std::span<const std::uint8_t> bytes);
    IoResult<void> finish_writes();
    // Where the first write the server refused began (answers taken so far;
    // until the file closes). Later writes may have landed after it. Writes
    // given up on before their answers came are not counted here.
    std::optional<std::uint64_t> refused_write_offset() const;
    void close();

private:
    friend class SftpSession;
    explicit SftpFile(std::unique_ptr<detail::SftpFileRecord> record);
    std::unique_ptr<detail::SftpFileRecord> record_;
};

// An open remote folder; closed when dropped.
class SftpDir {
public:
    SftpDir(SftpDir&&) noexcept = default;
    SftpDir& operator=(SftpDir&&) noexcept = default;
    ~SftpDir();
    // The next entry, or none at the end.
    SshResult<std::optional<SftpAttributes>> next();
    void close();

private:
    friend class SftpSession;
    explicit SftpDir(std::unique_ptr<detail::SftpDirRecord> record);
    std::unique_ptr<detail::SftpDirRecord> record_;
};

}  // namespace kv
