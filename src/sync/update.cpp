/*
 * Finds, fetches, verifies and installs new releases, and turns the outcome into what the Updates
 * window shows. The blocking work (curl, hashing, apt-get) runs in fetch_release, download_update
 * and install_update, which the start_ functions put on detached threads. Each thread hands its
 * result back through a oneshot receiver kept in UpdateModel. update_frame polls those receivers
 * without waiting, so model and settings are changed on the calling side and not by the workers.
 * check_for_updates and apply_update_requests feed user actions into the same model, whose stage
 * decides which requests take effect.
 */
#include "sync/update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "json/record.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

#ifndef KELVARAN_BUILTIN_UPDATE_URL
// A build may define this macro itself; update_feed_address treats an empty value as no address.
#define KELVARAN_BUILTIN_UPDATE_URL ""
#endif
#ifndef KELVARAN_BUILTIN_DOWNLOAD_PAGE
#define KELVARAN_BUILTIN_DOWNLOAD_PAGE ""
#endif

namespace kv {

namespace fs = std::filesystem;

namespace {

// The position in this list is the field number that the switch in release_from_text receives, so
// the two must be changed together: "version" is 0, "sha256" is 5.
constexpr std::string_view kReleaseNames[] = {"version", "released", "page", "notes", "downloads", "sha256"};
constexpr JsonRecordKeys kReleaseKeys{"struct Release", kReleaseNames};

// Longer than the 20 seconds fetch_release gives curl, so curl normally gives up first and its own
// error text reaches the user.
constexpr std::chrono::milliseconds kCheckTimeout{30'000};
// One hour, because the time also covers the wait for the administrator password.
constexpr std::chrono::milliseconds kInstallTimeout{3'600'000};

// Takes off every leading v, so " vV1.2 " becomes "1.2". Without this parse_version_numbers would
// stop at the first part, since "v1" is not all digits.
std::string_view strip_version(std::string_view text) {
    text = trim(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    return text;
}

// Accepts either letter case, which is why download_update lowers both sides before it compares.
// The length test also refuses the empty text that stands for a missing checksum.
bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Runs curl with the arguments; "Could not run curl: ..." when it cannot start.
std::expected<ProcessOutput, std::string> run_curl(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    // Looked up first so that a missing curl gives the system's "not found" wording whatever
    // run_program would report.
    if (!find_program("curl")) return std::unexpected("Could not run curl: " + os_error_text(ENOENT));
    // The callers pass only the options; the program name must come first in the argument list.
    args.insert(args.begin(), "curl");
    RunOptions options;
    options.timeout = timeout;
    auto out = run_program(args, options);
    if (!out) return std::unexpected("Could not run curl: " + out.error());
    return out;
}

// Creates a file of our own for curl to fill: no link, no file left before.
std::expected<void, std::string> create_private_file(const fs::path& path) {
    // A leftover from an earlier try must go, as O_EXCL below fails on an existing name. ENOENT
    // only means there was nothing to remove.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
    // O_CREAT with O_EXCL refuses a name that exists, even as a symbolic link, so a file put there
    // after the unlink is an error and not written through. Mode 0600 keeps it to this user. The
    // descriptor closes on return and curl opens the file again by name.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(last_os_error());
    return {};
}

// Appends the program's own message after one space; blank error output leaves the sentence
// unchanged.
std::string with_error_output(std::string sentence, std::string_view error_output) {
    std::string_view err = trim(error_output);
    if (!err.empty()) {
        sentence += ' ';
        sentence += err;
    }
    return sentence;
}

}  // namespace

// The field numbers come from kReleaseKeys, and the default case is field 5, "sha256". A missing
// key leaves its member empty, so the callers check what they need: fetch_release the version,
// download_update the address and checksum.
JsonResult<Release> release_from_text(std::string_view text) {
    return read_whole_text(text, [](JsonReader& reader) -> JsonResult<Release> {
        Release release;
        auto r = read_record(reader, kReleaseKeys, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
            switch (field) {
                case 0:
                    return set_field(release.version, read_json_string(in));
                case 1:
                    return set_field(release.released, read_json_string(in));
                case 2:
                    return set_field(release.page, read_json_string(in));
                case 3:
                    return set_field(release.notes, read_json_string(in));
                case 4:
                    return set_field(release.downloads, read_string_map(in));
                default:
                    return set_field(release.sha256, read_string_map(in));
            }
        });
        if (!r) return std::unexpected(std::move(r.error()));
        return release;
    });
}

// The name is the key into both Release::downloads and Release::sha256. The empty result for None
// is what makes download_update refuse that kind.
std::string_view install_kind_name(InstallKind kind) {
    switch (kind) {
        case InstallKind::WindowsSetup:
            return "windows-setup";
        case InstallKind::LinuxDeb:
            return "linux-deb";
        case InstallKind::None:
            break;
    }
    return {};
}

// Stops at the first part that is empty, holds a non-digit or does not fit 64 bits, and keeps the
// numbers before it. "1.2.3-beta" gives 1, 2, 3; "1.2rc1" gives only 1, because "2rc1" is one
// part; "beta" gives nothing.
std::vector<std::uint64_t> parse_version_numbers(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(".-+", start);
        const std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
        std::uint64_t value = 0;
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) break;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || ptr != part.data() + part.size()) break;
        numbers.push_back(value);
        if (end == std::string_view::npos) break;
        // At most the text's size, when the separator was the last character; substr then yields
        // an empty part and the loop ends.
        start = end + 1;
    }
    return numbers;
}

// Numbers are compared by value, so 1.10 is newer than 1.9, and 1.2 equals 1.2.0. Word suffixes do
// not count: 1.2.0-beta and 1.2.0 are equal, so neither is newer. A candidate without a number is
// never newer; a current version without one counts as zeros.
bool version_is_newer(std::string_view candidate, std::string_view current) {
    const auto a = parse_version_numbers(strip_version(candidate));
    const auto b = parse_version_numbers(strip_version(current));
    if (a.empty()) return false;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0;
        const std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// The environment wins over the build's address, but a value that is not valid UTF-8 is passed
// over and the built-in one is used.
std::optional<std::string> update_feed_address() {
    if (auto value = env_var("KELVARAN_UPDATE_URL")) {
        if (is_valid_utf8(*value)) return value;
    }
    std::string_view builtin = KELVARAN_BUILTIN_UPDATE_URL;
    if (builtin.empty()) return std::nullopt;
    return std::string(builtin);
}

std::optional<std::string> product_download_page() {
    std::string_view page = KELVARAN_BUILTIN_DOWNLOAD_PAGE;
    if (!page.starts_with("https://")) return std::nullopt;
    return std::string(page);
}

std::string curl_error(int exit_code, std::string_view error_output) {
    std::string_view text = trim(error_output);
    if (!text.empty()) return std::string(text);
    return "curl failed (" + std::to_string(exit_code) + ")";
}

// Reads the file in 64 KiB pieces, so memory use does not grow with the package size. The context
// is freed on every return path by the unique_ptr.
std::expected<std::string, std::string> file_sha256_hex(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_os_error());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::string("SHA-256 is not available"));
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by reading
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
    }
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return std::unexpected(std::string("SHA-256 is not available"));
    return hex_encode(std::span<const std::uint8_t>(digest, length));
}

std::expected<fs::path, std::string> update_download_folder() { return private_cache_folder("updates"); }

// Requires something before ".deb" and a letter or digit at the front, which keeps out names such
// as "-x.deb" and "..deb". With no slash, space or percent sign allowed, the name stays a single
// path component: "app_1.2_amd64.deb" passes.
bool is_plain_package_name(std::string_view name) {
    if (name.size() <= 4 || !name.ends_with(".deb")) return false;
    const char first = name.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9')))
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '+' || c == '~' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<Release, std::string> fetch_release() {
    const auto address = update_feed_address();
    if (!address) return std::unexpected(std::string(kNoUpdateAddressText));
    // With -f an HTTP error status becomes a failing exit code, so an error page is not parsed as
    // a release. -sS hides the progress display but keeps error messages for curl_error.
    auto out = run_curl({"--proto", "=https", "-fsSL", "--max-time", "20", "-A", user_agent(), "--url", *address},
                        kCheckTimeout);
    if (!out) return std::unexpected(std::move(out.error()));
    if (out->exit_code != 0 || out->timed_out) return std::unexpected(curl_error(out->exit_code, out->err));
    auto release = release_from_text(out->out);
    if (!release) return std::unexpected("The version information is not valid: " + release.error().text());
    // version_is_newer would answer false for such a version and the user would read "up to date";
    // an error here makes a manual check show CheckFailed instead.
    if (parse_version_numbers(strip_version(release->version)).empty())
        return std::unexpected(std::string("The version information has no version number"));
    return std::move(*release);
}

// Checks the release's address, checksum and file name before touching the disk, then downloads to
// a ".part" file, hashes it and renames it. Each failure after the part file is created removes
// it. The process timeout is one minute above curl's own limit (960 seconds for the default 900),
// so curl normally ends first and can say why.
std::expected<fs::path, std::string> download_update(const Release& release, InstallKind kind, DownloadLimits limits) {
    const std::string name(install_kind_name(kind));
    if (name.empty()) return std::unexpected(std::string("No package for this kind of installation"));
    auto download = release.downloads.find(name);
    if (download == release.downloads.end()) return std::unexpected("The new version has no " + name + " download");
    const std::string& address = download->second;
    if (!address.starts_with("https://"))
        return std::unexpected(std::string("The download address is not https, so it was not downloaded."));
    // A missing checksum becomes an empty text, which is_hex64 refuses, so no package is
    // downloaded without something to verify it against.
    auto checksum = release.sha256.find(name);
    const std::string expected = checksum == release.sha256.end() ? std::string() : std::string(trim(checksum->second));
    if (!is_hex64(expected))
        return std::unexpected("The new version has no checksum for the " + name +
                               " download, so it was not downloaded.");
    // The https prefix guarantees a slash to find. A path ending in "/pool/app_1.2_amd64.deb"
    // gives "app_1.2_amd64.deb"; one ending in a slash gives an empty name, refused below, as is a
    // query string on a Debian download.
    const std::string file_name = address.substr(address.rfind('/') + 1);
    if (file_name.empty() || file_name.find_first_of(":\\") != std::string::npos ||
        (kind == InstallKind::LinuxDeb && !is_plain_package_name(file_name)))
        return std::unexpected(std::string("Bad download address"));

    auto folder = update_download_folder();
    if (!folder) return std::unexpected(std::move(folder.error()));
    const fs::path final_path = *folder / file_name;
    // In the same folder as the final file, so the rename stays within one file system and the
    // final name appears only once the content is complete and verified.
    const fs::path part = *folder / (file_name + ".part");
    if (auto created = create_private_file(part); !created)
        return std::unexpected("Could not create " + part.string() + ": " + created.error());

    // A server that stops sending is given up after the stall time, not
    // only after the whole download's time.
    auto out = run_curl({"--proto", "=https", "--proto-redir", "=https", "-fsSL", "--max-time",
                         std::to_string(limits.total.count()), "--speed-limit", "1", "--speed-time",
                         std::to_string(limits.stall.count()), "-A", user_agent(), "-o", part.string(), "--url",
                         address},
                        std::chrono::duration_cast<std::chrono::milliseconds>(limits.total) + std::chrono::minutes(1));
    // The error_code overload does not throw when removal fails, so the caller still returns the
    // error that mattered.
    auto remove_part = [&part] {
        std::error_code ec;
        fs::remove(part, ec);
    };
    if (!out) {
        remove_part();
        return std::unexpected(std::move(out.error()));
    }
    if (out->exit_code != 0 || out->timed_out) {
        remove_part();
        return std::unexpected(curl_error(out->exit_code, out->err));
    }
    auto digest = file_sha256_hex(part);
    if (!digest) {
        remove_part();
        return std::unexpected(std::move(digest.error()));
    }
    if (ascii_lower(*digest) != ascii_lower(expected)) {
        remove_part();
        return std::unexpected(std::string("The download is damaged (checksum does not match). Try again later."));
    }
    if (::rename(part.c_str(), final_path.c_str()) != 0) {
        // Read before remove_part, whose own system calls may overwrite errno.
        std::string error = last_os_error();
        remove_part();
        return std::unexpected(std::move(error));
    }
    return final_path;
}

// Blocks until apt-get ends or the hour is over, so it belongs on a worker thread. Only LinuxDeb
// is accepted here; the other kinds get an error.
std::expected<void, std::string> install_update(const fs::path& file, InstallKind kind) {
    if (kind != InstallKind::LinuxDeb)
        return std::unexpected(std::string("This copy was not installed from a package"));
    // Tested again because the path goes to a command run as administrator. The leading slash also
    // makes apt-get take the argument as a local file, not as a package name or an option.
    if (!file.is_absolute() || !is_plain_package_name(file.filename().string()))
        return std::unexpected(std::string("Bad download address"));
    if (!find_program("pkexec")) return std::unexpected("Could not run pkexec: " + os_error_text(ENOENT));
    RunOptions options;
    options.timeout = kInstallTimeout;
    // -y answers apt-get's questions, as nobody can type an answer here.
    auto out = run_program({"pkexec", "apt-get", "install", "-y", "--allow-downgrades", file.string()}, options);
    if (!out) return std::unexpected("Could not run pkexec: " + out.error());
    if (out->exit_code == 0 && !out->timed_out) return {};
    // pkexec itself ends with 126 or 127 when authorization is dismissed or not obtained; other
    // failing codes are reported as apt-get's.
    if (out->exit_code == 126 || out->exit_code == 127)
        return std::unexpected(
            with_error_output("Installing was cancelled (no administrator password given).", out->err));
    return std::unexpected(
        with_error_output("apt-get could not install the package (" + std::to_string(out->exit_code) + ").", out->err));
}

// A missing dpkg, a failed query or no matching owner all give None, and the install request then
// opens the release page instead.
InstallKind installation_kind_of(const fs::path& executable) {
    if (!find_program("dpkg")) return InstallKind::None;
    RunOptions options;
    options.timeout = std::chrono::milliseconds(20'000);
    auto out = run_program({"dpkg", "-S", executable.string()}, options);
    if (!out || out->exit_code != 0) return InstallKind::None;
    // "package[, package]: /path" for each owner of the path.
    const std::string suffix = ": " + executable.string();
    std::string_view rest = out->out;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // dpkg -S treats its argument as a pattern and may list other paths, so the line must end
        // in exactly this path with a package name before it: "app: /usr/bin/app" matches for
        // /usr/bin/app.
        if (line.ends_with(suffix) && line.size() > suffix.size()) return InstallKind::LinuxDeb;
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    return InstallKind::None;
}

InstallKind installation_kind() {
    // Asked once: the answer does not change while the program runs, and
    // asking dpkg takes a moment the GUI thread should not wait twice.
    static const InstallKind kind = [] {
        // An unknown executable path is remembered as None for the rest of the process too.
        auto exe = current_exe_path();
        return exe ? installation_kind_of(*exe) : InstallKind::None;
    }();
    return kind;
}

// Returns at once; the receiver gets the release or an error text later. When the thread cannot
// start, the error is already in the receiver and repaint is not called.
Receiver<ReleaseResult> start_update_check(std::function<void()> repaint) {
    auto [tx, rx] = oneshot<ReleaseResult>();
    // Shared because the body, the failure handler and the branch for a thread that did not start
    // each need to be able to send.
    auto sender = std::make_shared<OneshotSender<ReleaseResult>>(std::move(tx));
    auto body = [sender, repaint] {
        // Sent before repaint, so the frame that repaint wakes finds the result waiting.
        sender->send(fetch_release());
        if (repaint) repaint();
    };
    auto failed = [sender, repaint](const std::string& what) {
        sender->send(std::unexpected("The update check stopped: " + what));
        if (repaint) repaint();
    };
    if (auto thread = spawn_thread("update-check", body, failed))
        thread->detach();
    else
        sender->send(std::unexpected("The update check could not start: " + thread.error()));
    return std::move(rx);
}

// Download and installation run one after the other on the same thread, and a failed download
// skips the installation. The worker owns its copy of the release, so the window's state may
// change meanwhile.
Receiver<InstallResult> start_update_install(Release release, InstallKind kind, std::function<void()> repaint,
                                             DownloadLimits limits) {
    auto [tx, rx] = oneshot<InstallResult>();
    auto sender = std::make_shared<OneshotSender<InstallResult>>(std::move(tx));
    auto body = [sender, repaint, release = std::move(release), kind, limits] {
        InstallResult result;
        auto file = download_update(release, kind, limits);
        if (!file)
            result = std::unexpected(std::move(file.error()));
        else
            result = install_update(*file, kind);
        sender->send(std::move(result));
        if (repaint) repaint();
    };
    auto failed = [sender, repaint](const std::string& what) {
        sender->send(std::unexpected("The update stopped: " + what));
        if (repaint) repaint();
    };
    if (auto thread = spawn_thread("update-install", body, failed))
        thread->detach();
    else
        sender->send(std::unexpected("The update could not start: " + thread.error()));
    return std::move(rx);
}

// ---- the per-frame step ----

UpdateModel new_update_model(std::function<void()> repaint, DownloadLimits limits) {
    // The kind function keeps its default, installation_kind; only the two starters are set here,
    // each with its own copy of repaint.
    UpdateModel model;
    model.start_check = [repaint] { return start_update_check(repaint); };
    model.start_install = [repaint, limits](Release release, InstallKind kind) {
        return start_update_install(std::move(release), kind, repaint, limits);
    };
    return model;
}

// Never waits for a worker: both receivers are polled with try_recv. The caller must act on the
// result, as saving, quitting and the next wake-up are only requested here.
UpdateFrameResult update_frame(UpdateModel& model, Settings& settings, const UpdateFrame& frame) {
    using namespace std::chrono_literals;
    UpdateFrameResult result;

    // 1. The automatic daily check.
    if (settings.update_notifications && !frame.screenshot && !env_var("KELVARAN_NO_UPDATE_CHECK") &&
        update_feed_address()) {
        // No automatic check in the first three seconds. repaint_after asks for a frame at that
        // point, then hourly, so an idle window still notices when a day has passed.
        const bool started = frame.gui_running >= 3s;
        result.repaint_after = started ? std::chrono::seconds(3600) : std::chrono::seconds(3);
        // One check at a time, and none during an install. A clock before 1970 is refused because
        // the cast to unsigned below would turn it into a huge time.
        if (started && !model.check && !model.install && frame.now_seconds >= 0) {
            // With the last check at 1,000,000 and now at 1,086,400 the difference is 86,400 and a
            // check starts. A last check in the future, after the clock was set back, counts as 0
            // and waits.
            const std::int64_t since = frame.now_seconds - static_cast<std::int64_t>(settings.last_update_check);
            if (std::max<std::int64_t>(since, 0) >= 86'400 && model.start_check) {
                // Recorded at the start, not on success, so a failing feed is asked once a day and
                // not on every frame.
                settings.last_update_check = static_cast<std::uint64_t>(frame.now_seconds);
                result.save_settings = true;
                model.check_manual = false;
                model.check = model.start_check();
            }
        }
    }

    // 2. A check's result.
    if (model.check) {
        if (auto got = model.check->try_recv()) {
            // A oneshot gives a single result; clearing the receiver lets the next check start.
            model.check.reset();
            const bool manual = std::exchange(model.check_manual, false);
            if (*got) {
                if (version_is_newer((*got)->version, kVersion)) {
                    // The skipped version silences only automatic checks; asking by hand shows it
                    // again. Automatic checks also stay quiet about failures and about being up to
                    // date.
                    if (manual || (*got)->version != settings.skipped_version)
                        model.state = UpdateState{UpdateStage::Available, std::move(**got), {}};
                } else if (manual) {
                    model.state = UpdateState{UpdateStage::UpToDate, {}, {}};
                }
            } else if (manual) {
                model.state = UpdateState{UpdateStage::CheckFailed, {}, std::move(got->error())};
            }
        } else if (model.check->disconnected()) {
            model.check.reset();
            model.check_manual = false;
        }
    }

    // 3. An install's result.
    if (model.install) {
        if (auto got = model.install->first.try_recv()) {
            // Taken out before the reset, which destroys the pair holding it.
            std::string version = std::move(model.install->second);
            model.install.reset();
            const InstallKind kind = model.kind ? model.kind() : InstallKind::None;
            if (!*got) {
                model.state = UpdateState{UpdateStage::InstallFailed, {}, std::move(got->error())};
            } else if (kind == InstallKind::WindowsSetup) {
                // This kind closes the window and quits at once, while the other path shows
                // Installed and waits for a restart request.
                result.save_settings = true;
                model.state.reset();
                result.quit = true;
            } else {
                model.state = UpdateState{UpdateStage::Installed, {}, std::move(version)};
            }
        }
    }
    return result;
}

// A check already running is adopted, not doubled: setting check_manual makes update_frame show
// its result whatever it is.
void check_for_updates(UpdateModel& model) {
    model.check_manual = true;
    model.state = UpdateState{UpdateStage::Checking, {}, {}};
    if (model.check) return;
    if (!update_feed_address()) {
        // Cleared so that a later automatic check is not reported as if the user had asked for it.
        model.check_manual = false;
        model.state = UpdateState{UpdateStage::CheckFailed, {}, std::string(kNoUpdateAddressText)};
        return;
    }
    if (model.start_check) model.check = model.start_check();
}

// The order matters when several requests arrive together: skip clears the state, so an install in
// the same frame finds nothing Available and does nothing.
UpdateRequestResult apply_update_requests(UpdateModel& model, Settings& settings, const UpdateRequests& requests) {
    UpdateRequestResult result;
    if (requests.notifications) {
        settings.update_notifications = *requests.notifications;
        result.save_settings = true;
    }
    if (requests.skip && model.state && model.state->stage == UpdateStage::Available) {
        settings.skipped_version = model.state->release.version;
        result.save_settings = true;
        model.state.reset();
    }
    if (requests.open_address) result.open_addresses.push_back(*requests.open_address);
    if (requests.install && model.state && model.state->stage == UpdateStage::Available && !model.install) {
        const InstallKind kind = model.kind ? model.kind() : InstallKind::None;
        // A copy, because the state it comes from is reset or replaced below while the release is
        // still needed.
        Release release = model.state->release;
        if (kind == InstallKind::None) {
            result.open_addresses.push_back(release.page);
            model.state.reset();
        } else if (model.start_install) {
            // Copied before the release is moved away; the pair keeps one for the Installed text,
            // and the state shows the other while installing.
            std::string version = release.version;
            model.install.emplace(model.start_install(std::move(release), kind), version);
            model.state = UpdateState{UpdateStage::Installing, {}, std::move(version)};
        }
    }
    if (requests.restart && model.state && model.state->stage == UpdateStage::Installed) {
        result.save_settings = true;
        // Passes the window's state on to the new process; the caller does the restart.
        result.restart_args = window_state_args(settings.window);
        result.quit = true;
        model.state.reset();
    }
    // Ignored while Installing, so the window stays until update_frame has the outcome.
    if (requests.close && model.state && model.state->stage != UpdateStage::Installing) {
        // The check goes on in the background but now counts as automatic, so the window returns
        // only for a newer version that was not skipped.
        if (model.state->stage == UpdateStage::Checking) model.check_manual = false;
        model.state.reset();
    }
    return result;
}

}  // namespace kv
