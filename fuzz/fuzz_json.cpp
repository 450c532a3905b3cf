// Fuzzes the JSON reader: the value-tree parser, the record frame with its
// skipper of unknown values, the single-value readers and the writers. A text
// that parses must write out and read back to the same tree in both styles,
// and the check that builds no tree must fail exactly where the parser does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace {

using namespace kv;

void check(bool condition) {
    if (!condition) std::abort();
}

template <class T>
void check_position(const JsonResult<T>& r, std::string_view text) {
    if (!r) check(r.error().line >= 1 && r.error().column <= text.size());
}

struct Sample {
    std::string name;
    std::uint16_t port = 0;
    float size = 0;
    JsonColour colour{};
    JsonValue rest;
    std::vector<Sample> children;
};

constexpr std::string_view kNames[] = {"name", "port", "size", "colour", "rest", "children"};
constexpr JsonRecordKeys kKeys{"struct Sample", kNames};

JsonResult<Sample> read_sample(JsonReader& reader) {
    Sample s;
    auto r = read_record(reader, kKeys, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
        switch (field) {
            case 0: return set_field(s.name, read_json_string(in));
            case 1: return set_field(s.port, read_u16(in));
            case 2: return set_field(s.size, read_f32(in));
            case 3: return set_field(s.colour, read_colour(in));
            case 4: return set_field(s.rest, read_json_value(in));
            default: return set_field(s.children, read_list(in, read_sample));
        }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return s;
}

JsonResult<Sample> read_sample_value(JsonValue&& value) {
    Sample s;
    auto r = read_record_value(std::move(value), kKeys, [&](std::size_t field, JsonValue&& v) -> JsonResult<void> {
        switch (field) {
            case 0: return set_field(s.name, read_string_value(std::move(v)));
            case 1: return set_field(s.port, read_u16_value(std::move(v)));
            case 2: return set_field(s.size, read_f32_value(std::move(v)));
            case 3: return set_field(s.colour, read_colour_value(std::move(v)));
            case 4: s.rest = std::move(v); return {};
            default: return set_field(s.children, read_list_value(std::move(v), read_sample_value));
        }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto tree = parse_json(text);
    check_position(tree, text);
    // The check that builds nothing fails exactly where the tree does.
    auto checked = read_whole_text(text, [](JsonReader& r) { return r.check_value(); });
    check(checked.has_value() == tree.has_value());
    if (!checked) check(checked.error().text() == tree.error().text());
    if (tree) {
        const std::string compact = to_json_compact(*tree);
        const std::string pretty = to_json_pretty(*tree);
        auto from_compact = parse_json(compact);
        auto from_pretty = parse_json(pretty);
        check(from_compact && from_pretty);
        check(*from_compact == *tree && *from_pretty == *tree);
        check(to_json_compact(*from_pretty) == compact);
        (void)read_sample_value(std::move(*tree));
    }

    auto sample = read_whole_text(text, read_sample);
    check_position(sample, text);
    if (sample) {
        std::string out;
        JsonWriter w(out, JsonStyle::Pretty);
        w.begin_object();
        w.key("name"), w.write_string(sample->name);
        w.key("port"), w.write_u64(sample->port);
        w.key("colour"), w.write_colour(sample->colour);
        w.key("rest"), w.write_value(sample->rest);
        w.end_object();
        auto back = read_whole_text(out, read_sample);
        check(back && back->name == sample->name && back->port == sample->port && back->colour == sample->colour &&
              back->rest == sample->rest);
    }

    constexpr std::string_view kVariants[] = {"Block", "Underline", "Bar"};
    check_position(read_whole_text(text, [&](JsonReader& r) { return read_variant(r, kVariants); }), text);
    check_position(read_whole_text(text, read_string_map), text);
    check_position(read_whole_text(text, [](JsonReader& r) { return read_optional(r, read_f32); }), text);
    JsonReader skipper(text);
    auto skipped = skipper.skip_value();
    if (!skipped) check(skipped.error().line >= 1);

    // A string's contents written in two parts cut between characters are
    // the contents written whole (large answers go out a piece at a time).
    if (is_valid_utf8(text)) {
        std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
        while (cut < size && (data[cut] & 0xC0) == 0x80) ++cut;
        std::string whole, parts;
        append_json_string_body(whole, text);
        append_json_string_body(parts, text.substr(0, cut));
        append_json_string_body(parts, text.substr(cut));
        check(parts == whole);
        std::string quoted;
        append_json_string(quoted, text);
        check(quoted == "\"" + whole + "\"");
    }
    return 0;
}
