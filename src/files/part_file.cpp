#include "files/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "core/text.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace {

TimeStamp stamp_of(const timespec& t) {
    return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

// The mode bits a newly created file gets under this process's umask.
mode_t new_file_mode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            unsigned mask = 022;
            if (std::sscanf(line.c_str() + 6, "%o", &mask) == 1) return static_cast<mode_t>(0666 & ~mask);
        }
    }
    return 0644;
}

std::string failure(const std::filesystem::path& path, int error) {
    return quoted_part(path.string()) + ": " + os_error_text(error);
}

constexpr const char* kStartAgainLater = "Start this one again when that one has ended.";

// How often opening a part looks again after the path changed under it.
constexpr int kOpenRounds = 8;

enum class Lock { Held, Busy, Unsupported };

// A write lock over the whole file, owned by its open file description (so
// it also keeps out another thread of this process). A file system without
// such locks counts as unlocked.
Lock lock_whole_file(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return Lock::Held;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EACCES ? Lock::Busy : Lock::Unsupported;
    }
}

// Whether the path still names the file that `st` describes (and no other
// one that took its name meanwhile).
bool path_names(const std::filesystem::path& path, const struct stat& st) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) length = 0;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 15]);
    }
    return hex;
}

}  // namespace

std::optional<TimeStamp> file_modified(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return stamp_of(st.st_mtim);
}

std::expected<PartFile, std::string> open_download_part(const std::filesystem::path& part,
                                                        std::uint64_t source_size,
                                                        const std::optional<TimeStamp>& source_time) {
    PartFile result;
    result.path = part;
    // Each round looks at what the path names now; another transfer may
    // create, replace or rename the part between two steps.
    for (int round = 0; round < kOpenRounds; ++round) {
        struct stat st {};
        if (::lstat(part.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::unexpected(failure(part, errno));
        } else if (!S_ISREG(st.st_mode)) {
            // A link, a folder or a device is never opened: it makes room
            // for a new part (a folder stays, and the creation fails).
            if (::unlink(part.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure(part, errno));
            result.note = set_aside_text(
                part.string(), S_ISLNK(st.st_mode) ? PartSetAside::SymbolicLink : PartSetAside::NotPlain);
        } else {
            UniqueFd fd(::open(part.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd) {
                if (errno == ENOENT || errno == ELOOP) continue;
                return std::unexpected(failure(part, errno));
            }
            if (lock_whole_file(fd.get()) == Lock::Busy) return std::unexpected(part_busy_text(part));
            struct stat opened {};
            if (::fstat(fd.get(), &opened) != 0) return std::unexpected(failure(part, errno));
            if (!path_names(part, opened)) continue;
            // A file with another name is another file too: appending would
            // change it. Only its name here is taken away.
            const bool shared = opened.st_nlink > 1;
            if (shared) result.note = set_aside_text(part.string(), PartSetAside::HardLink);
            if (S_ISREG(opened.st_mode) && !shared && source_time && opened.st_size >= 1 &&
                static_cast<std::uint64_t>(opened.st_size) <= source_size &&
                stamp_of(opened.st_mtim) >= *source_time) {
                result.fd = std::move(fd);
                result.start = static_cast<std::uint64_t>(opened.st_size);
                result.resumed = true;
                return result;
            }
            // Not to be resumed: removed while still locked, so that no
            // other transfer takes it up meanwhile.
            if (::unlink(part.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure(part, errno));
        }
        UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return std::unexpected(failure(part, errno));
        }
        // Another transfer that opened the new file first owns it.
        if (lock_whole_file(fd.get()) == Lock::Busy) return std::unexpected(part_busy_text(part));
        result.fd = std::move(fd);
        return result;
    }
    return std::unexpected(part_busy_text(part));
}

std::expected<void, std::string> write_part(PartFile& part, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(part.fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        if (n == 0) return std::unexpected(os_error_text(EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> finish_download_part(PartFile part, const std::filesystem::path& target,
                                                      const std::optional<TimeStamp>& modified) {
    if (modified) {
        timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(modified->seconds);
        times[1].tv_nsec = static_cast<long>(modified->nanos);
        (void)::futimens(part.fd.get(), times);
    }
    (void)::fchmod(part.fd.get(), new_file_mode());
    // A second descriptor keeps the lock while the first one's close reports
    // what could not be written (a network file system says so there).
    UniqueFd keeper = part.fd.duplicate();
    if (::close(part.fd.release()) != 0 && errno != EINTR) return std::unexpected(failure(part.path, errno));
    if (::rename(part.path.c_str(), target.c_str()) != 0) return std::unexpected(failure(target, errno));
    return {};
}

void abandon_download_part(PartFile part) {
    struct stat st {};
    bool sized = part.fd && ::fstat(part.fd.get(), &st) == 0;
    if (!sized || (st.st_size == 0 && path_names(part.path, st))) (void)::unlink(part.path.c_str());
    part.fd.reset();
}

std::string set_aside_text(std::string_view path, PartSetAside why) {
    const char* what = why == PartSetAside::SymbolicLink ? " is a symbolic link"
                       : why == PartSetAside::HardLink  ? " is also the name of another file (a hard link)"
                       : why == PartSetAside::UnknownLinks
                           ? " may also be the name of another file (the server does not tell how many names it has)"
                           : " is not a plain file";
    return quoted_part(path) + what + ", so it was not resumed: a new part was started.";
}

std::string part_busy_text(const std::filesystem::path& part) {
    return quoted_part(part.string()) + " is being written by another transfer. " + kStartAgainLater;
}

ServerFileClaim& ServerFileClaim::operator=(ServerFileClaim&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
    }
    return *this;
}

ServerFileClaim::~ServerFileClaim() { release(); }

void ServerFileClaim::release() {
    if (!fd_) return;
    // Removed while still locked: a transfer that opened it meanwhile finds
    // it no longer named and makes a new one.
    (void)::unlink(path_.c_str());
    fd_.reset();
}

std::expected<ServerFileClaim, std::string> claim_server_file(std::string_view server, std::string_view path) {
    ServerFileClaim claim;
    auto folder = private_cache_folder("transfer-locks");
    if (!folder) return claim;
    std::string key(server);
    key.push_back('\0');
    key.append(path);
    const std::filesystem::path lock_path = *folder / (sha256_hex(key) + ".lock");
    for (int round = 0; round < kOpenRounds; ++round) {
        UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return claim;
        const Lock lock = lock_whole_file(fd.get());
        if (lock == Lock::Busy)
            return std::unexpected(quoted_part(path) + " is being uploaded by another transfer. " + kStartAgainLater);
        if (lock == Lock::Unsupported) return claim;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return claim;
        if (!path_names(lock_path, st)) continue;
        claim.fd_ = std::move(fd);
        claim.path_ = lock_path;
        return claim;
    }
    return claim;
}

}  // namespace kv
