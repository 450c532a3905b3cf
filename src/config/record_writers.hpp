// The JSON forms of the saved records.
//
// Every record has a value tree (keys come out in ascending byte order) and is
// written straight from its fields as text, every key always present in
// declaration order, an absent optional value as null:
//   - compact text (no white space) into a byte buffer;
//   - pretty text (two spaces a level) at the current depth of a JsonWriter, so
//     nested records and list items continue the indentation around them.
// f32 fields written straight from a record use the shortest text that reads
// back as the same float (14.0, 1e+13); in a tree they are widened to doubles.
// Non-finite floats are written as null.
//
//   std::string text = settings_file_text(settings);   // what settings.json holds
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config/session_profile.hpp"
#include "config/settings.hpp"
#include "config/sync_file.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kv {

// Value trees.
JsonValue session_profile_to_value(const SessionProfile& profile);
JsonValue credential_to_value(const Credential& credential);
JsonValue bar_button_to_value(const BarButton& button);
JsonValue button_bar_to_value(const ButtonBar& bar);
JsonValue sync_settings_to_value(const SyncSettings& sync);
JsonValue tombstone_to_value(const Tombstone& tombstone);
JsonValue settings_to_value(const Settings& settings);
JsonValue window_state_to_value(const WindowState& window);
// A colour as [r, g, b] of unsigned numbers (a script setting a colour option).
JsonValue rgb_to_value(const Rgb& colour);

// One record as a value at the writer's position (compact or pretty by the
// writer's style).
void write_session_profile(JsonWriter& writer, const SessionProfile& profile);
void write_credential(JsonWriter& writer, const Credential& credential);
void write_bar_button(JsonWriter& writer, const BarButton& button);
void write_button_bar(JsonWriter& writer, const ButtonBar& bar);
void write_sync_settings(JsonWriter& writer, const SyncSettings& sync);
void write_tombstone(JsonWriter& writer, const Tombstone& tombstone);
void write_window_state(JsonWriter& writer, const WindowState& window);
void write_settings(JsonWriter& writer, const Settings& settings);

// Compact text appended to out.
void write_session_profile_compact(const SessionProfile& profile, std::string& out);
void write_credential_compact(const Credential& credential, std::string& out);
void write_bar_button_compact(const BarButton& button, std::string& out);
void write_button_bar_compact(const ButtonBar& bar, std::string& out);
void write_sync_settings_compact(const SyncSettings& sync, std::string& out);
void write_tombstone_compact(const Tombstone& tombstone, std::string& out);

// Pretty text at the writer's depth (the writer must be a pretty one).
void write_session_profile_pretty(const SessionProfile& profile, JsonWriter& writer);
void write_credential_pretty(const Credential& credential, JsonWriter& writer);
void write_bar_button_pretty(const BarButton& button, JsonWriter& writer);
void write_button_bar_pretty(const ButtonBar& bar, JsonWriter& writer);
void write_sync_settings_pretty(const SyncSettings& sync, JsonWriter& writer);
void write_tombstone_pretty(const Tombstone& tombstone, JsonWriter& writer);
void write_window_state_pretty(const WindowState& window, JsonWriter& writer);
void write_settings_pretty(const Settings& settings, JsonWriter& writer);

// The text of settings.json: the pretty form in declaration order; while the
// settings hold unread list items, the settings' tree with each held item
// appended to its list, written pretty (keys in byte order at every level).
std::string settings_file_text(const Settings& settings);

// One sync item as an object: "uid", "modified", then its other keys in byte
// order; a key with a pretty array of tombstones, for which the writer must
// have an object open.
void write_sync_item_pretty(const SyncItem& item, JsonWriter& writer);
void write_tombstones_pretty(std::string_view key, std::span<const Tombstone> tombstones, JsonWriter& writer);

// The sync change signature: a compact array of the sessions, the credentials,
// the button bars, the default session, the global button bar and the
// tombstones, directly followed by the compact sync settings.
std::string sync_change_signature(const Settings& settings);

}  // namespace kv
