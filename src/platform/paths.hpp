// Where the program and its files live.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>

namespace kv {

// The running executable (/proc/self/exe), or the system's error text.
std::expected<std::filesystem::path, std::string> current_exe_path();

// The configuration folder: KELVARAN_CONFIG, else DROVAINE_CONFIG (an empty
// value counts as unset), else $XDG_CONFIG_HOME/kelvaran, else
// ~/.config/kelvaran. Computed afresh on every call.
std::filesystem::path config_dir();

// mkdir -p with mode 0700 for the folders it creates (those there already
// keep theirs); the error is the errno of the step that failed, ENOTDIR when
// the path names something else than a folder.
std::expected<void, int> create_private_directories(const std::filesystem::path& folder);

// A private folder (mode 0700) for runtime files: $XDG_RUNTIME_DIR when set,
// else a new folder made by mkdtemp in the temporary folder.
std::expected<std::filesystem::path, std::string> runtime_dir();

// A folder of the program's own cache: $XDG_CACHE_HOME/kelvaran/NAME (an
// absolute XDG_CACHE_HOME), else ~/.cache/kelvaran/NAME. Made when missing,
// mode 0700; refused unless both levels are real folders of this user, and
// when neither names an absolute folder.
std::expected<std::filesystem::path, std::string> private_cache_folder(std::string_view name);

// The value of an environment variable; none when unset. With
// empty_is_unset, an empty value also gives none.
std::optional<std::string> env_var(const char* name, bool empty_is_unset = false);

// The full path of a program found on PATH (names with a "/" are checked as
// they are); none when it is not there or not executable.
std::optional<std::filesystem::path> find_program(std::string_view name);

// HOME when set (even empty), else USERPROFILE, else the empty path.
std::filesystem::path home_dir();
// "~" or "~/rest" becomes the home folder joined with the rest; everything else
// (and everything when the home folder is unset or empty) is returned unchanged.
std::filesystem::path expand_home(std::string_view text);
std::filesystem::path expand_home_trimmed(std::string_view text);

}  // namespace kv
