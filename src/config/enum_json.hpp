// Reading the saved enumerations (the nine of a session and ThemeChoice).
//
// Two forms are accepted and nothing else: the variant name as a JSON string,
// or a one-entry object whose key is the name and whose value is null. Names are
// compared byte for byte. Writers always write the plain name.
//
// Per enumeration E:
//   read_enum<E>(reader)              from JSON text (both forms)
//   read_enum_value<E>(value)         from a tree: a string, or an object through read_enum_tagged
//   read_enum_tagged<E>(object)       the one-entry object form
//   read_enum_tag<E>(name, value)     a name with the value that came with it (none for a plain string);
//                                     the name is judged first, then the value must be absent or null
//   enum_variant_from_string<E>(name, value)  the name alone judged; the value handed back untouched
// and the same under each enumeration's own names (read_protocol,
// read_protocol_value, read_protocol_tagged, read_protocol_tag,
// protocol_variant_from_string, ..., read_theme_choice, theme_choice_from_value,
// read_theme_choice_tagged, theme_choice_visit_value, theme_choice_variant_from_string).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "config/enums.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace kv {

template <SavedEnum E>
JsonResult<E> read_enum(JsonReader& reader) {
    auto index = read_variant(reader, EnumInfo<E>::names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
}

template <SavedEnum E>
JsonResult<std::pair<E, std::optional<JsonValue>>> enum_variant_from_string(std::string name,
                                                                              std::optional<JsonValue> value) {
    auto index = variant_index(name, EnumInfo<E>::names);
    if (!index) return json_failure(std::move(index.error()));
    return std::pair<E, std::optional<JsonValue>>{static_cast<E>(*index), std::move(value)};
}

template <SavedEnum E>
JsonResult<E> read_enum_tag(std::string name, std::optional<JsonValue> value) {
    auto variant = enum_variant_from_string<E>(std::move(name), std::move(value));
    if (!variant) return std::unexpected(std::move(variant.error()));
    const std::optional<JsonValue>& attached = variant->second;
    if (attached && !attached->is_null())
        return json_failure(invalid_type_message(describe_json_value(*attached), "unit"));
    return variant->first;
}

template <SavedEnum E>
JsonResult<E> read_enum_tagged(JsonObject&& object) {
    if (object.size() != 1) return json_failure(invalid_value_message("map", "map with a single key"));
    JsonMember& entry = *object.begin();
    return read_enum_tag<E>(std::move(entry.key), std::move(entry.value));
}

template <SavedEnum E>
JsonResult<E> read_enum_value(JsonValue&& value) {
    if (value.is_string()) return read_enum_tag<E>(value.take_string(), std::nullopt);
    if (value.is_object()) return read_enum_tagged<E>(value.take_object());
    return json_failure(invalid_type_message(describe_json_value(value), "string or map"));
}

// Exact name lookups with the unknown-variant failure.
JsonResult<Protocol> protocol_variant_from_str(std::string_view name);
JsonResult<Parity> parity_variant_from_str(std::string_view name);
JsonResult<ThemeChoice> theme_choice_from_name(std::string_view name);

#define KV_ENUM_READERS(E, snake)                                                                         \
    inline JsonResult<E> read_##snake(JsonReader& reader) { return read_enum<E>(reader); }               \
    inline JsonResult<E> read_##snake##_value(JsonValue&& value) { return read_enum_value<E>(std::move(value)); } \
    inline JsonResult<E> read_##snake##_tagged(JsonObject&& object) {                                     \
        return read_enum_tagged<E>(std::move(object));                                                    \
    }                                                                                                     \
    inline JsonResult<E> read_##snake##_tag(std::string name, std::optional<JsonValue> value) {           \
        return read_enum_tag<E>(std::move(name), std::move(value));                                       \
    }                                                                                                     \
    inline JsonResult<std::pair<E, std::optional<JsonValue>>> snake##_variant_from_string(                \
        std::string name, std::optional<JsonValue> value) {                                               \
        return enum_variant_from_string<E>(std::move(name), std::move(value));                            \
    }

KV_ENUM_READERS(Protocol, protocol)
KV_ENUM_READERS(SshEngine, ssh_engine)
KV_ENUM_READERS(Parity, parity)
KV_ENUM_READERS(StopBits, stop_bits)
KV_ENUM_READERS(FlowControl, flow_control)
KV_ENUM_READERS(ResizeMode, resize_mode)
KV_ENUM_READERS(CursorShape, cursor_shape)
KV_ENUM_READERS(MousePaste, mouse_paste)
KV_ENUM_READERS(ZmodemExisting, zmodem_existing)
KV_ENUM_READERS(ThemeChoice, theme_choice)
#undef KV_ENUM_READERS

// The theme's tree entry reader and tag reader go by these names.
inline JsonResult<ThemeChoice> theme_choice_from_value(JsonValue&& value) {
    return read_enum_value<ThemeChoice>(std::move(value));
}
inline JsonResult<ThemeChoice> theme_choice_visit_value(std::string name, std::optional<JsonValue> value) {
    return read_enum_tag<ThemeChoice>(std::move(name), std::move(value));
}

}  // namespace kv
