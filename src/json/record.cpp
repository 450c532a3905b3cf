#include "json/record.hpp"

namespace kv {

std::expected<std::size_t, std::string> variant_index(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::unexpected(unknown_variant_message(name, names));
}

JsonResult<std::size_t> read_variant(JsonReader& reader, std::span<const std::string_view> names) {
    std::string scratch;
    int c = reader.peek();
    if (c == -1) return std::unexpected(reader.error_at("EOF while parsing a value", reader.text().size()));
    if (c != '"' && c != '{') return std::unexpected(reader.error_at_next("expected value"));
    const bool tagged = c == '{';
    if (tagged) {
        if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
        c = reader.peek();
        if (c == -1) return std::unexpected(reader.error_at("EOF while parsing an object", reader.text().size()));
        if (c == '}') return std::unexpected(reader.error_at_next("expected value"));
        if (c != '"') return std::unexpected(reader.error_at_next("key must be a string"));
    }
    auto name = reader.read_string(scratch);
    if (!name) return std::unexpected(std::move(name.error()));
    auto index = variant_index(*name, names);
    if (!index) return std::unexpected(reader.error_here(std::move(index.error())));
    if (!tagged) return *index;

    if (auto r = reader.read_colon(); !r) return std::unexpected(std::move(r.error()));
    c = reader.peek();
    if (c == -1) return std::unexpected(reader.error_at("EOF while parsing a value", reader.text().size()));
    if (c != 'n') return std::unexpected(reader.unexpected("unit"));
    if (auto r = reader.read_literal("null"); !r) return std::unexpected(std::move(r.error()));
    c = reader.peek();
    if (c == -1) return std::unexpected(reader.error_at("EOF while parsing an object", reader.text().size()));
    if (c != '}') return std::unexpected(reader.error_at_next("expected value"));
    reader.step();
    reader.leave();
    return *index;
}

JsonResult<std::size_t> read_variant_value(JsonValue&& value, std::span<const std::string_view> names) {
    if (const std::string* name = value.if_string()) {
        auto index = variant_index(*name, names);
        if (!index) return json_failure(std::move(index.error()));
        return *index;
    }
    if (JsonObject* object = value.if_object()) {
        if (object->size() != 1) return json_failure(invalid_value_message("map", "map with a single key"));
        JsonMember& entry = *object->begin();
        auto index = variant_index(entry.key, names);
        if (!index) return json_failure(std::move(index.error()));
        if (!entry.value.is_null()) return json_failure(invalid_type_message(describe_json_value(entry.value), "unit"));
        return *index;
    }
    return json_failure(invalid_type_message(describe_json_value(value), "string or map"));
}

}  // namespace kv
