/*
 * Lists one local folder and makes, renames or deletes a single entry in it. Each public function
 * opens the folder once and passes that descriptor to the *at system calls, so the names it
 * handles are looked up in the folder that was opened, even if its path is changed meanwhile.
 * Errors travel in errno from the failing call to the point where the message is built, so steps
 * that could overwrite it save or restore it. Nothing is kept between calls.
 */
#include "files/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/unique_fd.hpp"

namespace kv {

namespace {

std::optional<TimeStamp> stamp_of(const struct stat& st) {
    // A time before 1970 counts as unknown: tv_sec -1 gives none, while 0 gives a stamp.
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return TimeStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Must run right after the failing call, as it reads errno. Making a folder under a taken name
// gives EEXIST, so `exists` is true.
LocalChangeError error_now() {
    const int code = errno;
    return LocalChangeError{os_error_text(code), code == EEXIST || code == ENOTEMPTY};
}

UniqueFd open_folder(const std::filesystem::path& folder) {
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The names of a folder's entries, without "." and "..".
std::expected<std::vector<std::string>, int> entry_names(int folder_fd) {
    // fdopendir takes the descriptor over, so it gets its own copy.
    const int copy = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno);
    // The copy shares its read position with folder_fd, so the stream is rewound before reading;
    // otherwise an earlier read would leave names out.
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int code = errno;
        ::close(copy);
        return std::unexpected(code);
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because storing a name may change it.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // Saved before closedir, which may set errno itself.
    const int code = errno;
    ::closedir(dir);
    if (code != 0) return std::unexpected(code);
    return names;
}

// Removes the folder `name` of the parent with everything in it. Nothing
// below is reached through a link: each level is opened with O_NOFOLLOW
// relative to the one above, and links inside are unlinked as themselves.
bool remove_tree_at(int parent_fd, const std::string& name) {
    UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    // The names are collected before the first removal, so deleting does not disturb the reading.
    // A failure further down stops everything: what is already removed stays removed.
    auto names = entry_names(fd.get());
    if (!names) {
        errno = names.error();
        return false;
    }
    for (const std::string& child : *names) {
        struct stat st {};
        if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            if (!remove_tree_at(fd.get(), child)) return false;
        } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0) {
            return false;
        }
    }
    fd.reset();
    // AT_REMOVEDIR takes only an empty folder, so an entry added meanwhile makes this fail.
    return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::expected<std::vector<RemoteEntry>, std::string> list_local_folder(const std::filesystem::path& folder) {
    auto failed = [&folder] { return std::unexpected("Cannot open " + folder.string() + ": " + last_os_error()); };
    UniqueFd fd = open_folder(folder);
    if (!fd) return failed();
    auto names = entry_names(fd.get());
    if (!names) {
        // The message is built from errno, which closing the directory may have changed.
        errno = names.error();
        return failed();
    }
    std::vector<RemoteEntry> entries;
    entries.reserve(names->size());
    for (const std::string& name : *names) {
        RemoteEntry entry;
        // Only the shown name is converted; the lookups below need the raw bytes.
        entry.name = utf8_lossy(name);
        struct stat own {};
        const bool have_own = ::fstatat(fd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
        entry.is_link = have_own && S_ISLNK(own.st_mode);
        struct stat followed {};
        const struct stat* facts = nullptr;
        // For a broken link this lookup fails and the link's own facts serve: one pointing to
        // "a/b" shows size 3, the length of that text.
        if (entry.is_link && ::fstatat(fd.get(), name.c_str(), &followed, 0) == 0)
            facts = &followed;
        else if (have_own)
            facts = &own;
        // An entry that vanished since the names were read is still listed, without facts.
        if (facts) {
            entry.is_dir = S_ISDIR(facts->st_mode);
            entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(facts->st_size);
            entry.modified = stamp_of(*facts);
        }
        entries.push_back(std::move(entry));
    }
    sort_entries(entries);
    return entries;
}

std::expected<void, LocalChangeError> make_local_folder(const std::filesystem::path& folder, std::string_view name) {
    UniqueFd fd = open_folder(folder);
    // The umask reduces 0777: with 022 the folder gets 0755.
    if (!fd || ::mkdirat(fd.get(), std::string(name).c_str(), 0777) != 0) return std::unexpected(error_now());
    return {};
}

std::expected<void, LocalChangeError> rename_local_entry(const std::filesystem::path& folder, std::string_view from,
                                                         std::string_view to) {
    UniqueFd fd = open_folder(folder);
    if (!fd) return std::unexpected(error_now());
    const std::string old_name(from), new_name(to);
    // The kernel checks and renames in one step, so a name created meanwhile is not overwritten.
    if (::renameat2(fd.get(), old_name.c_str(), fd.get(), new_name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(error_now());
    // A file system without the no-replace rename: look first.
    struct stat st {};
    // Links are not followed, so even a broken link counts as holding the new name.
    if (::fstatat(fd.get(), new_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(LocalChangeError{os_error_text(EEXIST), true});
    if (::renameat(fd.get(), old_name.c_str(), fd.get(), new_name.c_str()) != 0) return std::unexpected(error_now());
    return {};
}

std::expected<void, LocalChangeError> delete_local_entry(const std::filesystem::path& folder, std::string_view name) {
    UniqueFd fd = open_folder(folder);
    if (!fd) return std::unexpected(error_now());
    const std::string entry(name);
    struct stat st {};
    if (::fstatat(fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(error_now());
    if (S_ISLNK(st.st_mode)) {
        if (::unlinkat(fd.get(), entry.c_str(), 0) != 0 && ::unlinkat(fd.get(), entry.c_str(), AT_REMOVEDIR) != 0)
            return std::unexpected(error_now());
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        if (!remove_tree_at(fd.get(), entry)) return std::unexpected(error_now());
        return {};
    }
    if (::unlinkat(fd.get(), entry.c_str(), 0) != 0) return std::unexpected(error_now());
    return {};
}

}  // namespace kv
