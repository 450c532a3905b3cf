// settings.json in the configuration folder: lenient loading that keeps
// whatever can be read (and holds list items it cannot read, to write them
// back unchanged), and atomic saving that never leaves a half-written file.
// Also the main window's geometry, read before the window exists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "config/settings.hpp"
#include "store/file_version.hpp"

namespace kv {

// settings.json is read whole at start: a larger one is not read (as a file
// that cannot be read), and none larger is written. 200,000 saved sessions
// take about 720 MB.
inline constexpr std::uint64_t kSettingsFileLimit = 1ULL << 30;
// unstored_passwords.json holds a few credential names: a larger one is not
// read but moved aside.
inline constexpr std::uint64_t kUnstoredPasswordsFileLimit = 1ULL << 20;

struct LoadedSettings {
    Settings settings;
    std::optional<std::string> message;  // one sentence for the user about what went wrong
};

// config_dir(), the first-run migration into it, then read_settings_file.
LoadedSettings load_settings();

// Reads folder/settings.json as one version of it (see file_version.hpp):
// - missing: the defaults, with uids;
// - unreadable (an error other than "not found", a pipe or a device in its
//   place): the defaults, and saving is refused until a restart can read it;
// - changed while it was read (another program rewrote it in place): read
//   again after a pause, a few times; one that never holds still meanwhile
//   counts as unreadable, so that what was read of it is neither kept nor
//   saved over it;
// - not readable as a whole: a ".bad-" copy is kept beside it (once for the
//   same contents), then what can be read key by key and item by item is
//   kept, unreadable list items are held to be written back, and the message
//   lists what was left out. When no copy can be made, saving is refused, so
//   the only copy of the user's settings is never overwritten.
// Settings::unstored_passwords come from folder/unstored_passwords.json.
// Either file larger than its limit is not read, and the message says so.
// The waits for a file to hold still are taken on `clock`.
LoadedSettings read_settings_file(const std::filesystem::path& folder, WaitClock& clock = real_wait_clock());

// Writes the settings to config_dir()/settings.json.
std::expected<void, std::string> save_settings(const Settings& settings);
// The same in a given folder (created, mode 0700, when missing), with
// unstored_passwords.json beside it while Settings::unstored_passwords has names.
std::expected<void, std::string> save_settings_in(const std::filesystem::path& folder, const Settings& settings);

// The "window" entry of settings.json (after the first-run migration), or
// none when the file or the entry cannot be read. Nothing else is looked at.
std::optional<WindowState> preread_window_state();

// The window state the program starts with: the --window arguments when they
// carry one, else the pre-read of settings.json.
std::optional<WindowState> startup_window_state(std::span<const std::string> args);

}  // namespace kv
