// The frame shared by every record reader: a record is a JSON object of its keys
// or a JSON array of its values in key order.
//
// read_record (from text) and read_record_value (from a tree) take the record's
// key table and call back once per key present, with the key's field number
// (its position in the table, from 0). The record starts with every field at its
// value when missing; the callback reads the value with the key's kind.
//   - A key outside the table is passed over: from text its value is validated
//     and skipped (any depth, no nesting budget); from a tree it is dropped.
//   - From text a key of the table given twice fails with "duplicate field `k`"
//     just after the second key's closing quote, before its value is looked at.
//   - Array form: item i belongs to field i; a shorter array leaves the rest at
//     their values when missing; a longer one fails with "trailing characters"
//     at the first extra item (text) or "invalid length N, expected fewer
//     elements in array" (tree). A comma before "]" fails with "trailing comma".
//   - Anything but an object or array fails with "invalid type: {found},
//     expected {keys.expected}".
//   - A callback failure without a position gets the reader's position.
//
// Worked example, a made-up record of three keys:
//
//   struct Door { std::string name; std::uint16_t port = 22; std::optional<float> scale; };
//   constexpr std::string_view kDoorNames[] = {"name", "port", "scale"};
//   constexpr JsonRecordKeys kDoorKeys{"struct Door", kDoorNames};
//
//   JsonResult<Door> read_door(JsonReader& reader) {           // from text
//       Door door;
//       auto r = read_record(reader, kDoorKeys, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
//           switch (field) {
//               case 0: return set_field(door.name, read_json_string(in));
//               case 1: return set_field(door.port, read_u16(in));
//               default: return set_field(door.scale, read_optional_f32(in));
//           }
//       });
//       if (!r) return std::unexpected(std::move(r.error()));
//       return door;
//   }
//   JsonResult<Door> door_from_text(std::string_view text) { return read_whole_text(text, read_door); }
//
//   JsonResult<Door> read_door_value(JsonValue&& value) {      // from a tree
//       Door door;
//       auto r = read_record_value(std::move(value), kDoorKeys, [&](std::size_t field, JsonValue&& v) -> JsonResult<void> {
//           switch (field) {
//               case 0: return set_field(door.name, read_string_value(std::move(v)));
//               case 1: return set_field(door.port, read_u16_value(std::move(v)));
//               default: return set_field(door.scale, read_optional_value(std::move(v), read_f32_value));
//           }
//       });
//       if (!r) return std::unexpected(std::move(r.error()));
//       return door;
//   }
//
//   void write_door(JsonWriter& w, const Door& d) {              // compact or pretty (writer.hpp)
//       w.begin_object();
//       w.key("name"), w.write_string(d.name);
//       w.key("port"), w.write_u64(d.port);
//       w.key("scale"), d.scale ? w.write_f32(*d.scale) : w.write_null();
//       w.end_object();
//   }
//   JsonValue door_to_value(const Door& d) {                     // keys come out sorted
//       JsonObject o;
//       o.insert_or_assign("name", JsonValue(d.name));
//       o.insert_or_assign("port", JsonValue::from_u64(d.port));
//       o.insert_or_assign("scale", d.scale ? JsonValue::from_f32(*d.scale) : JsonValue());
//       return o;
//   }
//
// A record whose other keys are kept whole and whose "uid" is required walks
// the members itself with the reader's sequence grammar:
//
//   JsonResult<Item> read_item(JsonReader& reader) {
//       if (reader.peek() != '{') return std::unexpected(reader.unexpected("struct Item"));
//       if (auto r = reader.enter(); !r) return std::unexpected(r.error());
//       Item item;
//       bool first = true, has_uid = false;
//       std::string scratch;
//       for (;;) {
//           auto more = reader.next_member(first);
//           if (!more) return std::unexpected(more.error());
//           if (!*more) break;
//           auto key = reader.read_string(scratch);
//           if (!key) return std::unexpected(key.error());
//           std::string name(*key);                           // before the view goes stale
//           if (name == "uid" && has_uid) return std::unexpected(reader.error_here(duplicate_field_message(name)));
//           if (auto r = reader.read_colon(); !r) return std::unexpected(r.error());
//           if (name == "uid") { has_uid = true; if (auto r = set_field(item.uid, read_json_string(reader)); !r) return std::unexpected(r.error()); }
//           else { auto v = read_json_value(reader); if (!v) return std::unexpected(v.error()); item.fields.insert_or_assign(std::move(name), std::move(*v)); }
//       }
//       reader.leave();
//       if (!has_uid) return std::unexpected(reader.error_at_closing(missing_field_message("uid")));
//       return item;
//   }
//
// Lists of records: read_list(reader, read_door), read_list_value(value, read_door_value).
// Enumerations: read_variant / read_variant_value give the index of the name.
#pragma once

#include <bitset>
#include <cassert>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/fields.hpp"
#include "json/reader.hpp"

namespace kv {

struct JsonRecordKeys {
    // The record's name in "invalid type" messages, e.g. "struct Credential".
    std::string_view expected;
    // The key names in declaration order; a key's position is its field number.
    std::span<const std::string_view> names;
    // A faster lookup from key to field number (names.size() for other keys);
    // without one the names are compared in turn.
    std::size_t (*lookup)(std::string_view key) = nullptr;

    std::size_t size() const { return names.size(); }
    std::size_t find(std::string_view key) const {
        if (lookup != nullptr) return lookup(key);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == key) return i;
        return names.size();
    }
};

// The most keys a record may have.
inline constexpr std::size_t kJsonRecordMaxKeys = 256;

// Stores a reader's value into a field, or passes its failure on.
template <class T, class U>
JsonResult<void> set_field(T& field, JsonResult<U>&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    field = std::move(*result);
    return {};
}

// ReadField: JsonResult<void>(std::size_t field, JsonReader& reader), reading
// exactly one value.
template <class ReadField>
JsonResult<void> read_record(JsonReader& reader, const JsonRecordKeys& keys, ReadField&& read_field) {
    const int c = reader.peek();
    if (c != '[' && c != '{') return std::unexpected(reader.unexpected(keys.expected));
    if (auto r = reader.enter(); !r) return r;
    bool first = true;
    if (c == '[') {
        for (std::size_t field = 0; field < keys.size(); ++field) {
            auto more = reader.next_item(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
                reader.leave();
                return {};
            }
            if (auto r = read_field(field, reader); !r) return std::unexpected(reader.locate(std::move(r.error())));
        }
        if (first) {  // a record without keys: nothing may stand in its array
            auto more = reader.next_item(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (*more) return std::unexpected(reader.error_at_next("trailing characters"));
        } else if (auto r = reader.end_fixed_array(); !r) {
            return r;
        }
        reader.leave();
        return {};
    }
    assert(keys.size() <= kJsonRecordMaxKeys);
    std::bitset<kJsonRecordMaxKeys> seen;
    std::string scratch;
    // Files this program wrote hold the keys in declaration order: the key
    // after the last one read is tried first.
    std::size_t next = 0;
    for (;;) {
        auto more = reader.next_member(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        std::size_t field = next;
        std::string_view key;
        if (next < keys.size() && reader.take_string(keys.names[next])) {
            key = keys.names[next];
        } else {
            auto read = reader.read_string(scratch);
            if (!read) return std::unexpected(std::move(read.error()));
            key = *read;
            field = keys.find(key);
        }
        const bool known = field < keys.size();
        if (known) {
            if (seen[field]) return std::unexpected(reader.error_here(duplicate_field_message(key)));
            seen[field] = true;
            next = field + 1;
        }
        if (auto r = reader.read_colon(); !r) return r;
        if (!known) {
            if (auto r = reader.skip_value(); !r) return r;
        } else if (auto r = read_field(field, reader); !r) {
            return std::unexpected(reader.locate(std::move(r.error())));
        }
    }
    reader.leave();
    return {};
}

// ReadField: JsonResult<void>(std::size_t field, JsonValue&& value).
template <class ReadField>
JsonResult<void> read_record_value(JsonValue&& value, const JsonRecordKeys& keys, ReadField&& read_field) {
    if (JsonArray* items = value.if_array()) {
        const std::size_t n = std::min(items->size(), keys.size());
        for (std::size_t field = 0; field < n; ++field)
            if (auto r = read_field(field, std::move((*items)[field])); !r) return r;
        if (items->size() > keys.size())
            return json_failure(invalid_length_message(items->size(), "fewer elements in array"));
        return {};
    }
    if (JsonObject* object = value.if_object()) {
        for (JsonMember& member : *object) {
            const std::size_t field = keys.find(member.key);
            if (field >= keys.size()) continue;
            if (auto r = read_field(field, std::move(member.value)); !r) return r;
        }
        return {};
    }
    return json_failure(invalid_type_message(describe_json_value(value), keys.expected));
}

// A JSON array of elements, each read by read_element (a reader from text giving
// a JsonResult). A failing element fails the whole list.
template <class ReadElement>
auto read_list(JsonReader& reader, ReadElement&& read_element)
    -> JsonResult<std::vector<typename std::invoke_result_t<ReadElement, JsonReader&>::value_type>> {
    using Element = typename std::invoke_result_t<ReadElement, JsonReader&>::value_type;
    if (reader.peek() != '[') return std::unexpected(reader.unexpected("a sequence"));
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    std::vector<Element> list;
    bool first = true;
    for (;;) {
        auto more = reader.next_item(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto element = read_element(reader);
        if (!element) return std::unexpected(reader.locate(std::move(element.error())));
        list.push_back(std::move(*element));
    }
    reader.leave();
    return list;
}

// The same from a tree: read_element takes JsonValue&&.
template <class ReadElement>
auto read_list_value(JsonValue&& value, ReadElement&& read_element)
    -> JsonResult<std::vector<typename std::invoke_result_t<ReadElement, JsonValue&&>::value_type>> {
    using Element = typename std::invoke_result_t<ReadElement, JsonValue&&>::value_type;
    JsonArray* items = value.if_array();
    if (items == nullptr) return json_failure(invalid_type_message(describe_json_value(value), "a sequence"));
    std::vector<Element> list;
    list.reserve(items->size());
    for (JsonValue& item : *items) {
        auto element = read_element(std::move(item));
        if (!element) return std::unexpected(std::move(element.error()));
        list.push_back(std::move(*element));
    }
    return list;
}

// An enumeration given as its variant's name, or as a one-entry object whose key
// is the name and whose value is null. Gives the name's index in `names`.
// Failures: "unknown variant `x`, expected ..." for another name (judged before
// the value); "invalid type: {value}, expected unit" for a value other than null.
// From text anything else fails with "expected value" (an empty object or a
// second entry included); from a tree an object without exactly one entry fails
// with "invalid value: map, expected map with a single key" and other kinds with
// "invalid type: {found}, expected string or map".
JsonResult<std::size_t> read_variant(JsonReader& reader, std::span<const std::string_view> names);
JsonResult<std::size_t> read_variant_value(JsonValue&& value, std::span<const std::string_view> names);
// The index of the name, compared byte for byte, or the unknown-variant failure.
std::expected<std::size_t, std::string> variant_index(std::string_view name, std::span<const std::string_view> names);

}  // namespace kv
