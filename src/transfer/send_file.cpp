/*
 * Opens local files for upload and reads them through one descriptor, whose position each read
 * advances and a seek moves.
 */
#include "transfer/send_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

std::expected<SendFile, std::string> open_send_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    SendFile out;
    out.file.reset(fd);
    struct stat st;
    // When fstat fails the file still counts as opened, with size and time left at 0.
    if (::fstat(fd, &st) == 0) {
        // Opening a directory read-only succeeds, so it has to be turned away here.
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
        out.size = static_cast<std::uint64_t>(st.st_size);
        out.mtime = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
    }
    out.name = utf8_lossy(path.filename().string());
    return out;
}

std::optional<SendFile> open_next_send_file(std::vector<std::filesystem::path>& queue) {
    while (!queue.empty()) {
        std::filesystem::path path = queue.front();
        // The path leaves the queue before it is tried, so one that fails is not met again.
        queue.erase(queue.begin());
        if (auto opened = open_send_file(path)) return std::move(*opened);
    }
    return std::nullopt;
}

std::expected<std::size_t, std::string> read_send_file(SendFile& file, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // A single read may return less than asked, so the loop goes on until the buffer is full or a
    // read gives 0, the end of the file.
    while (done < out.size()) {
        ssize_t n = ::read(file.file.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool seek_send_file(SendFile& file, std::uint64_t position) {
    return ::lseek(file.file.get(), static_cast<off_t>(position), SEEK_SET) >= 0;
}

std::string size_and_octal_time(const SendFile& file) {
    char text[64];
    // Size 5 and time 8 give "5 10".
    std::snprintf(text, sizeof text, "%llu %llo", static_cast<unsigned long long>(file.size),
                  static_cast<unsigned long long>(file.mtime));
    return text;
}

}  // namespace kv
