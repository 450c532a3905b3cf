#include "platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "core/text.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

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

bool all_of(std::string_view text, bool (*pred)(char)) {
    if (text.empty()) return false;
    for (char c : text)
        if (!pred(c)) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The pid a temporary name carries, or -1 when the name is not one of the stem.
long temporary_name_pid(std::string_view name, std::string_view stem) {
    if (!name.starts_with('.') || !name.substr(1).starts_with(stem) || !name.ends_with(".tmp")) return -1;
    std::string_view middle = name.substr(1 + stem.size());
    middle.remove_suffix(4);
    if (!middle.starts_with('.')) return -1;
    middle.remove_prefix(1);
    std::string_view pid_text = middle.substr(0, middle.find('.'));
    if (pid_text.size() != middle.size()) {
        std::string_view random = middle.substr(pid_text.size() + 1);
        if (random.size() != 16 || !all_of(random, is_hex)) return -1;
    }
    if (pid_text.size() > 9 || !all_of(pid_text, is_digit)) return -1;
    long pid = 0;
    std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    return pid;
}

bool process_runs(long pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// Links the unnamed file under a fresh temporary name in the folder.
std::expected<std::string, int> link_under_fresh_name(int fd, int dir, std::string_view stem) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto random = random_hex(8);
        if (!random) return std::unexpected(EIO);
        std::string name = "." + std::string(stem) + "." + std::to_string(::getpid()) + "." + *random + ".tmp";
        if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// Creates a named temporary file where the file system has no O_TMPFILE.
std::expected<std::pair<UniqueFd, std::string>, int> create_named(int dir, std::string_view stem, mode_t mode) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto random = random_hex(8);
        if (!random) return std::unexpected(EIO);
        std::string name = "." + std::string(stem) + "." + std::to_string(::getpid()) + "." + *random + ".tmp";
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return std::pair{UniqueFd(fd), name};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

}  // namespace

bool is_temporary_name(std::string_view file_name, std::string_view stem) {
    return temporary_name_pid(file_name, stem) >= 0;
}

void remove_leftover_temporaries(const std::filesystem::path& folder, std::string_view stem) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    int scan_fd = ::dup(dir.get());
    if (scan_fd < 0) return;
    DIR* scan = ::fdopendir(scan_fd);
    if (!scan) {
        ::close(scan_fd);
        return;
    }
    const long own_pid = ::getpid();
    while (const dirent* entry = ::readdir(scan)) {
        std::string_view name = entry->d_name;
        long pid = temporary_name_pid(name, stem);
        if (pid < 0 || pid == own_pid || process_runs(pid)) continue;
        struct stat st {};
        if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlinkat(dir.get(), entry->d_name, 0);
    }
    ::closedir(scan);
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         mode_t mode, std::string_view temp_stem) {
    const std::filesystem::path folder = folder_of(target);
    const std::string target_name = target.filename().string();
    const std::string stem = temp_stem.empty() ? target_name : std::string(temp_stem);
    remove_leftover_temporaries(folder, stem);

    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(last_os_error());

    std::string temp_name;  // set once the file has a name in the folder
    auto fail = [&](int error) -> std::expected<void, std::string> {
        if (!temp_name.empty()) ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return std::unexpected(os_error_text(error));
    };

    UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    const bool unnamed = static_cast<bool>(file);
    if (!unnamed) {
        if (errno != EOPNOTSUPP && errno != EISDIR) return fail(errno);
        auto created = create_named(dir.get(), stem, mode);
        if (!created) return fail(created.error());
        file = std::move(created->first);
        temp_name = std::move(created->second);
    }
    if (!write_all(file.get(), bytes)) return fail(errno);
    if (::fsync(file.get()) != 0) return fail(errno);
    if (unnamed) {
        auto linked = link_under_fresh_name(file.get(), dir.get(), stem);
        if (!linked) return fail(linked.error());
        temp_name = std::move(*linked);
    }
    if (::renameat(dir.get(), temp_name.c_str(), dir.get(), target_name.c_str()) != 0) return fail(errno);
    temp_name.clear();
    file.reset();

    // The new contents are in place. Flushing the folder makes the rename
    // survive a power cut; where that cannot be done the file is still saved.
    UniqueFd readable(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable) ::fsync(readable.get());
    return {};
}

}  // namespace kv
