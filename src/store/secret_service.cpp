// The password store on the desktop's Secret Service, through libsecret.
#include <dlfcn.h>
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

// libsecret is loaded the first time a password is read, stored or deleted:
// most starts need no password, and with it come GLib, GIO, libgcrypt and
// some ten more libraries, whose loading and whose symbols (searched first
// by every library loaded after them, the OpenGL driver's among them) would
// slow every start. The calls are looked up in libsecret and the libraries
// it brings.
struct SecretCalls {
    decltype(&secret_password_lookupv_binary_sync) lookup = nullptr;
    decltype(&secret_password_storev_binary_sync) store = nullptr;
    decltype(&secret_password_clearv_sync) clear = nullptr;
    decltype(&secret_value_new) value_new = nullptr;
    decltype(&secret_value_get) value_get = nullptr;
    decltype(&secret_value_unref) value_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;
    decltype(&g_hash_table_new) table_new = nullptr;
    decltype(&g_hash_table_insert) table_insert = nullptr;
    decltype(&g_hash_table_unref) table_unref = nullptr;
    decltype(&g_str_hash) str_hash = nullptr;
    decltype(&g_str_equal) str_equal = nullptr;
    decltype(&g_io_error_quark) io_error = nullptr;
    decltype(&g_dbus_error_quark) dbus_error = nullptr;
    std::string failure;  // why libsecret could not be used; empty when it can
};

template <typename F>
void bind(void* library, const char* name, F& call, std::string& failure) {
    call = reinterpret_cast<F>(dlsym(library, name));
    if (!call && failure.empty()) failure = std::string("libsecret has no ") + name + ".";
}

SecretCalls load_secret_calls() {
    SecretCalls c;
    void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        c.failure = std::string("libsecret could not be loaded: ") + (why ? why : "unknown error") + ".";
        return c;
    }
    std::string& f = c.failure;
    bind(library, "secret_password_lookupv_binary_sync", c.lookup, f);
    bind(library, "secret_password_storev_binary_sync", c.store, f);
    bind(library, "secret_password_clearv_sync", c.clear, f);
    bind(library, "secret_value_new", c.value_new, f);
    bind(library, "secret_value_get", c.value_get, f);
    bind(library, "secret_value_unref", c.value_unref, f);
    bind(library, "g_error_free", c.error_free, f);
    bind(library, "g_hash_table_new", c.table_new, f);
    bind(library, "g_hash_table_insert", c.table_insert, f);
    bind(library, "g_hash_table_unref", c.table_unref, f);
    bind(library, "g_str_hash", c.str_hash, f);
    bind(library, "g_str_equal", c.str_equal, f);
    bind(library, "g_io_error_quark", c.io_error, f);
    bind(library, "g_dbus_error_quark", c.dbus_error, f);
    // Left loaded: GLib cannot be unloaded once it has run.
    return c;
}

// Loaded once, by the first caller; the calls are set or `failure` says why not.
const SecretCalls& secret_calls() {
    static const SecretCalls calls = load_secret_calls();
    return calls;
}

struct ErrorFree {
    void operator()(GError* e) const { secret_calls().error_free(e); }
};
struct TableFree {
    void operator()(GHashTable* t) const { secret_calls().table_unref(t); }
};
struct ValueFree {
    void operator()(SecretValue* v) const { secret_calls().value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// True when the failure means that no Secret Service can be reached at all.
bool service_missing(const GError* e) {
    const SecretCalls& gl = secret_calls();
    if (e->domain == gl.io_error()) return true;  // no session bus to connect to
    if (e->domain != gl.dbus_error()) return false;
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
    const SecretCalls& gl = secret_calls();
    std::unique_ptr<GHashTable, TableFree> table(gl.table_new(gl.str_hash, gl.str_equal));
    // The table does not own its texts; target and the constant outlive it.
    gl.table_insert(table.get(), const_cast<char*>("target"), const_cast<char*>(target.c_str()));
    static const std::string user(kPasswordUser);
    gl.table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

class SecretServiceKeeper final : public SecretKeeper {
public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
        auto name = bus_text(target);
        if (!name) return std::optional<std::string>{};
        const SecretCalls& gl = secret_calls();
        if (!gl.failure.empty())
            return std::unexpected("The desktop password store could not read the password: " + gl.failure);
        auto attrs = attributes(*name);
        GError* raw = nullptr;
        std::unique_ptr<SecretValue, ValueFree> value(gl.lookup(&kSchema, attrs.get(), nullptr, &raw));
        ErrorPtr error(raw);
        if (error) return std::unexpected(failure_text(error.get(), "The desktop password store could not read the password: "));
        if (!value) return std::optional<std::string>{};
        gsize length = 0;
        const gchar* bytes = gl.value_get(value.get(), &length);
        return std::optional<std::string>{std::string(bytes ? bytes : "", bytes ? length : 0)};
    }

    std::expected<void, std::string> write(std::string_view target, std::string_view secret) override {
        auto name = bus_text(target);
        if (!name) return std::unexpected("The desktop password store refused the password: the name holds a NUL character.");
        const SecretCalls& gl = secret_calls();
        if (!gl.failure.empty()) return std::unexpected("The desktop password store refused the password: " + gl.failure);
        auto attrs = attributes(*name);
        std::unique_ptr<SecretValue, ValueFree> value(
            gl.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        GError* raw = nullptr;
        gboolean ok = gl.store(&kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, name->c_str(), value.get(), nullptr, &raw);
        ErrorPtr error(raw);
        if (!ok || error)
            return std::unexpected(failure_text(error.get(), "The desktop password store refused the password: "));
        return {};
    }

    std::expected<bool, std::string> remove(std::string_view target) override {
        auto name = bus_text(target);
        if (!name) return false;
        const SecretCalls& gl = secret_calls();
        if (!gl.failure.empty())
            return std::unexpected("The desktop password store could not delete the password: " + gl.failure);
        auto attrs = attributes(*name);
        GError* raw = nullptr;
        gboolean removed = gl.clear(&kSchema, attrs.get(), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) return std::unexpected(failure_text(error.get(), "The desktop password store could not delete the password: "));
        return removed != FALSE;
    }
};

}  // namespace

std::shared_ptr<SecretKeeper> make_secret_service_keeper() { return std::make_shared<SecretServiceKeeper>(); }

}  // namespace kv
