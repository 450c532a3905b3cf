#include "config/record_readers.hpp"

#include <bitset>
#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

#include "config/field_index.hpp"
#include "config/record_fields.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"

namespace kv {

namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
    using Inner = T;
};

// A record's key table for the reading frame: its name in type errors, its
// keys in order and its perfect-hash lookup.
template <const auto& Keys, const auto& Index>
constexpr JsonRecordKeys record_keys(std::string_view expected) {
    return JsonRecordKeys{expected, Keys, [](std::string_view key) { return Index.find(key); }};
}

constexpr JsonRecordKeys kProfileKeys = record_keys<kSessionProfileKeys, kSessionProfileKeyIndex>("struct SessionProfile");
constexpr JsonRecordKeys kSettingsRecordKeys = record_keys<kSettingsKeys, kSettingsKeyIndex>("struct Settings");
constexpr JsonRecordKeys kWindowStateRecordKeys = record_keys<kWindowStateKeys, kWindowStateKeyIndex>("struct WindowState");
constexpr JsonRecordKeys kSyncSettingsRecordKeys =
    record_keys<kSyncSettingsKeys, kSyncSettingsKeyIndex>("struct SyncSettings");
constexpr JsonRecordKeys kCredentialRecordKeys = record_keys<kCredentialKeys, kCredentialKeyIndex>("struct Credential");
constexpr JsonRecordKeys kBarButtonRecordKeys = record_keys<kBarButtonKeys, kBarButtonKeyIndex>("struct BarButton");
constexpr JsonRecordKeys kButtonBarRecordKeys = record_keys<kButtonBarKeys, kButtonBarKeyIndex>("struct ButtonBar");
constexpr JsonRecordKeys kTombstoneRecordKeys = record_keys<kTombstoneKeys, kTombstoneKeyIndex>("struct Tombstone");
constexpr JsonRecordKeys kSyncFileRecordKeys = record_keys<kSyncFileKeys, kSyncFileKeyIndex>("struct SyncFile");

JsonResult<Rgb> to_rgb(JsonResult<JsonColour>&& c) {
    if (!c) return std::unexpected(std::move(c.error()));
    return Rgb{(*c)[0], (*c)[1], (*c)[2]};
}

// ---- one value of a field's type, from text ----

template <class T>
JsonResult<T> read_text_as(JsonReader& r) {
    if constexpr (std::is_same_v<T, std::string>) {
        return read_json_string(r);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_flag(r);
    } else if constexpr (std::is_same_v<T, float>) {
        return read_f32(r);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return read_u8(r);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return read_u16(r);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return read_u32(r);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_u64(r);
    } else if constexpr (std::is_same_v<T, Rgb>) {
        return to_rgb(read_colour(r));
    } else if constexpr (SavedEnum<T>) {
        return read_enum<T>(r);
    } else if constexpr (IsOptional<T>::value) {
        return read_optional(r, read_text_as<typename IsOptional<T>::Inner>);
    } else if constexpr (IsVector<T>::value) {
        return read_list(r, read_text_as<typename IsVector<T>::Inner>);
    } else if constexpr (std::is_same_v<T, SessionProfile>) {
        return read_session_profile(r);
    } else if constexpr (std::is_same_v<T, Credential>) {
        return read_credential(r);
    } else if constexpr (std::is_same_v<T, BarButton>) {
        return read_bar_button(r);
    } else if constexpr (std::is_same_v<T, ButtonBar>) {
        return read_button_bar(r);
    } else if constexpr (std::is_same_v<T, Tombstone>) {
        return read_tombstone(r);
    } else if constexpr (std::is_same_v<T, WindowState>) {
        return read_window_state(r);
    } else if constexpr (std::is_same_v<T, SyncSettings>) {
        return read_sync_settings(r);
    } else if constexpr (std::is_same_v<T, SyncItem>) {
        return read_sync_entry(r);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this field type");
    }
}

// ---- one value of a field's type, from a tree ----

template <class T>
JsonResult<T> read_tree_as(JsonValue&& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return read_string_value(std::move(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_flag_value(std::move(v));
    } else if constexpr (std::is_same_v<T, float>) {
        return read_f32_value(std::move(v));
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return read_u8_value(std::move(v));
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return read_u16_value(std::move(v));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return read_u32_value(std::move(v));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_u64_value(std::move(v));
    } else if constexpr (std::is_same_v<T, Rgb>) {
        return to_rgb(read_colour_value(std::move(v)));
    } else if constexpr (SavedEnum<T>) {
        return read_enum_value<T>(std::move(v));
    } else if constexpr (IsOptional<T>::value) {
        return read_optional_value(std::move(v), read_tree_as<typename IsOptional<T>::Inner>);
    } else if constexpr (IsVector<T>::value) {
        return read_list_value(std::move(v), read_tree_as<typename IsVector<T>::Inner>);
    } else if constexpr (std::is_same_v<T, SessionProfile>) {
        return read_session_profile_value(std::move(v));
    } else if constexpr (std::is_same_v<T, Credential>) {
        return read_credential_value(std::move(v));
    } else if constexpr (std::is_same_v<T, BarButton>) {
        return read_bar_button_value(std::move(v));
    } else if constexpr (std::is_same_v<T, ButtonBar>) {
        return read_button_bar_value(std::move(v));
    } else if constexpr (std::is_same_v<T, Tombstone>) {
        return read_tombstone_value(std::move(v));
    } else if constexpr (std::is_same_v<T, WindowState>) {
        return read_window_state_value(std::move(v));
    } else if constexpr (std::is_same_v<T, SyncSettings>) {
        return read_sync_settings_value(std::move(v));
    } else {
        static_assert(sizeof(T) == 0, "no JSON tree reader for this field type");
    }
}

// ---- whole records: the frame, with the fields that were given ----

// Stores a value read for a field. A float that reads as an infinity (1e39)
// leaves the field at its default, which it still holds: each field is read
// at most once per record, so a value written back from it always reads again.
template <class T, class U>
JsonResult<void> store_field(T& field, JsonResult<U>&& result) {
    if constexpr (std::is_same_v<T, float>) {
        if (result && !std::isfinite(*result)) return {};
    } else if constexpr (std::is_same_v<T, std::optional<float>>) {
        if (result && *result && !std::isfinite(**result)) return {};
    }
    return set_field(field, std::move(result));
}

template <class Record>
using Given = std::bitset<kJsonRecordMaxKeys>;

template <class Record>
JsonResult<void> read_fields(JsonReader& reader, const JsonRecordKeys& keys, Record& record, Given<Record>& given) {
    std::string scratch;
    return read_record(reader, keys, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
        given.set(field);
        return record_fields::with_field(record, field, [&in, &scratch](auto& value, bool as_usize) -> JsonResult<void> {
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (as_usize) return set_field(value, read_usize(in));
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Straight into the field's own buffer; other kinds get the text reader's failure.
                if (in.peek() == '"') {
                    auto text = in.read_string(scratch);
                    if (!text) return std::unexpected(std::move(text.error()));
                    value.assign(*text);
                    return {};
                }
            }
            return store_field(value, read_text_as<T>(in));
        });
    });
}

template <class Record>
JsonResult<void> read_fields(JsonValue&& tree, const JsonRecordKeys& keys, Record& record, Given<Record>& given) {
    return read_record_value(std::move(tree), keys, [&](std::size_t field, JsonValue&& v) -> JsonResult<void> {
        given.set(field);
        return record_fields::with_field(record, field, [&v](auto& value, bool as_usize) -> JsonResult<void> {
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::uint64_t>)
                if (as_usize) return set_field(value, read_usize_value(std::move(v)));
            return store_field(value, read_tree_as<T>(std::move(v)));
        });
    });
}

// A record whose missing keys are the struct's own defaults.
template <class Record, class Input>
JsonResult<Record> read_plain(Input&& input, const JsonRecordKeys& keys) {
    Record record;
    Given<Record> given;
    if (auto r = read_fields(std::forward<Input>(input), keys, record, given); !r)
        return std::unexpected(std::move(r.error()));
    return record;
}

// Missing transfer folders come from the home folder at the time of reading;
// every other field's struct default is the default profile's value.
void fill_profile_defaults(SessionProfile& p, const Given<SessionProfile>& given) {
    using Fields = record_fields::SessionProfile_positions::Fields;
    if (given[Fields::upload_dir] && given[Fields::download_dir]) return;
    SessionProfile defaults = default_session_profile();
    if (!given[Fields::upload_dir]) p.upload_dir = std::move(defaults.upload_dir);
    if (!given[Fields::download_dir]) p.download_dir = std::move(defaults.download_dir);
}

template <class Input>
JsonResult<SessionProfile> read_profile(Input&& input) {
    SessionProfile p;
    Given<SessionProfile> given;
    if (auto r = read_fields(std::forward<Input>(input), kProfileKeys, p, given); !r)
        return std::unexpected(std::move(r.error()));
    fill_profile_defaults(p, given);
    return p;
}

// Missing keys take default_settings(), except `version`, which is 0.
template <class Input>
JsonResult<Settings> read_settings_record(Input&& input) {
    Settings s;
    Given<Settings> given;
    if (auto r = read_fields(std::forward<Input>(input), kSettingsRecordKeys, s, given); !r)
        return std::unexpected(std::move(r.error()));
    using Fields = record_fields::Settings_positions::Fields;
    if (!given[Fields::version]) s.version = 0;
    if (!given[Fields::sessions]) s.sessions = example_sessions();
    if (!given[Fields::default_session]) s.default_session = default_session_profile();
    return s;
}

}  // namespace

JsonResult<SessionProfile> read_session_profile(JsonReader& reader) { return read_profile(reader); }
JsonResult<SessionProfile> read_session_profile_value(JsonValue&& value) { return read_profile(std::move(value)); }

JsonResult<Settings> read_settings(JsonReader& reader) { return read_settings_record(reader); }
JsonResult<Settings> read_settings_value(JsonValue&& value) { return read_settings_record(std::move(value)); }

JsonResult<WindowState> read_window_state(JsonReader& reader) {
    return read_plain<WindowState>(reader, kWindowStateRecordKeys);
}
JsonResult<WindowState> read_window_state_value(JsonValue&& value) {
    return read_plain<WindowState>(std::move(value), kWindowStateRecordKeys);
}
JsonResult<SyncSettings> read_sync_settings(JsonReader& reader) {
    return read_plain<SyncSettings>(reader, kSyncSettingsRecordKeys);
}
JsonResult<SyncSettings> read_sync_settings_value(JsonValue&& value) {
    return read_plain<SyncSettings>(std::move(value), kSyncSettingsRecordKeys);
}
JsonResult<Credential> read_credential(JsonReader& reader) { return read_plain<Credential>(reader, kCredentialRecordKeys); }
JsonResult<Credential> read_credential_value(JsonValue&& value) {
    return read_plain<Credential>(std::move(value), kCredentialRecordKeys);
}
JsonResult<BarButton> read_bar_button(JsonReader& reader) { return read_plain<BarButton>(reader, kBarButtonRecordKeys); }
JsonResult<BarButton> read_bar_button_value(JsonValue&& value) {
    return read_plain<BarButton>(std::move(value), kBarButtonRecordKeys);
}
JsonResult<ButtonBar> read_button_bar(JsonReader& reader) { return read_plain<ButtonBar>(reader, kButtonBarRecordKeys); }
JsonResult<ButtonBar> read_button_bar_value(JsonValue&& value) {
    return read_plain<ButtonBar>(std::move(value), kButtonBarRecordKeys);
}
JsonResult<Tombstone> read_tombstone(JsonReader& reader) { return read_plain<Tombstone>(reader, kTombstoneRecordKeys); }
JsonResult<Tombstone> read_tombstone_value(JsonValue&& value) {
    return read_plain<Tombstone>(std::move(value), kTombstoneRecordKeys);
}
JsonResult<SyncFile> read_sync_file(JsonReader& reader) { return read_plain<SyncFile>(reader, kSyncFileRecordKeys); }

JsonResult<SyncItem> read_sync_entry(JsonReader& reader) {
    if (reader.peek() != '{') return std::unexpected(reader.unexpected("struct Entry"));
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    SyncItem item;
    bool has_uid = false, has_modified = false;
    std::vector<JsonMember> others;
    std::string scratch;
    bool first = true;
    for (;;) {
        auto more = reader.next_member(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto key = reader.read_string(scratch);
        if (!key) return std::unexpected(std::move(key.error()));
        if (const SyncItemField which = sync_item_field_index(*key); which != SyncItemField::Other) {
            const bool is_uid = which == SyncItemField::Uid;
            bool& seen = is_uid ? has_uid : has_modified;
            if (seen) return std::unexpected(reader.error_here(duplicate_field_message(*key)));
            seen = true;
            if (auto r = reader.read_colon(); !r) return std::unexpected(std::move(r.error()));
            auto r = is_uid ? set_field(item.uid, read_json_string(reader)) : set_field(item.modified, read_u64(reader));
            if (!r) return std::unexpected(reader.locate(std::move(r.error())));
            continue;
        }
        std::string name(*key);
        if (auto r = reader.read_colon(); !r) return std::unexpected(std::move(r.error()));
        auto value = read_json_value(reader);
        if (!value) return std::unexpected(reader.locate(std::move(value.error())));
        others.push_back(JsonMember{std::move(name), std::move(*value)});
    }
    // The closing brace is taken; a missing uid is reported just before it.
    if (!has_uid) return std::unexpected(reader.error_at(missing_field_message("uid"), reader.position() - 1));
    reader.leave();
    item.fields = SyncFields(JsonObject::from_members(std::move(others)));
    return item;
}

JsonResult<Settings> settings_from_text(std::string_view text) { return read_whole_text(text, read_settings); }
JsonResult<SyncFile> sync_file_from_text(std::string_view text) { return read_whole_text(text, read_sync_file); }

}  // namespace kv
