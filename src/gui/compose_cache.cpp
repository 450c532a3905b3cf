/*
 * Picks a cache folder for libX11's compiled Compose table and puts its path in this process's
 * environment, unless the user has already made that choice.
 */
#include "gui/compose_cache.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace kv {

std::optional<std::filesystem::path> compose_cache_to_name(bool root) {
    if (root || std::getenv("XCOMPOSECACHE") != nullptr) return std::nullopt;
    const std::filesystem::path home = home_dir();
    std::error_code ec;
    // With the error code, a home folder that cannot be read counts as having none, instead of
    // throwing.
    if (!home.empty() && std::filesystem::is_directory(home / ".compose-cache", ec)) return std::nullopt;
    auto folder = private_cache_folder("compose");
    if (!folder) return std::nullopt;
    return *folder;
}

void use_compose_cache() {
    if (auto folder = compose_cache_to_name(::geteuid() == 0))
        set_own_environment_variable("XCOMPOSECACHE", folder->string());
}

}  // namespace kv
