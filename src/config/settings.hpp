// The whole saved state (`Settings`) and the small records it holds, with
// their defaults, lookups and the window-state command-line arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/session_profile.hpp"
#include "config/themes.hpp"
#include "json/value.hpp"

namespace kv {

// Each record has one field table: X(key, C++ type, constant default) in saved
// order. The structs, the key lookups, the readers and the writers are made
// from these tables.

#define KV_CREDENTIAL_FIELDS(X)   \
    X(name, std::string, {})      \
    X(username, std::string, {})  \
    X(uid, std::string, {})       \
    X(modified, std::uint64_t, 0)

#define KV_BAR_BUTTON_FIELDS(X) \
    X(label, std::string, {})   \
    X(action, std::string, {})  \
    X(value, std::string, {})

#define KV_BUTTON_BAR_FIELDS(X)                   \
    X(id, std::string, {})                        \
    X(name, std::string, {})                      \
    X(buttons, std::vector<::kv::BarButton>, {})  \
    X(uid, std::string, {})                       \
    X(modified, std::uint64_t, 0)

#define KV_SYNC_SETTINGS_FIELDS(X) \
    X(enabled, bool, false)        \
    X(folder, std::string, {})

#define KV_TOMBSTONE_FIELDS(X) \
    X(uid, std::string, {})    \
    X(kind, std::string, {})   \
    X(deleted, std::uint64_t, 0)

#define KV_WINDOW_STATE_FIELDS(X)          \
    X(width, float, 0.0F)                  \
    X(height, float, 0.0F)                 \
    X(x, std::optional<float>, std::nullopt) \
    X(y, std::optional<float>, std::nullopt) \
    X(maximized, bool, false)              \
    X(minimized, bool, false)              \
    X(fullscreen, bool, false)

// `sessions` and `default_session` hold constant defaults here; the real
// defaults (two example sessions, home folders) come from default_settings().
#define KV_SETTINGS_FIELDS(X)                                        \
    X(version, std::uint32_t, 2)                                     \
    X(sessions, std::vector<::kv::SessionProfile>, {})               \
    X(next_id, std::uint64_t, 3)                                     \
    X(show_manager, bool, true)                                      \
    X(show_toolbar, bool, true)                                      \
    X(show_tabs, bool, true)                                         \
    X(show_status, bool, true)                                       \
    X(show_command, bool, false)                                     \
    X(quick_at_startup, bool, false)                                 \
    X(use_wizard, bool, true)                                        \
    X(confirm_multiline_paste, bool, true)                           \
    X(last_profile, std::optional<std::uint64_t>, std::nullopt)      \
    X(default_session, ::kv::SessionProfile, {})                     \
    X(credentials, std::vector<::kv::Credential>, {})                \
    X(button_bars, std::vector<::kv::ButtonBar>, {})                 \
    X(global_button_bar, std::string, {})                            \
    X(dark_theme, bool, false)                                       \
    X(theme, std::optional<::kv::ThemeChoice>, std::nullopt)         \
    X(update_notifications, bool, true)                              \
    X(last_update_check, std::uint64_t, 0)                           \
    X(skipped_version, std::string, {})                              \
    X(last_script, std::string, {})                                  \
    X(last_script_args, std::string, {})                             \
    X(last_script_dir, std::string, {})                              \
    X(window, ::kv::WindowState, {})                                 \
    X(sync, ::kv::SyncSettings, {})                                  \
    X(tombstones, std::vector<::kv::Tombstone>, {})

#define KV_DECLARE_RECORD_FIELD(key, type, def) type key = def;
#define KV_COUNT_RECORD_FIELD(key, type, def) +1
#define KV_RECORD_FIELD_KEY(key, type, def) #key,

// A named user name for RLogin, RDP and FTP sessions; its password lives in
// the password store under `name`, never here.
struct Credential {
    KV_CREDENTIAL_FIELDS(KV_DECLARE_RECORD_FIELD)
    bool operator==(const Credential&) const = default;
};

// One button of a button bar: `action` is a key-action name.
struct BarButton {
    KV_BAR_BUTTON_FIELDS(KV_DECLARE_RECORD_FIELD)
    bool operator==(const BarButton&) const = default;
};

// A named row of buttons. Sessions and `global_button_bar` name it by `id`.
struct ButtonBar {
    KV_BUTTON_BAR_FIELDS(KV_DECLARE_RECORD_FIELD)
    bool operator==(const ButtonBar&) const = default;
};

struct SyncSettings {
    KV_SYNC_SETTINGS_FIELDS(KV_DECLARE_RECORD_FIELD)
    bool operator==(const SyncSettings&) const = default;
};

// A deleted synchronised item: `kind` is "session", "credential" or "button_bar".
struct Tombstone {
    KV_TOMBSTONE_FIELDS(KV_DECLARE_RECORD_FIELD)
    bool operator==(const Tombstone&) const = default;
};

// The main window's geometry; sizes are 0 and positions none until saved.
struct WindowState {
    KV_WINDOW_STATE_FIELDS(KV_DECLARE_RECORD_FIELD)
    bool operator==(const WindowState&) const = default;
};

// A list item of settings.json that could not be read at load, kept to be
// written back into its list ("sessions", "credentials", "button_bars" or
// "tombstones") on every save.
struct UnreadItem {
    std::string list_key;
    JsonValue value;  // the item as it was parsed from the file
    bool operator==(const UnreadItem&) const = default;
};

struct Settings {
    KV_SETTINGS_FIELDS(KV_DECLARE_RECORD_FIELD)

    // Never saved: items that failed to read at load, and why the file could
    // not be read at start (while set, saving is refused).
    std::vector<UnreadItem> unread_items;
    std::optional<std::string> load_error;
    // Credentials whose password the program quit before the password store
    // took: kept beside settings.json (never in it) until the next start
    // has said so.
    std::vector<std::string> unstored_passwords;

    bool operator==(const Settings&) const = default;
};

#define KV_RECORD_KEYS(NAME, FIELDS)                                                      \
    inline constexpr std::size_t k##NAME##FieldCount = 0 FIELDS(KV_COUNT_RECORD_FIELD);  \
    inline constexpr std::array<std::string_view, k##NAME##FieldCount> k##NAME##Keys = { \
        FIELDS(KV_RECORD_FIELD_KEY)};

KV_RECORD_KEYS(Credential, KV_CREDENTIAL_FIELDS)
KV_RECORD_KEYS(BarButton, KV_BAR_BUTTON_FIELDS)
KV_RECORD_KEYS(ButtonBar, KV_BUTTON_BAR_FIELDS)
KV_RECORD_KEYS(SyncSettings, KV_SYNC_SETTINGS_FIELDS)
KV_RECORD_KEYS(Tombstone, KV_TOMBSTONE_FIELDS)
KV_RECORD_KEYS(WindowState, KV_WINDOW_STATE_FIELDS)
KV_RECORD_KEYS(Settings, KV_SETTINGS_FIELDS)
#undef KV_RECORD_KEYS

static_assert(kSettingsFieldCount == 27);

// The host name of the second example session.
inline constexpr std::string_view kExampleRouterHost = "router.lan";

// The two example sessions of the defaults.
std::vector<SessionProfile> example_sessions();

// The defaults: sessions 1 ("Local Shell") and 2 (an SSH2 router on the
// local network), next_id 3, default_session from default_session_profile().
Settings default_settings();

// Restores the global options (view and start-up flags, update
// notifications, the default session) and empties `global_button_bar`;
// sessions, credentials, bars, theme, window, sync and the rest stay.
void reset_settings(Settings& settings);

// The number for a new saved session; advances `next_id`. Never below
// `next_id` and never a number in use.
std::uint64_t next_session_id(Settings& settings);

const SessionProfile* session_by_id(const Settings& settings, std::uint64_t id);
SessionProfile* session_by_id(Settings& settings, std::uint64_t id);
// The first credential whose name equals the text byte for byte.
const Credential* credential_by_name(const Settings& settings, std::string_view name);

// The theme in force: `theme`, else Dark or Light by `dark_theme`.
ThemeChoice theme_in_force(const Settings& settings);
// A row of the View > Theme menu was clicked: sets `theme` and `dark_theme`
// (the theme's dark flag). The caller saves the settings and closes the menu.
void choose_theme(Settings& settings, ThemeChoice theme);

// "--window" "x,y,w,h" (rounded, "-" for an unset position), then
// "--maximized", "--minimized", "--fullscreen" as set.
std::vector<std::string> window_state_args(const WindowState& window);
// The window state carried by a program's arguments, or none.
std::optional<WindowState> parse_window_arg(std::span<const std::string> args);

}  // namespace kv
