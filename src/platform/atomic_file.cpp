#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/text.hpp"

namespace kv {

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         const std::filesystem::path& temp, std::string_view bytes,
                                                         mode_t mode) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_os_error());
    auto fail = [&](int error) -> std::expected<void, std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(error));
    };
    if (!write_all(fd, bytes)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    int close_result = ::close(fd);
    fd = -1;
    if (close_result != 0 && errno != EINTR) return std::unexpected(last_os_error());

    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(last_os_error());
    int synced = ::fsync(dir);
    int sync_error = errno;
    ::close(dir);
    // Some file systems cannot flush a folder (EINVAL); the rename stands.
    if (synced != 0 && sync_error != EINVAL) return std::unexpected(os_error_text(sync_error));
    return {};
}

}  // namespace kv
