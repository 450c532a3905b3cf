// A file's bytes as one version of it. Another program (a sync tool, an
// editor, a second Kelvaran) may rewrite the file in place while it is read,
// and bytes taken from two versions can still look like one whole file: the
// reader takes the file's version (its inode, size and times to the
// nanosecond) when it opens it, and tells afterwards whether that version is
// still the one there, so a caller reads again what changed under it.
//
// The times tell versions apart only once the file's last change is older
// than the clock's tick the file system stamps them with (a few
// milliseconds on most kernels, whole seconds on some file systems): a write
// in the same tick as the one before leaves the times as they were. A file
// changed that recently is not settled, and its bytes never count as
// unchanged; the caller reads it again once it is.
//
// A large file is mapped rather than copied: copying hundreds of megabytes
// into fresh memory costs more than reading them where the page cache holds
// them. A mapped file that another program shortens would end this one at
// the first look past the new end (SIGBUS); while a file is mapped here, the
// pages it lost read as zeros instead, and the version counts as changed.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace kv {

// Failures of read_file_bytes besides the system's error numbers: a file
// over the limit (found before it is read, or while it grows), and a path
// that names something other than a regular file or a folder (a pipe, a
// device), which is never opened, as reading one could wait for ever.
inline constexpr int kFileTooLarge = EFBIG;
inline constexpr int kFileNotRegular = -1;

// What tells two versions of a file apart.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t changed_s = 0, changed_ns = 0;
    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The clock a reader of a file that other programs may be rewriting waits
// by: the wall clock's time when the file is opened, from which how long it
// has held still is told, and the pauses before it is looked at again. The
// real clock sleeps; a caller that knows no other program writes its files
// (a fuzz target) may hand in one whose pauses pass at once, its time
// moving on by them instead, so every step is taken as with the real one.
class WaitClock {
public:
    virtual ~WaitClock() = default;
    virtual struct timespec now();  // CLOCK_REALTIME
    virtual void pause(std::chrono::nanoseconds span);
};
WaitClock& real_wait_clock();

class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    std::string_view text() const { return map_ ? std::string_view(static_cast<const char*>(map_), map_size_) : owned_; }
    const FileVersion& version() const { return version_; }
    bool mapped() const { return map_ != nullptr; }
    // Whether the bytes are the whole of the version they were opened as and
    // the file still is that version: nothing rewrote, shortened or grew it
    // since it was opened, and nothing took its name (a program that saves
    // by renaming a new file over it); a change of its times or rights
    // counts too, as its contents cannot be told apart from those.
    bool unchanged() const;
    // Whether the file's last change was old enough when it was opened for a
    // later change to show in its times.
    bool settled() const { return until_settled_ == std::chrono::nanoseconds::zero(); }
    // How long after the opening the file's last change was old enough.
    std::chrono::nanoseconds until_settled() const { return until_settled_; }

private:
    friend std::expected<FileBytes, int> read_file_bytes(const std::filesystem::path&, std::uint64_t, std::uint64_t,
                                                         WaitClock&);
    void release();

    UniqueFd fd_;
    FileVersion version_;
    std::string owned_;
    void* map_ = nullptr;
    std::size_t map_size_ = 0;
    int guard_ = -1;  // the slot of the truncation guard that watches the map
    std::chrono::nanoseconds until_settled_{0};
};

// How long after `now` (the wall clock) a file of version `v` is settled:
// zero once its last change is old enough for a later one to show in its
// times.
std::chrono::nanoseconds settling_left(const FileVersion& v, const struct timespec& now);

// Never mapped.
inline constexpr std::uint64_t kNeverMap = ~std::uint64_t{0};

// The bytes of the regular file at `path` (followed through links), mapped
// when it holds at least `map_from` bytes, else read; whether it has
// settled is told by `clock`. Fails with the system's error number (ENOENT
// when it does not exist, EISDIR for a folder), kFileNotRegular or
// kFileTooLarge (more than `limit` bytes).
std::expected<FileBytes, int> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit,
                                              std::uint64_t map_from = kNeverMap,
                                              WaitClock& clock = real_wait_clock());

}  // namespace kv
