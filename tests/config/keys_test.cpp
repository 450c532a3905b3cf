/*
 * Holds the keys of the config records, their defaults, lookups and error messages to fixed
 * expectations. For session profiles, test::kProfileKeyTable is the reference: its rows are
 * compared with the key and kind arrays, with the defaults as written to JSON, and with the errors
 * for values of the wrong kind. The row number must equal the field's index, so the order of the
 * table matters. The other records are checked through their key lookups.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/field_index.hpp"
#include "config/record_readers.hpp"
#include "config/record_writers.hpp"
#include "support/env_guard.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "profile_key_table.hpp"

namespace kv {
namespace {

// Turns a kind into the word used in the table's kind column. The switch has no default, which
// lets a compiler warn when a new kind has no case here.
std::string_view kind_word(FieldKind k) {
    switch (k) {
        case FieldKind::Text: return "text";
        case FieldKind::Flag: return "flag";
        case FieldKind::U8: return "u8";
        case FieldKind::U16: return "u16";
        case FieldKind::U32: return "u32";
        case FieldKind::U64: return "u64";
        case FieldKind::Usize: return "usize";
        case FieldKind::F32: return "f32";
        case FieldKind::Colour: return "colour";
        case FieldKind::OptionalColour: return "optional colour";
        case FieldKind::Enum: return "enum";
    }
    return "?";
}

TEST(ConfigKeys, ProfileKeysKindsAndPositions) {
    // Key array, kind array and lookup must agree on one position per field; moving a key in just
    // one of them fails here.
    for (std::size_t i = 0; i < test::kProfileKeyTable.size(); ++i) {
        const auto& row = test::kProfileKeyTable[i];
        EXPECT_EQ(kSessionProfileKeys[i], row.key) << i;
        EXPECT_EQ(kind_word(kSessionProfileKinds[i]), row.kind) << row.key;
        EXPECT_EQ(session_profile_field_index(row.key), i) << row.key;
    }
}

TEST(ConfigKeys, ProfileDefaultsAsWritten) {
    test::EnvGuard env;
    // HOME is set before the defaults are built, so that a default depending on it comes out the
    // same on each machine.
    env.set("HOME", std::string(test::kTestHome));
    std::string compact;
    write_session_profile_compact(default_session_profile(), compact);
    auto tree = parse_json(compact);
    ASSERT_TRUE(tree);
    const JsonObject& object = tree->as_object();
    // The loop below only finds keys that are missing or differ; comparing the sizes also catches
    // a key that is written but not in the table.
    ASSERT_EQ(object.size(), test::kProfileKeyTable.size());
    for (const auto& row : test::kProfileKeyTable) {
        const JsonValue* value = object.find(row.key);
        ASSERT_NE(value, nullptr) << row.key;
        std::string written;
        JsonWriter w(written);
        if (row.kind == "f32")  // written straight from the record, not widened
            w.write_f32(static_cast<float>(value->as_number().to_f64()));
        else
            w.write_value(*value);
        EXPECT_EQ(written, row.default_json) << row.key;
    }
    // And an object without keys reads as exactly these defaults.
    auto empty = read_whole_text("{}", read_session_profile);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, default_session_profile());
}

// Each key given a value of the wrong kind fails with the kind's expecting text,
// from text at the end of the value and from a tree without a position.
TEST(ConfigKeys, ProfileWrongKindMessages) {
    // An empty found marks the one case that fails by range rather than by type, which has a
    // message of its own.
    struct Wrong {
        std::string_view kind, value, found, expecting;
    };
    const Wrong wrongs[] = {
        {"text", "5", "integer `5`", "a string"},
        {"flag", R"("x")", R"(string "x")", "a boolean"},
        {"u8", R"("1")", R"(string "1")", "u8"},
        {"u16", R"("1")", R"(string "1")", "u16"},
        {"u32", "null", "null", "u32"},
        {"u64", "1.5", "floating point `1.5`", "u64"},
        {"usize", "-1", "", "usize"},  // a range failure: invalid value
        {"f32", "true", "boolean `true`", "f32"},
        {"colour", "{}", "map", "an array of length 3"},
        {"optional colour", R"("red")", R"(string "red")", "an array of length 3"},
        {"enum", "[]", "sequence", "string or map"},
    };
    for (const auto& row : test::kProfileKeyTable) {
        const Wrong* wrong = nullptr;
        // Picks the sample by kind. A kind without a sample leaves the pointer null and stops the
        // test, so a new kind needs a row in wrongs as well.
        for (const auto& w : wrongs)
            if (w.kind == row.kind) wrong = &w;
        ASSERT_NE(wrong, nullptr) << row.kind;
        const std::string text = "{\"" + std::string(row.key) + "\": " + std::string(wrong->value) + "}";
        const bool range = wrong->found.empty();
        const std::string message = range ? "invalid value: integer `-1`, expected usize"
                                          : "invalid type: " + std::string(wrong->found) + ", expected " +
                                                std::string(wrong->expecting);
        // Containers fail at their opening bracket, other values just after them.
        const bool bracket = wrong->value.front() == '{' || wrong->value.front() == '[';
        // Before the value stand an opening brace, two quotes, a colon and a space, 5 characters
        // besides the key. For a key of four letters, null ends at column 4 + 5 + 4 = 13, and an
        // opening bracket stands at 4 + 5 + 1 = 10.
        const std::size_t column = row.key.size() + 5 + (bracket ? 1 : wrong->value.size());
        // An enum read from text stops at the bracket with "expected value"; only the tree reader
        // gives the message that names the types.
        const std::string text_message =
            (row.kind == "enum" ? std::string("expected value") : message) + " at line 1 column " + std::to_string(column);

        auto from_text = read_whole_text(text, read_session_profile);
        ASSERT_FALSE(from_text) << row.key;
        EXPECT_EQ(from_text.error().text(), text_message) << row.key;

        // The same text parses without error as plain JSON, so the failure that follows comes from
        // the record reader and not from the syntax.
        auto tree = parse_json(text);
        ASSERT_TRUE(tree);
        auto from_tree = read_session_profile_value(std::move(*tree));
        ASSERT_FALSE(from_tree) << row.key;
        EXPECT_EQ(from_tree.error().text(), message) << row.key;
    }
}

TEST(ConfigKeys, LookupsAreExact) {
    struct Case {
        // A plain function pointer lets one table cover five lookups, provided they all keep this
        // signature.
        std::size_t (*lookup)(std::string_view);
        std::string_view key;
        std::size_t index;
    };
    // A key that is not found gives the index after the last field, for example 135 where the last
    // profile key has 134. Callers must test for that before using the result as a position.
    // Capitals, a leading space or an extra character are enough to miss.
    const Case cases[] = {
        {session_profile_field_index, "id", 0},
        {session_profile_field_index, "logon_script", 65},
        {session_profile_field_index, "terminal_type", 66},
        {session_profile_field_index, "modem_packet", 134},
        {session_profile_field_index, "PORT", 135},
        {session_profile_field_index, " port", 135},
        {session_profile_field_index, "id2", 135},
        {session_profile_field_index, "", 135},
        {settings_field_index, "version", 0},
        {settings_field_index, "last_profile", 11},
        {settings_field_index, "tombstones", 26},
        {settings_field_index, "Version", 27},
        {window_state_field_index, "width", 0},
        {window_state_field_index, "y", 3},
        {window_state_field_index, "fullscreen", 6},
        {window_state_field_index, "X", 7},
        {sync_file_field_index, "format", 0},
        {sync_file_field_index, "written_at", 3},
        {sync_file_field_index, "tombstones", 8},
        {sync_file_field_index, "Format", 9},
        {button_bar_field_index, "id", 0},
        {button_bar_field_index, "modified", 4},
        {button_bar_field_index, "label", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(c.lookup(c.key), c.index) << c.key;
    // The settings keys are checked in full, so the array and the lookup must change together.
    for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) EXPECT_EQ(settings_field_index(kSettingsKeys[i]), i);
}

}  // namespace
}  // namespace kv
