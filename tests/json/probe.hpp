// A small made-up record for the tests: read from text and from a tree by the
// record frame, written back by the writer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace kv::test {

// The initial values are what a field keeps when the input leaves it out: {"name": "a"} gives port
// 22, a null v and no colour.
struct Probe {
    std::string name = "unnamed";
    std::uint64_t next_id = 1;
    std::uint16_t port = 22;
    JsonValue v;
    std::optional<JsonColour> colour;
};

// The order matters: a name's index here is the field number that the switches in both readers act
// on, and also its place when the record is written as a sequence. Change all three together.
inline constexpr std::array<std::string_view, 5> kProbeNames = {"name", "next_id", "port", "v", "colour"};
inline constexpr JsonRecordKeys kProbeKeys{"struct Probe", kProbeNames};

inline JsonResult<Probe> read_probe(JsonReader& reader) {
    Probe p;
    // The frame finds the field and calls back with its index; the callback reads the value
    // straight into p. A failed read ends the record, and p is dropped.
    auto r = read_record(reader, kProbeKeys, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
        switch (field) {
            case 0: return set_field(p.name, read_json_string(in));
            case 1: return set_field(p.next_id, read_u64(in));
            case 2: return set_field(p.port, read_u16(in));
            case 3: return set_field(p.v, read_json_value(in));
            default: return set_field(p.colour, read_optional_colour(in));
        }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return p;
}

inline JsonResult<Probe> read_probe_value(JsonValue&& value) {
    Probe p;
    auto r = read_record_value(std::move(value), kProbeKeys, [&](std::size_t field, JsonValue&& v) -> JsonResult<void> {
        switch (field) {
            case 0: return set_field(p.name, read_string_value(std::move(v)));
            case 1: return set_field(p.next_id, read_u64_value(std::move(v)));
            case 2: return set_field(p.port, read_u16_value(std::move(v)));
            // Any value is accepted here, so it is moved in without a reader and cannot fail.
            case 3: p.v = std::move(v); return {};
            default: return set_field(p.colour, read_optional_value(std::move(v), read_colour_value));
        }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return p;
}

inline JsonResult<Probe> probe_from_text(std::string_view text) { return read_whole_text(text, read_probe); }

// Parsed into a tree first, then read from the tree.
inline JsonResult<Probe> probe_from_tree(std::string_view text) {
    auto tree = parse_json(text);
    // Malformed text fails here with a position; a failure of the record reader below has none.
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read_probe_value(std::move(*tree));
}

// Writes every field, defaults too, in the order of kProbeNames.
inline void write_probe(JsonWriter& w, const Probe& p) {
    w.begin_object();
    w.key("name"), w.write_string(p.name);
    w.key("next_id"), w.write_u64(p.next_id);
    w.key("port"), w.write_u64(p.port);
    w.key("v"), w.write_value(p.v);
    // A missing colour is written as null, which the optional reader turns back into no colour.
    w.key("colour"), p.colour ? w.write_colour(*p.colour) : w.write_null();
    w.end_object();
}

// "ok" or the failure's full text.
template <class T>
std::string outcome(const JsonResult<T>& r) {
    return r ? std::string("ok") : r.error().text();
}

}  // namespace kv::test
