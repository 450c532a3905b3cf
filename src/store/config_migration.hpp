// First-run copy of an older installation's configuration folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kv {

// When no configuration variable is set and `folder` does not exist yet, the
// first of its siblings "drovaine", "quorrel" and "QuorrelTerminal" that holds
// a settings.json is copied into it: the whole drovaine folder (links and
// special files left out), only settings.json of the two others. Every failure
// is silent; a failed candidate lets the next one be tried.
void migrate_old_config(const std::filesystem::path& folder);

// Copies the regular files and folders of source into target (created with
// its parents), overwriting files; links and special files are skipped. The
// first failure is returned as the system's error text; what was copied stays.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

}  // namespace kv
