#include "config/record_writers.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include "config/enums.hpp"
#include "config/record_fields.hpp"

namespace kv {

namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class Record>
void write_record(JsonWriter& w, const Record& record);

template <class T>
void write_field(JsonWriter& w, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.write_string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.write_bool(v);
    } else if constexpr (std::is_same_v<T, float>) {
        w.write_f32(v);
    } else if constexpr (std::is_unsigned_v<T>) {
        w.write_u64(v);
    } else if constexpr (std::is_same_v<T, Rgb>) {
        w.write_colour({v.r, v.g, v.b});
    } else if constexpr (SavedEnum<T>) {
        w.write_string(variant_name(v));
    } else if constexpr (IsOptional<T>::value) {
        if (v)
            write_field(w, *v);
        else
            w.write_null();
    } else if constexpr (IsVector<T>::value) {
        w.begin_array();
        for (const auto& item : v) write_field(w, item);
        w.end_array();
    } else {
        write_record(w, v);
    }
}

template <class Record>
void write_record(JsonWriter& w, const Record& record) {
    w.begin_object();
    record_fields::for_each_field(record, [&w](std::string_view key, const auto& field) {
        w.key(key);
        write_field(w, field);
    });
    w.end_object();
}

void write_item(JsonWriter& w, const SyncItem& item) {
    w.begin_object();
    w.key("uid");
    w.write_string(item.uid);
    w.key("modified");
    w.write_u64(item.modified);
    for (const JsonMember& member : item.fields.object()) {
        w.key(member.key);
        w.write_value(member.value);
    }
    w.end_object();
}

template <class Record>
JsonValue record_to_value(const Record& record);

template <class T>
JsonValue field_to_value(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return JsonValue(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return JsonValue(v);
    } else if constexpr (std::is_same_v<T, float>) {
        return JsonValue::from_f32(v);
    } else if constexpr (std::is_unsigned_v<T>) {
        return JsonValue::from_u64(v);
    } else if constexpr (std::is_same_v<T, Rgb>) {
        return rgb_to_value(v);
    } else if constexpr (SavedEnum<T>) {
        return JsonValue(variant_name(v));
    } else if constexpr (IsOptional<T>::value) {
        return v ? field_to_value(*v) : JsonValue();
    } else if constexpr (IsVector<T>::value) {
        JsonArray items;
        items.reserve(v.size());
        for (const auto& item : v) items.push_back(field_to_value(item));
        return items;
    } else {
        return record_to_value(v);
    }
}

// A record's keys are fixed by its field table: their byte order is worked
// out once per record type, and objects are built in it, so that building one
// (every session of a large file at each sync snapshot) sorts nothing.
// Each key with its field position, in byte order of the keys.
using KeyOrder = std::vector<std::pair<std::string_view, std::size_t>>;

template <class Record>
const KeyOrder& key_order() {
    static const KeyOrder order = [] {
        KeyOrder keys;
        const Record blank{};
        record_fields::for_each_field(blank, [&keys](std::string_view key, const auto&) {
            keys.emplace_back(key, keys.size());
        });
        std::sort(keys.begin(), keys.end());
        return keys;
    }();
    return order;
}

template <class Record>
JsonValue record_to_value(const Record& record) {
    const KeyOrder& order = key_order<Record>();
    std::vector<JsonMember> members;
    members.reserve(order.size());
    for (const auto& [key, position] : order)
        record_fields::with_field(record, position, [&](const auto& field, bool) {
            members.push_back(JsonMember{std::string(key), field_to_value(field)});
        });
    return JsonObject::from_members(std::move(members));
}

template <class Record>
void write_compact(const Record& record, std::string& out) {
    JsonWriter w(out, JsonStyle::Compact);
    write_record(w, record);
}

}  // namespace

JsonValue rgb_to_value(const Rgb& colour) { return colour_to_value({colour.r, colour.g, colour.b}); }

JsonValue session_profile_to_value(const SessionProfile& profile) { return record_to_value(profile); }
JsonValue credential_to_value(const Credential& credential) { return record_to_value(credential); }
JsonValue bar_button_to_value(const BarButton& button) { return record_to_value(button); }
JsonValue button_bar_to_value(const ButtonBar& bar) { return record_to_value(bar); }
JsonValue sync_settings_to_value(const SyncSettings& sync) { return record_to_value(sync); }
JsonValue tombstone_to_value(const Tombstone& tombstone) { return record_to_value(tombstone); }
JsonValue settings_to_value(const Settings& settings) { return record_to_value(settings); }
JsonValue window_state_to_value(const WindowState& window) { return record_to_value(window); }

void write_session_profile(JsonWriter& writer, const SessionProfile& profile) { write_record(writer, profile); }
void write_credential(JsonWriter& writer, const Credential& credential) { write_record(writer, credential); }
void write_bar_button(JsonWriter& writer, const BarButton& button) { write_record(writer, button); }
void write_button_bar(JsonWriter& writer, const ButtonBar& bar) { write_record(writer, bar); }
void write_sync_settings(JsonWriter& writer, const SyncSettings& sync) { write_record(writer, sync); }
void write_tombstone(JsonWriter& writer, const Tombstone& tombstone) { write_record(writer, tombstone); }
void write_window_state(JsonWriter& writer, const WindowState& window) { write_record(writer, window); }
void write_settings(JsonWriter& writer, const Settings& settings) { write_record(writer, settings); }

void write_session_profile_compact(const SessionProfile& profile, std::string& out) { write_compact(profile, out); }
void write_credential_compact(const Credential& credential, std::string& out) { write_compact(credential, out); }
void write_bar_button_compact(const BarButton& button, std::string& out) { write_compact(button, out); }
void write_button_bar_compact(const ButtonBar& bar, std::string& out) { write_compact(bar, out); }
void write_sync_settings_compact(const SyncSettings& sync, std::string& out) { write_compact(sync, out); }
void write_tombstone_compact(const Tombstone& tombstone, std::string& out) { write_compact(tombstone, out); }

void write_session_profile_pretty(const SessionProfile& profile, JsonWriter& writer) { write_record(writer, profile); }
void write_credential_pretty(const Credential& credential, JsonWriter& writer) { write_record(writer, credential); }
void write_bar_button_pretty(const BarButton& button, JsonWriter& writer) { write_record(writer, button); }
void write_button_bar_pretty(const ButtonBar& bar, JsonWriter& writer) { write_record(writer, bar); }
void write_sync_settings_pretty(const SyncSettings& sync, JsonWriter& writer) { write_record(writer, sync); }
void write_tombstone_pretty(const Tombstone& tombstone, JsonWriter& writer) { write_record(writer, tombstone); }
void write_window_state_pretty(const WindowState& window, JsonWriter& writer) { write_record(writer, window); }
void write_settings_pretty(const Settings& settings, JsonWriter& writer) { write_record(writer, settings); }

std::string settings_file_text(const Settings& settings) {
    std::string out;
    out.reserve(128);
    if (settings.unread_items.empty()) {
        JsonWriter w(out, JsonStyle::Pretty);
        write_record(w, settings);
        return out;
    }
    JsonValue tree = settings_to_value(settings);
    JsonObject& top = tree.as_object();
    for (const UnreadItem& item : settings.unread_items) {
        JsonValue* list = top.find(item.list_key);
        if (list != nullptr && list->is_array()) list->as_array().push_back(item.value);
    }
    JsonWriter w(out, JsonStyle::Pretty);
    w.write_value(tree);
    return out;
}

void write_sync_item_pretty(const SyncItem& item, JsonWriter& writer) { write_item(writer, item); }

void write_tombstones_pretty(std::string_view key, std::span<const Tombstone> tombstones, JsonWriter& writer) {
    writer.key(key);
    writer.begin_array();
    for (const Tombstone& t : tombstones) write_record(writer, t);
    writer.end_array();
}

std::string sync_change_signature(const Settings& settings) {
    std::string out;
    JsonWriter w(out, JsonStyle::Compact);
    w.begin_array();
    write_field(w, settings.sessions);
    write_field(w, settings.credentials);
    write_field(w, settings.button_bars);
    write_record(w, settings.default_session);
    w.write_string(settings.global_button_bar);
    write_field(w, settings.tombstones);
    w.end_array();
    write_compact(settings.sync, out);
    return out;
}

}  // namespace kv
