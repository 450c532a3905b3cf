// Passwords of credentials. They never go into settings.json: each lives in
// the desktop password store (the Secret Service) under a target name made
// of a prefix, a slash and the credential's name. Entries left by the former
// edition of the program under its older prefix are still read and deleted,
// never written.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kPasswordPrefix = "Kelvaran";
inline constexpr std::string_view kFormerPasswordPrefix = "Drovaine Terminal";
// The user attribute of every entry; the credential's own user name stays in
// the settings.
inline constexpr std::string_view kPasswordUser = "kelvaran";

// prefix + "/" + name, the name exactly as stored.
std::string password_target_name(std::string_view prefix, std::string_view name);

// The system's keeper of secrets, one entry per target name. Failures are
// sentences for the user.
class SecretKeeper {
public:
    virtual ~SecretKeeper() = default;
    // The stored bytes, or none when the target has no entry.
    virtual std::expected<std::optional<std::string>, std::string> read(std::string_view target) = 0;
    // Creates or replaces the entry.
    virtual std::expected<void, std::string> write(std::string_view target, std::string_view secret) = 0;
    // True when an entry was removed, false when there was none.
    virtual std::expected<bool, std::string> remove(std::string_view target) = 0;
};

// The Secret Service of the desktop session (GNOME Keyring, KWallet,
// KeePassXC...) through libsecret. There is no fallback to a plain file: when
// no service answers, every operation fails with a sentence that says so.
std::shared_ptr<SecretKeeper> make_secret_service_keeper();

// Entries kept in memory, for tests of the code that stores passwords.
class MemorySecretKeeper final : public SecretKeeper {
public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view target) override;
    std::expected<void, std::string> write(std::string_view target, std::string_view secret) override;
    std::expected<bool, std::string> remove(std::string_view target) override;

    std::map<std::string, std::string, std::less<>> entries;
    std::optional<std::string> fail_with;  // when set, every operation fails with this text
};

// The keeper the program uses: the Secret Service unless a test replaced it.
std::shared_ptr<SecretKeeper> password_keeper();
// Replaces the process-wide keeper; null restores the Secret Service.
void set_password_keeper(std::shared_ptr<SecretKeeper> keeper);

// Writes the password under the current target name.
std::expected<void, std::string> store_password(SecretKeeper& keeper, std::string_view name,
                                                std::string_view password);
// The password under the current target name, else under the former one (which
// is not copied over), else none. Stored bytes that are not UTF-8 come back with
// U+FFFD in place of each invalid sequence.
std::expected<std::optional<std::string>, std::string> load_password(SecretKeeper& keeper, std::string_view name);
// Removes the entries under both target names; a missing entry is no failure.
std::expected<void, std::string> delete_password(SecretKeeper& keeper, std::string_view name);

// The same on the process-wide keeper.
std::expected<void, std::string> store_password(std::string_view name, std::string_view password);
std::expected<std::optional<std::string>, std::string> load_password(std::string_view name);
std::expected<void, std::string> delete_password(std::string_view name);

}  // namespace kv
