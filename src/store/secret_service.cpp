// The password store on the desktop's Secret Service, through libsecret.
#include <libsecret/secret.h>

#include <memory>

#include "core/unicode.hpp"
#include "store/password_store.hpp"

namespace kv {

namespace {

// Entries are found by their two attributes alone, so entries written with the
// same attributes by other tools (secret-tool) are the same entries.
const SecretSchema kSchema = {
    "org.kelvaran.Password",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct TableFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueFree {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// True when the failure means that no Secret Service can be reached at all.
bool service_missing(const GError* e) {
    if (e->domain == G_IO_ERROR) return true;  // no session bus to connect to
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            return true;
        default:
            return false;
    }
}

std::string failure_text(const GError* e, std::string_view what) {
    std::string detail = e && e->message ? e->message : "unknown error";
    if (e && service_missing(e))
        return "No desktop password store answered (" + detail +
               "). Kelvaran keeps passwords only in a Secret Service such as GNOME Keyring or KWallet.";
    return std::string(what) + detail;
}

// D-Bus texts must be UTF-8 without NUL; a name that is not cannot have an entry.
std::optional<std::string> bus_text(std::string_view target) {
    if (target.find('\0') != std::string_view::npos) return std::nullopt;
    return utf8_lossy(target);
}

std::unique_ptr<GHashTable, TableFree> attributes(const std::string& target) {
    std::unique_ptr<GHashTable, TableFree> table(g_hash_table_new(g_str_hash, g_str_equal));
    // The table does not own its texts; target and the constant outlive it.
    g_hash_table_insert(table.get(), const_cast<char*>("target"), const_cast<char*>(target.c_str()));
    static const std::string user(kPasswordUser);
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

class SecretServiceKeeper final : public SecretKeeper {
public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
        auto name = bus_text(target);
        if (!name) return std::optional<std::string>{};
        auto attrs = attributes(*name);
        GError* raw = nullptr;
        std::unique_ptr<SecretValue, ValueFree> value(
            secret_password_lookupv_binary_sync(&kSchema, attrs.get(), nullptr, &raw));
        ErrorPtr error(raw);
        if (error) return std::unexpected(failure_text(error.get(), "The desktop password store could not read the password: "));
        if (!value) return std::optional<std::string>{};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::optional<std::string>{std::string(bytes ? bytes : "", bytes ? length : 0)};
    }

    std::expected<void, std::string> write(std::string_view target, std::string_view secret) override {
        auto name = bus_text(target);
        if (!name) return std::unexpected("The desktop password store refused the password: the name holds a NUL character.");
        auto attrs = attributes(*name);
        std::unique_ptr<SecretValue, ValueFree> value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        GError* raw = nullptr;
        gboolean ok = secret_password_storev_binary_sync(&kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                         name->c_str(), value.get(), nullptr, &raw);
        ErrorPtr error(raw);
        if (!ok || error)
            return std::unexpected(failure_text(error.get(), "The desktop password store refused the password: "));
        return {};
    }

    std::expected<bool, std::string> remove(std::string_view target) override {
        auto name = bus_text(target);
        if (!name) return false;
        auto attrs = attributes(*name);
        GError* raw = nullptr;
        gboolean removed = secret_password_clearv_sync(&kSchema, attrs.get(), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) return std::unexpected(failure_text(error.get(), "The desktop password store could not delete the password: "));
        return removed != FALSE;
    }
};

}  // namespace

std::shared_ptr<SecretKeeper> make_secret_service_keeper() { return std::make_shared<SecretServiceKeeper>(); }

}  // namespace kv
