/*
 * Hands a secret to a child tool through its environment and, when the tool starts this program
 * again, answers from those variables. The parent calls prepare_askpass and askpass_environment,
 * then wipe_environment and release_askpass once the tool has ended. The answering side runs from
 * run_askpass_mode through askpass_answer to askpass_may_answer. The sides share only the
 * environment and the marks folder, where one empty file stands for one answer, so the count holds
 * across separate processes.
 */
#include "ssh/askpass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace {

// The whole text must be a number after one optional plus: "+3" gives 3, while "3x", an empty text
// and the too large "4294967296" give 1.
std::uint32_t allowed_answers() {
    auto text = env_var("KELVARAN_ASKPASS_TIMES");
    if (!text || !is_valid_utf8(*text)) return 1;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return 1;
    return n;
}

// The folder holding the marks must be a real folder of this user that no
// one else can write to, so no other account can take or plant marks.
bool private_folder(const std::filesystem::path& folder) {
    // lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR. Mode 0700
    // passes; 0750 leaves 050 under the mask and fails.
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::expected<std::filesystem::path, std::string> prepare_askpass() {
    std::filesystem::path parent;
    if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(*runtime, ec)) parent = *runtime;
    }
    if (parent.empty()) {
        std::error_code ec;
        parent = std::filesystem::temp_directory_path(ec);
        if (ec) parent = "/tmp";
    }
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::filesystem::path folder =
        parent / ("kelvaran-askpass-" + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos));
    if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected("Cannot prepare key generation: " + last_os_error());
    ::chmod(folder.c_str(), 0700);  // whatever the umask left
    return folder;
}

void release_askpass(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

bool try_take_mark(const std::string& prefix, std::uint32_t n) {
    std::string name = prefix + "." + std::to_string(n);
    // O_EXCL makes the creation atomic: of two processes trying one number, one gets the mark.
    // askpass_may_answer reads the errno that a failed open leaves.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool askpass_may_answer() {
    auto mark = env_var("KELVARAN_ASKPASS_MARK");
    if (!mark) return true;
    const std::uint32_t n = allowed_answers();
    if (n == 0) return false;
    if (!private_folder(std::filesystem::path(*mark).parent_path())) return false;
    // With n = 2, the first answer creates mark 1, the second finds it and creates mark 2, and the
    // third finds both and is refused.
    for (std::uint32_t i = 1; i <= n; ++i) {
        if (try_take_mark(*mark, i)) return true;
        // Only a taken mark lets the next one be tried; any other failure
        // would repeat for every number.
        if (errno != EEXIST) return false;
        // At this value ++i would wrap to 0 and the loop would never end.
        if (i == UINT32_MAX) break;
    }
    return false;
}

AskpassAnswer askpass_answer() {
    if (!askpass_may_answer()) return {1, {}};
    auto secret = env_var("KELVARAN_KEY_PASSPHRASE");
    // A missing secret ends with code 0 and no output, unlike a refused answer, which ends with
    // code 1.
    if (!secret || !is_valid_utf8(*secret)) return {0, {}};
    return {0, *secret + "\n"};
}

bool askpass_mode_requested() { return env_var("KELVARAN_ASKPASS").has_value(); }

int run_askpass_mode() {
    AskpassAnswer answer = askpass_answer();
    if (!answer.output.empty()) {
        std::fwrite(answer.output.data(), 1, answer.output.size(), stdout);
        std::fflush(stdout);
    }
    return answer.exit_code;
}

std::vector<EnvChange> askpass_environment(const std::filesystem::path& program, const std::string& secret,
                                           const std::optional<std::filesystem::path>& mark_folder, unsigned times) {
    std::vector<EnvChange> env;
    // Both branches give seven entries, so the list never grows. Growing would move the strings,
    // and a short secret held inside its string object could leave its bytes in the old storage.
    env.reserve(7);
    env.push_back({"SSH_ASKPASS", program.string()});
    env.push_back({"KELVARAN_ASKPASS", "1"});
    env.push_back({"SSH_ASKPASS_REQUIRE", "force"});
    // Made in place, so no other copy of the secret is left behind.
    env.emplace_back().name = "KELVARAN_KEY_PASSPHRASE";
    env.back().value.emplace(secret);
    env.push_back({"DISPLAY", std::nullopt});
    if (mark_folder) {
        env.push_back({"KELVARAN_ASKPASS_MARK", (*mark_folder / "answered").string()});
        env.push_back({"KELVARAN_ASKPASS_TIMES", std::to_string(times)});
    } else {
        env.push_back({"KELVARAN_ASKPASS_MARK", std::nullopt});
        env.push_back({"KELVARAN_ASKPASS_TIMES", std::nullopt});
    }
    return env;
}

void wipe_environment(std::vector<EnvChange>& env) {
    for (EnvChange& change : env) wipe(change.value);
    env.clear();
}

}  // namespace kv
