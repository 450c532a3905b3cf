/*
 * Makes, checks and removes the private directory for scripts and writes files into it. Creation
 * picks a base folder, checks it, makes a numbered folder inside and checks that too. The object
 * owns the inner folder, and the base as well when it was made by mkdtemp, and its destructor
 * deletes what it owns. Paths are stored in the object as soon as the folders exist, so a later
 * failure cleans up through the same destructor.
 */
#include "scripting/runtime_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "platform/atomic_file.hpp"
#include "core/text.hpp"
#include "platform/unique_fd.hpp"

namespace kv {

namespace {

// Atomic, so that two calls of create() in this process get different numbers and thus different
// folder names.
std::atomic<unsigned long> g_next_sequence{0};

std::string octal_mode(mode_t mode) {
    char text[8];
    // The mask drops the file type and leaves at most four octal digits: 040755 is shown as 755.
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    // With stat the link would be followed and the link test below could not succeed.
    if (::lstat(folder.c_str(), &st) != 0)
        return std::unexpected("The folder " + folder.string() + " cannot be checked: " + last_os_error());
    if (S_ISLNK(st.st_mode))
        return std::unexpected("The folder " + folder.string() + " is a link, not a private folder.");
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(folder.string() + " is not a folder.");
    if (st.st_uid != ::geteuid())
        return std::unexpected("The folder " + folder.string() + " belongs to another user.");
    // Any bit for group or others refuses the folder: 0700 passes, while 0750 leaves 050.
    if ((st.st_mode & 077) != 0)
        return std::unexpected(
            "The folder " + folder.string() + " is open to other users (mode " + octal_mode(st.st_mode) + ").");
    return {};
}

// The source is left with empty paths, so its destructor deletes nothing.
RuntimeFolder::RuntimeFolder(RuntimeFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), made_base_(std::exchange(other.made_base_, {})) {}

RuntimeFolder& RuntimeFolder::operator=(RuntimeFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        made_base_ = std::exchange(other.made_base_, {});
    }
    return *this;
}

RuntimeFolder::~RuntimeFolder() { remove(); }

void RuntimeFolder::remove() noexcept {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    // Set only for a base from mkdtemp, so a base taken from XDG_RUNTIME_DIR is not deleted here.
    if (!made_base_.empty()) std::filesystem::remove_all(made_base_, ec);
    path_.clear();
    made_base_.clear();
}

std::expected<RuntimeFolder, std::string> RuntimeFolder::create() {
    RuntimeFolder folder;
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // stat follows links, so a linked folder is chosen here and then refused by the check below,
    // without falling back to the temporary folder.
    if (xdg != nullptr && *xdg != '\0' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) {
        base = xdg;
    } else {
        std::error_code ec;
        std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
        if (ec) temp = "/tmp";
        std::string pattern = (temp / "kelvaran-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the pattern holds the real path
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected("A private folder for scripts could not be made: " + last_os_error());
        base = pattern;
        folder.made_base_ = base;
    }
    if (auto checked = check_private_folder(base); !checked) return std::unexpected(checked.error());

    unsigned long sequence = g_next_sequence.fetch_add(1);
    std::filesystem::path path = base / ("kelvaran-" + std::to_string(::getpid()) + "-" + std::to_string(sequence));
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // left by an earlier run; a failure shows at mkdir
    // mkdir fails when the name still exists, so a folder that could not be removed is not taken
    // over.
    if (::mkdir(path.c_str(), 0700) != 0)
        return std::unexpected("The folder " + path.string() + " could not be made: " + last_os_error());
    folder.path_ = path;
    if (auto checked = check_private_folder(path); !checked) return std::unexpected(checked.error());
    return folder;
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& folder, std::string_view name,
                                                    std::string_view contents) {
    const std::filesystem::path path = folder / std::string(name);
    auto written = replace_file_atomically(path, contents, 0600);
    if (!written) return std::unexpected(path.string() + " could not be written: " + written.error());
    return {};
}

}  // namespace kv
