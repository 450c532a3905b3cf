// The update check, download and install: the release feed fetched by curl
// over HTTPS, version comparison, a download verified by SHA-256 into a
// private cache folder, and installation of a Debian package through pkexec
// and apt-get; the two worker threads and the per-frame update step of the
// application core.
//
// How the core uses them (GUI thread, under the lock):
//   - every frame:            update_frame(model, settings, frame) and act on its result (save, repaint, quit);
//   - "Check for Updates…":   check_for_updates(model);
//   - the Updates window:     apply_update_requests(model, settings, requests) and act on its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "core/channel.hpp"
#include "json/error.hpp"
#include "json/fields.hpp"

namespace kv {

// The feed record; every key optional.
struct Release {
    std::string version;
    std::string released;
    std::string page;
    std::string notes;
    JsonStringMap downloads;  // installation kind name -> https address
    JsonStringMap sha256;     // installation kind name -> 64 hexadecimal digits
    bool operator==(const Release&) const = default;
};

JsonResult<Release> release_from_text(std::string_view text);

enum class InstallKind : std::uint8_t { WindowsSetup, LinuxDeb, None };

// "windows-setup", "linux-deb", or empty for None.
std::string_view install_kind_name(InstallKind kind);

// Leading unsigned numbers of a version split at ".", "-" and "+".
std::vector<std::uint64_t> parse_version_numbers(std::string_view text);
// Number by number (a missing one counts as 0); leading "v"/"V" and white space ignored.
bool version_is_newer(std::string_view candidate, std::string_view current);

// The feed address: KELVARAN_UPDATE_URL when set (even empty), else the
// built-in address of this build; none when both are missing.
std::optional<std::string> update_feed_address();
inline constexpr std::string_view kNoUpdateAddressText = "This build has no update address; set KELVARAN_UPDATE_URL.";

// The product's download page of this build (an https address), or none
// when the build names no page.
std::optional<std::string> product_download_page();

// The error output of a finished curl, trimmed, or "curl failed ({status})".
std::string curl_error(int exit_code, std::string_view error_output);

// SHA-256 of the file's content as 64 lower-case hexadecimal digits.
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

// $XDG_CACHE_HOME/kelvaran/updates, else ~/.cache/kelvaran/updates; created
// with mode 0700 and refused unless it is a folder of this user.
std::expected<std::filesystem::path, std::string> update_download_folder();

// A plain Debian package file name (letters, digits and . _ + ~ -, ending in .deb).
bool is_plain_package_name(std::string_view name);

// How long a download may take in all, and how long it may stall (less
// than one byte a second) before curl gives it up.
struct DownloadLimits {
    std::chrono::seconds total{900};
    std::chrono::seconds stall{60};
};

std::expected<Release, std::string> fetch_release();
std::expected<std::filesystem::path, std::string> download_update(const Release& release, InstallKind kind,
                                                                  DownloadLimits limits = {});
std::expected<void, std::string> install_update(const std::filesystem::path& file, InstallKind kind);

// LinuxDeb when dpkg names a package that owns the running executable (asked
// once per process), else None.
InstallKind installation_kind();
InstallKind installation_kind_of(const std::filesystem::path& executable);

using ReleaseResult = std::expected<Release, std::string>;
using InstallResult = std::expected<void, std::string>;

// The worker threads "update-check" and "update-install": each sends one
// result and then calls repaint.
Receiver<ReleaseResult> start_update_check(std::function<void()> repaint);
Receiver<InstallResult> start_update_install(Release release, InstallKind kind, std::function<void()> repaint,
                                             DownloadLimits limits = {});

// ---- what the Updates window shows and the per-frame step ----

enum class UpdateStage : std::uint8_t {
    Checking,
    Available,
    UpToDate,
    CheckFailed,
    Installing,
    Installed,
    InstallFailed
};

struct UpdateState {
    UpdateStage stage = UpdateStage::Checking;
    Release release;   // Available
    std::string text;  // CheckFailed, InstallFailed: the error; Installing, Installed: the version
};

// The update part of the application object.
struct UpdateModel {
    std::optional<UpdateState> state;  // the window is open exactly while this is set
    std::optional<Receiver<ReleaseResult>> check;
    bool check_manual = false;
    std::optional<std::pair<Receiver<InstallResult>, std::string>> install;
    // How workers are started; tests replace them.
    std::function<Receiver<ReleaseResult>()> start_check;
    std::function<Receiver<InstallResult>(Release, InstallKind)> start_install;
    std::function<InstallKind()> kind = [] { return installation_kind(); };
};

// A model whose workers wake the GUI through repaint.
UpdateModel new_update_model(std::function<void()> repaint, DownloadLimits limits = {});

struct UpdateFrame {
    std::chrono::duration<double> gui_running{};  // since the GUI started
    bool screenshot = false;                      // --screenshot runs never check
    std::int64_t now_seconds = 0;                 // wall clock, seconds since 1970
};

struct UpdateFrameResult {
    bool save_settings = false;
    std::optional<std::chrono::seconds> repaint_after;
    bool quit = false;
};

// The automatic daily check, then the results of a finished check or install.
UpdateFrameResult update_frame(UpdateModel& model, Settings& settings, const UpdateFrame& frame);

// The manual check: Checking, and a check started unless one runs (which
// then counts as manual). A build without a feed address shows CheckFailed.
void check_for_updates(UpdateModel& model);

// What the Updates window asked for in one frame, applied in this order.
struct UpdateRequests {
    std::optional<bool> notifications;  // the "Tell me when..." box changed to this
    bool skip = false;
    std::optional<std::string> open_address;
    bool install = false;
    bool restart = false;
    bool close = false;
};

struct UpdateRequestResult {
    bool save_settings = false;
    std::vector<std::string> open_addresses;  // for open_web_address, in order
    bool quit = false;
    std::optional<std::vector<std::string>> restart_args;  // start the executable again with these
};

UpdateRequestResult apply_update_requests(UpdateModel& model, Settings& settings, const UpdateRequests& requests);

}  // namespace kv
