/*
 * Stores, loads and deletes credential passwords through a SecretKeeper, under target names built
 * from a prefix and the credential's name. The functions without a keeper argument fetch the
 * process-wide one from password_keeper and pass it to their namesakes. New passwords go under the
 * current prefix, while loading and deleting also cover the former one. Failures travel as the
 * error of the expected, apart from a missing entry, which is a normal result.
 */
#include "store/password_store.hpp"

#include <mutex>

#include "core/unicode.hpp"

namespace kv {

std::string password_target_name(std::string_view prefix, std::string_view name) {
    std::string target;
    target.reserve(prefix.size() + 1 + name.size());
    target.append(prefix);
    target.push_back('/');
    target.append(name);
    return target;
}

// The two layers differ: an error means the keeper failed, an empty optional that it has no such
// entry. fail_with is tested first, so it also hides entries that exist.
std::expected<std::optional<std::string>, std::string> MemorySecretKeeper::read(std::string_view target) {
    if (fail_with) return std::unexpected(*fail_with);
    auto it = entries.find(target);
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

std::expected<void, std::string> MemorySecretKeeper::write(std::string_view target, std::string_view secret) {
    if (fail_with) return std::unexpected(*fail_with);
    entries.insert_or_assign(std::string(target), std::string(secret));
    return {};
}

std::expected<bool, std::string> MemorySecretKeeper::remove(std::string_view target) {
    if (fail_with) return std::unexpected(*fail_with);
    auto it = entries.find(target);
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
}

namespace {

// Guards keeper_override, which any thread may read or replace.
std::mutex keeper_mutex;
std::shared_ptr<SecretKeeper> keeper_override;

}  // namespace

std::shared_ptr<SecretKeeper> password_keeper() {
    {
        std::lock_guard lock(keeper_mutex);
        // Returns a shared copy, so a caller's keeper stays alive even if set_password_keeper
        // replaces it meanwhile.
        if (keeper_override) return keeper_override;
    }
    // Made on the first call that finds no override, once for the process; the language makes this
    // initialisation thread-safe, so the mutex is already released.
    static const std::shared_ptr<SecretKeeper> secret_service = make_secret_service_keeper();
    return secret_service;
}

void set_password_keeper(std::shared_ptr<SecretKeeper> keeper) {
    std::lock_guard lock(keeper_mutex);
    keeper_override = std::move(keeper);
}

std::expected<void, std::string> store_password(SecretKeeper& keeper, std::string_view name,
                                                std::string_view password) {
    return keeper.write(password_target_name(kPasswordPrefix, name), password);
}

std::expected<std::optional<std::string>, std::string> load_password(SecretKeeper& keeper, std::string_view name) {
    // The current prefix must come first: store_password leaves a former entry untouched, and the
    // newer password has to win over it.
    for (std::string_view prefix : {kPasswordPrefix, kFormerPasswordPrefix}) {
        auto stored = keeper.read(password_target_name(prefix, name));
        // A failed read ends the search, since going on could return an outdated former password
        // as if it were current.
        if (!stored) return std::unexpected(stored.error());
        if (*stored) return std::optional<std::string>{utf8_lossy(**stored)};
    }
    return std::optional<std::string>{};
}

std::expected<void, std::string> delete_password(SecretKeeper& keeper, std::string_view name) {
    // Both entries are tried even when the first fails; the first failure is reported.
    std::expected<void, std::string> result;
    // Removing only the current entry would let load_password find the former one again.
    for (std::string_view prefix : {kPasswordPrefix, kFormerPasswordPrefix}) {
        auto removed = keeper.remove(password_target_name(prefix, name));
        if (!removed && result) result = std::unexpected(removed.error());
    }
    return result;
}

std::expected<void, std::string> store_password(std::string_view name, std::string_view password) {
    // The temporary shared_ptr lives until the call returns, which keeps the keeper valid
    // throughout.
    return store_password(*password_keeper(), name, password);
}

std::expected<std::optional<std::string>, std::string> load_password(std::string_view name) {
    return load_password(*password_keeper(), name);
}

std::expected<void, std::string> delete_password(std::string_view name) {
    return delete_password(*password_keeper(), name);
}

}  // namespace kv
