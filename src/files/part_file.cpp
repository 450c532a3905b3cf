#include "files/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "core/text.hpp"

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
    struct stat st {};
    bool present = ::lstat(part.c_str(), &st) == 0;
    if (present && S_ISREG(st.st_mode) && source_time && st.st_size >= 1 &&
        static_cast<std::uint64_t>(st.st_size) <= source_size && stamp_of(st.st_mtim) >= *source_time) {
        UniqueFd fd(::open(part.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return std::unexpected(failure(part, errno));
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) return std::unexpected(failure(part, errno));
        if (S_ISREG(opened.st_mode) && opened.st_size == st.st_size) {
            result.fd = std::move(fd);
            result.start = static_cast<std::uint64_t>(opened.st_size);
            result.resumed = true;
            return result;
        }
        // The file changed under us: start over.
    }
    if (present && ::unlink(part.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure(part, errno));
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(failure(part, errno));
    result.fd = std::move(fd);
    return result;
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
    if (::close(part.fd.release()) != 0 && errno != EINTR) return std::unexpected(failure(part.path, errno));
    if (::rename(part.path.c_str(), target.c_str()) != 0) return std::unexpected(failure(target, errno));
    return {};
}

void abandon_download_part(PartFile part) {
    struct stat st {};
    bool sized = part.fd && ::fstat(part.fd.get(), &st) == 0;
    part.fd.reset();
    if (!sized || st.st_size == 0) (void)::unlink(part.path.c_str());
}

}  // namespace kv
