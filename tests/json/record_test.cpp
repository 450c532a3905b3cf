// The record frame (object and array forms, unknown, repeated and missing
// keys, nested records and lists) and the enumeration forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe.hpp"

namespace kv::test {
namespace {

// A record holding a record and a list of records.
struct Outer {
    // First key of the record: index 0 in kOuterNames, and the first item of the array form.
    Probe inner;
    std::vector<Probe> probes;
};
// The position of a name is the field index handed to the callbacks below, and also its place in
// the array form. Reordering the names without changing the index tests in both readers would send
// values to the wrong member.
constexpr std::array<std::string_view, 2> kOuterNames = {"inner", "probes"};
constexpr JsonRecordKeys kOuterKeys{"struct Outer", kOuterNames};

// Reads an Outer straight from text. read_record deals with keys and brackets and calls back with
// the index of the key it met, so the lambda only picks the member: 0 goes to inner, the other
// index to probes. A key that is missing makes no call, and its member keeps its default.
JsonResult<Outer> read_outer(JsonReader& reader) {
    Outer o;
    auto r = read_record(reader, kOuterKeys, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
        if (field == 0) return set_field(o.inner, read_probe(in));
        return set_field(o.probes, read_list(in, read_probe));
    });
    // A failure drops the partly filled record, so a caller gets a whole Outer or an error.
    if (!r) return std::unexpected(std::move(r.error()));
    return o;
}

// The same record taken from a parsed tree. The value is consumed: each member's subtree is moved
// on to its own reader.
JsonResult<Outer> read_outer_value(JsonValue&& value) {
    Outer o;
    auto r = read_record_value(std::move(value), kOuterKeys, [&](std::size_t field, JsonValue&& v) -> JsonResult<void> {
        if (field == 0) return set_field(o.inner, read_probe_value(std::move(v)));
        return set_field(o.probes, read_list_value(std::move(v), read_probe_value));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return o;
}

// Builds the text of an array with the first items of the six values, so array_of(2) is ["n", 2]
// and array_of(0) is []. The range is 0 to 6. The first five values suit the keys of Probe in
// order; the sixth has no key to go to.
std::string array_of(int items) {
    const char* values[] = {"\"n\"", "2", "3", "[4]", "[5, 5, 5]", "6"};
    std::string s = "[";
    for (int i = 0; i < items; ++i) s += std::string(i ? ", " : "") + values[i];
    return s + "]";
}

// The last text holds only near misses: another case, a trailing space and a name of no key. They
// are skipped as unknown keys, even where the value, such as the number 1, would not suit the real
// key.
TEST(JsonRecord, EmptyFormsGiveEveryValueWhenMissing) {
    for (const char* text : {"{}", "[]", " { } ", "{\"Name\": \"x\", \"name \": 1, \"id2\": null}"}) {
        for (const auto& p : {probe_from_text(text), probe_from_tree(text)}) {
            ASSERT_TRUE(p) << text;
            EXPECT_EQ(p->name, "unnamed");
            EXPECT_EQ(p->port, 22);
            EXPECT_TRUE(p->v.is_null());
            EXPECT_FALSE(p->colour);
        }
    }
}

TEST(JsonRecord, ArrayFormFillsKeysInOrderAndRefusesExtraItems) {
    // The counts stop the array at different keys. With 1 item only the name is given and port
    // stays 22; with 4 the port is 3 but the colour is still absent; with 5 all keys are filled.
    for (int items : {0, 1, 4, 5}) {
        for (const auto& p : {probe_from_text(array_of(items)), probe_from_tree(array_of(items))}) {
            ASSERT_TRUE(p) << items << ": " << p.error().text();
            EXPECT_EQ(p->name, items >= 1 ? "n" : "unnamed");
            EXPECT_EQ(p->port, items >= 3 ? 3 : 22);
            EXPECT_EQ(p->colour.has_value(), items >= 5);
        }
    }
    // "[\"n\", 2, 3, [4], [5, 5, 5], 6]": the sixth item starts at column 29.
    EXPECT_EQ(outcome(probe_from_text(array_of(6))), "trailing characters at line 1 column 29");
    // A tree is complete before the record is read from it, so the message can give the full
    // length, 6. The text reader stops at the first item too many and knows only its place.
    EXPECT_EQ(outcome(probe_from_tree(array_of(6))), "invalid length 6, expected fewer elements in array");
    // The comma after the fifth item is in column 27. What follows it decides the message: a
    // closing bracket is a trailing comma, while another item, as above, is trailing characters.
    EXPECT_EQ(outcome(probe_from_text("[\"n\", 2, 3, [4], [5, 5, 5],]")), "trailing comma at line 1 column 28");
    EXPECT_EQ(outcome(probe_from_text("[\"n\", 2, 3, [4], [5, 5, 5] 6]")), "trailing characters at line 1 column 28");
    EXPECT_EQ(outcome(probe_from_text("[\"n\", 2,]")), "trailing comma at line 1 column 9");
    EXPECT_EQ(outcome(probe_from_text("[\"n\", 2, 3, [4], [5, 5, 5]")), "EOF while parsing a list at line 1 column 26");
    // null is a value, not a missing one.
    EXPECT_EQ(outcome(probe_from_text("[\"n\", null]")), "invalid type: null, expected u64 at line 1 column 10");
    // Messages from a tree carry no line or column.
    EXPECT_EQ(outcome(probe_from_tree("[\"n\", null]")), "invalid type: null, expected u64");
    EXPECT_EQ(outcome(probe_from_text("{\"name\": null}")), "invalid type: null, expected a string at line 1 column 13");
}

TEST(JsonRecord, KeysMatchExactlyAfterEscapes) {
    auto p = probe_from_text("{\"n\\u0061me\": \"x\", \"NAME\": \"y\"}");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "x");
    EXPECT_EQ(outcome(probe_from_text("{\"name\": \"a\", \"n\\u0061me\": \"b\"}")),
              "duplicate field `name` at line 1 column 25");
    // A tree keeps the last of a repeated key.
    auto t = probe_from_tree("{\"name\": \"a\", \"n\\u0061me\": \"b\"}");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "b");
}

// Keys are tried in declaration order first; any other order, a longer or a
// shorter key than the one expected and a repeat of it read alike.
TEST(JsonRecord, KeysInAnyOrder) {
    auto p = probe_from_text("{\"port\": 3, \"name\": \"x\", \"next_id\": 5, \"name \": 1}");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "x");
    EXPECT_EQ(p->next_id, 5u);
    EXPECT_EQ(p->port, 3);
    // One character too many, one too few, and an escape that decodes to a trailing space. None is
    // next_id, so the 5 is skipped and the default 1 stays.
    for (const char* other : {"next_idx", "next_i", "next_id\\u0020"}) {
        auto q = probe_from_text("{\"name\": \"x\", \"" + std::string(other) + "\": 5}");
        ASSERT_TRUE(q) << other;
        EXPECT_EQ(q->next_id, 1u) << other;
    }
    // Another key stands between the two, so comparing a key with just the one before it would
    // miss this repeat. The second next_id ends in column 37.
    EXPECT_EQ(outcome(probe_from_text("{\"next_id\": 1, \"name\": \"a\", \"next_id\": 2}")),
              "duplicate field `next_id` at line 1 column 37");
}

TEST(JsonRecord, NestedFailuresKeepTheirOwnPosition) {
    auto outer_text = [](std::string_view text) { return outcome(read_whole_text(text, read_outer)); };
    // The parse result is dereferenced unchecked, so this helper takes only texts that are valid
    // JSON.
    auto outer_tree = [](std::string_view text) { return outcome(read_outer_value(*parse_json(text))); };
    // The string fills columns 11 to 15, and a value of the wrong type is reported at its last
    // byte.
    EXPECT_EQ(outer_text("{\"inner\": \"abc\"}"), "invalid type: string \"abc\", expected struct Probe at line 1 column 15");
    EXPECT_EQ(outer_tree("{\"inner\": \"abc\"}"), "invalid type: string \"abc\", expected struct Probe");
    // The fault sits in the third list item and on the second line, so a position taken from the
    // list or the outer record would differ. The colour array closes in column 16; its missing
    // third number is reported one column before that.
    const char* deep = "{\"probes\": [{}, {}, {\"name\": \"c\",\n\"colour\": [1, 2]}]}";
    EXPECT_EQ(outer_text(deep), "invalid length 2, expected an array of length 3 at line 2 column 15");
    EXPECT_EQ(outer_tree(deep), "invalid length 2, expected an array of length 3");
    // A map in place of a list is refused at its opening brace, column 12, without reading on to
    // the closing one.
    EXPECT_EQ(outer_text("{\"probes\": {}}"), "invalid type: map, expected a sequence at line 1 column 12");

    // Mixes both forms: the outer record is an array, its first item an object and its second a
    // list of array-form probes. The 7 is the second item of the last probe, which makes it
    // next_id.
    auto good = read_whole_text("[{\"port\": 1}, [[\"a\"], [\"b\", 7]]]", read_outer);
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(good->inner.port, 1);
    ASSERT_EQ(good->probes.size(), 2U);
    EXPECT_EQ(good->probes[1].next_id, 7U);
}

// Each value differs from its default, so a key the writer left out would show up as a mismatch
// after reading back.
TEST(JsonRecord, WrittenRecordsReadBackInBothStyles) {
    Probe p;
    p.name = "tab\there \"quoted\" \xC3\xA9";
    // The largest 64-bit value does not fit a signed integer and has no exact double, so a detour
    // through either would change it.
    p.next_id = UINT64_MAX;
    p.port = 0;
    p.v = *parse_json("{\"z\": [1, -2, 3.5, null, true], \"a\": {}}");
    p.colour = JsonColour{1, 2, 3};
    for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Pretty}) {
        // A fresh string for each style, because the writer puts its output into the string it was
        // given and the text is read back from there.
        std::string text;
        JsonWriter w(text, style);
        write_probe(w, p);
        auto back = probe_from_text(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->name, p.name);
        EXPECT_EQ(back->next_id, p.next_id);
        EXPECT_EQ(back->port, p.port);
        EXPECT_EQ(back->v, p.v);
        EXPECT_EQ(back->colour, p.colour);
    }
}

// A record with a required key whose other keys are kept whole.
struct Item {
    // The required key. It is stored here and not repeated in fields.
    std::string uid;
    JsonObject fields;
};

// Walks the members by hand, since it must keep unknown keys that read_record would skip. The
// order of calls matters: enter, then for each member next_member, the key, the colon and the
// value, and leave once next_member reports the end.
JsonResult<Item> read_item(JsonReader& reader) {
    if (reader.peek() != '{') return std::unexpected(reader.unexpected("struct Item"));
    if (auto r = reader.enter(); !r) return std::unexpected(r.error());
    Item item;
    bool first = true, has_uid = false;
    std::string scratch;
    for (;;) {
        // Three outcomes: an error, false at the closing brace, or true when another key follows.
        auto more = reader.next_member(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto key = reader.read_string(scratch);
        if (!key) return std::unexpected(key.error());
        // The name gets its own copy because it is used after the value has been read, when it
        // becomes the key in fields.
        std::string name(*key);
        // Checked before the colon is read, so the position is still the end of the repeated key:
        // column 18 in the test below.
        if (name == "uid" && has_uid) return std::unexpected(reader.error_here(duplicate_field_message(name)));
        if (auto r = reader.read_colon(); !r) return std::unexpected(r.error());
        if (name == "uid") {
            has_uid = true;
            if (auto r = set_field(item.uid, read_json_string(reader)); !r) return std::unexpected(r.error());
        } else {
            auto v = read_json_value(reader);
            if (!v) return std::unexpected(v.error());
            // Only uid may not repeat. For other keys a later value replaces the earlier one, as
            // in a parsed tree.
            item.fields.insert_or_assign(std::move(name), std::move(*v));
        }
    }
    reader.leave();
    if (!has_uid) return std::unexpected(reader.error_at_closing(missing_field_message("uid")));
    return item;
}

TEST(JsonRecord, RequiredKeyIsReportedBeforeTheClosingBrace) {
    auto item = read_whole_text(R"({"z": [1], "uid": "u1", "a": {"b": null}})", read_item);
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(item->uid, "u1");
    // Written in key order, not in the order read, and without uid.
    EXPECT_EQ(to_json_compact(JsonValue(item->fields)), R"({"a":{"b":null},"z":[1]})");
    EXPECT_EQ(read_whole_text("{\"a\": 1\n  }", read_item).error().text(), "missing field `uid` at line 2 column 2");
    EXPECT_EQ(read_whole_text("{}", read_item).error().text(), "missing field `uid` at line 1 column 1");
    EXPECT_EQ(read_whole_text(R"({"uid": "a", "uid": "b"})", read_item).error().text(),
              "duplicate field `uid` at line 1 column 18");
}

TEST(JsonRecord, VariantsAsNamesOrOneEntryObjects) {
    // The result of reading a variant is its index here, so Bar gives 2.
    constexpr std::string_view kShapes[] = {"Block", "Underline", "Bar"};
    const std::string unknown = "unknown variant `bar`, expected one of `Block`, `Underline`, `Bar`";
    // Both helpers return the index as text or the bare message without a position, which lets one
    // table hold the outcomes of text and tree side by side.
    auto from_text = [&](std::string_view text) {
        auto r = read_whole_text(text, [&](JsonReader& reader) { return read_variant(reader, kShapes); });
        return r ? std::to_string(*r) : r.error().message;
    };
    auto from_tree = [&](std::string_view text) {
        auto r = read_variant_value(*parse_json(text), kShapes);
        return r ? std::to_string(*r) : r.error().message;
    };
    struct Case {
        std::string_view text, text_outcome, tree_outcome;
    };
    // An unknown name is reported before its value is looked at, so {"bar": 5} fails on the name
    // and not on the 5. For values of the wrong shape the text reader says just "expected value",
    // while the tree reader can name what it found.
    const Case cases[] = {
        {"\"Bar\"", "2", "2"},
        {"\"B\\u0061r\"", "2", "2"},
        {"{\"Block\": null}", "0", "0"},
        {"{ \"Bar\"\t:\n null\r\n}", "2", "2"},
        {"\"bar\"", unknown, unknown},
        {"{\"bar\": 5}", unknown, unknown},
        {"{\"Bar\": {}}", "invalid type: map, expected unit", "invalid type: map, expected unit"},
        {"{\"Bar\": false}", "invalid type: boolean `false`, expected unit", "invalid type: boolean `false`, expected unit"},
        {"{}", "expected value", "invalid value: map, expected map with a single key"},
        {"{\"Block\": null, \"Bar\": null}", "expected value", "invalid value: map, expected map with a single key"},
        {"2", "expected value", "invalid type: integer `2`, expected string or map"},
        {"null", "expected value", "invalid type: null, expected string or map"},
        {"[]", "expected value", "invalid type: sequence, expected string or map"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(from_text(c.text), c.text_outcome) << c.text;
        EXPECT_EQ(from_tree(c.text), c.tree_outcome) << c.text;
    }
    // These texts are broken JSON, so they have no tree to read from, and here the position is
    // checked too. In {"Bar": nil} the n is in column 9 and the i in column 10 is the first byte
    // that departs from null.
    for (auto [text, message] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"{1: null}", "key must be a string at line 1 column 2"},
             {"{\"Bar\" null}", "expected `:` at line 1 column 8"},
             {"{\"Bar\": nil}", "expected ident at line 1 column 10"},
             {"{\"Bar\"", "EOF while parsing an object at line 1 column 6"},
             {"{\"Bar\":", "EOF while parsing a value at line 1 column 7"},
             {"{\"Bar\": null", "EOF while parsing an object at line 1 column 12"},
             {"{\"Bar\": null, ", "expected value at line 1 column 13"},
             {"", "EOF while parsing a value at line 1 column 0"},
         }) {
        auto r = read_whole_text(text, [&](JsonReader& reader) { return read_variant(reader, kShapes); });
        EXPECT_EQ(r.error().text(), message) << text;
    }
    // Two names are joined by "or", without the "one of" used for three. The spelling differs from
    // a known name only in case, which is enough to refuse it.
    constexpr std::string_view kEngines[] = {"Builtin", "OpenSsh"};
    EXPECT_EQ(variant_index("OpenSSH", kEngines).error(), "unknown variant `OpenSSH`, expected `Builtin` or `OpenSsh`");
}

}  // namespace
}  // namespace kv::test
