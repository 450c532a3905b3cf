/*
 * Fills a configuration folder that does not exist yet from an older one beside it.
 * migrate_old_config first checks that nothing rules the copy out, then tries the siblings in turn
 * and stops at the first helper that returns true. Both helpers require a settings.json before
 * they write, and they turn errors into false, so the caller learns of none.
 */
#include "store/config_migration.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/text.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

bool holds_settings_file(const fs::path& candidate) {
    std::error_code ec;
    return fs::is_regular_file(candidate / "settings.json", ec);  // links followed
}

// The settings check follows links, so a candidate that is itself a link has to be refused
// separately.
bool copy_whole_folder(const fs::path& candidate, const fs::path& folder) {
    std::error_code ec;
    if (!holds_settings_file(candidate) || fs::is_symlink(fs::symlink_status(candidate, ec))) return false;
    return copy_dir_recursive(candidate, folder).has_value();
}

bool copy_settings_only(const fs::path& candidate, const fs::path& folder) {
    if (!holds_settings_file(candidate)) return false;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    return fs::copy_file(candidate / "settings.json", folder / "settings.json", fs::copy_options::overwrite_existing,
                         ec) &&
           !ec;
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(error_text(ec));
    fs::directory_iterator it(source, ec), end;
    if (ec) return std::unexpected(error_text(ec));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(error_text(ec));
        const auto& entry = *it;
        // Looks at the entry itself rather than a link's target, so a link to a parent folder
        // cannot send the recursion round in circles.
        auto status = entry.symlink_status(ec);
        if (ec) return std::unexpected(error_text(ec));
        auto name = entry.path().filename();
        if (fs::is_directory(status)) {
            if (auto r = copy_dir_recursive(entry.path(), target / name); !r) return r;
        } else if (fs::is_regular_file(status)) {
            fs::copy_file(entry.path(), target / name, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(error_text(ec));
        }
        // Links, sockets, pipes and devices are not copied: a pipe would never end.
    }
    // A failed increment makes the iterator equal to end, which leaves the loop at once, so its
    // error is seen only here.
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

void migrate_old_config(const fs::path& folder) {
    if (env_var("KELVARAN_CONFIG", true) || env_var("DROVAINE_CONFIG", true)) return;
    struct stat st {};
    // Another failure, such as EACCES, may hide a folder that is there, so it counts as existing.
    if (::stat(folder.c_str(), &st) == 0 || errno != ENOENT) return;  // only a folder that does not exist yet
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return;
    if (copy_whole_folder(parent / "drovaine", folder)) return;
    for (const char* name : {"quorrel", "QuorrelTerminal"})
        if (copy_settings_only(parent / name, folder)) return;
}

}  // namespace kv
