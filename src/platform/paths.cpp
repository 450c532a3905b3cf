#include "platform/paths.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/text.hpp"

namespace kv {

std::optional<std::string> env_var(const char* name, bool empty_is_unset) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    if (empty_is_unset && *v == '\0') return std::nullopt;
    return std::string(v);
}

std::expected<std::filesystem::path, std::string> current_exe_path() {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n < 0) return std::unexpected(last_os_error());
    return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

std::filesystem::path config_dir() {
    if (auto v = env_var("KELVARAN_CONFIG", true)) return std::filesystem::path(*v);
    if (auto v = env_var("DROVAINE_CONFIG", true)) return std::filesystem::path(*v);
    if (auto v = env_var("XDG_CONFIG_HOME", true)) return std::filesystem::path(*v) / "kelvaran";
    return home_dir() / ".config" / "kelvaran";
}

std::expected<void, int> create_private_directories(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected(errno);
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    return {};
}

std::expected<std::filesystem::path, std::string> runtime_dir() {
    if (auto v = env_var("XDG_RUNTIME_DIR", true)) return std::filesystem::path(*v);
    static std::mutex mutex;
    static std::filesystem::path made;
    std::lock_guard lock(mutex);
    if (!made.empty()) return made;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvaran-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::unexpected("Could not create a private folder: " + last_os_error());
    made = tmpl;  // mkdtemp creates it with mode 0700
    return made;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (access(p.c_str(), X_OK) == 0) return std::filesystem::path(p);
        return std::nullopt;
    }
    std::string path = env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // An empty entry stands for the current folder.
        std::filesystem::path dir = end > start ? std::filesystem::path(path.substr(start, end - start))
                                                : std::filesystem::path(".");
        std::filesystem::path candidate = dir / std::string(name);
        std::error_code ec;
        if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::filesystem::path home_dir() {
    if (const char* h = std::getenv("HOME")) return std::filesystem::path(h);
    if (const char* u = std::getenv("USERPROFILE")) return std::filesystem::path(u);
    return {};
}

std::filesystem::path expand_home(std::string_view text) {
    if (text == "~" || text.starts_with("~/")) {
        std::filesystem::path home = home_dir();
        if (!home.empty()) {
            std::string_view rest = text.size() > 2 ? text.substr(2) : std::string_view{};
            // Joining an empty rest gives the folder with a trailing separator.
            return home / std::filesystem::path(rest);
        }
    }
    return std::filesystem::path(std::string(text));
}

std::filesystem::path expand_home_trimmed(std::string_view text) { return expand_home(trim(text)); }

std::expected<std::filesystem::path, std::string> private_cache_folder(std::string_view name) {
    namespace fs = std::filesystem;
    fs::path cache;
    if (auto xdg = env_var("XDG_CACHE_HOME", true); xdg && fs::path(*xdg).is_absolute())
        cache = *xdg;
    else
        cache = home_dir() / ".cache";
    const fs::path kelvaran = cache / "kelvaran";
    const fs::path folder = kelvaran / name;
    // Without a home folder the path would name a folder below the current one.
    if (!cache.is_absolute())
        return std::unexpected("Could not create " + folder.string() + ": there is no home folder");
    std::error_code ec;
    fs::create_directories(cache, ec);
    for (const fs::path& dir : {kelvaran, folder}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected("Could not create " + folder.string() + ": " + last_os_error());
    }
    // Both levels must be real folders of this user, not links to elsewhere.
    for (const fs::path& dir : {kelvaran, folder}) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0)
            return std::unexpected("Could not create " + folder.string() + ": " + last_os_error());
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return std::unexpected("Could not create " + folder.string() + ": " + dir.string() +
                                   " is not a folder of this user");
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return std::unexpected("Could not create " + folder.string() + ": " + last_os_error());
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected("Could not create " + folder.string() + ": " + last_os_error());
    return folder;
}

}  // namespace kv
