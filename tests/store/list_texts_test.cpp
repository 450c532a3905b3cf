/*
 * Checks the helpers that turn editor rows, regex captures, script messages and bytes into plain
 * texts or lists, and the pair that takes list sources to editor rows and back. The row texts use
 * a tab between fields and a line feed between rows, so neither may survive inside a field. The
 * inputs are small literals and no test depends on another.
 */
#include "store/list_texts.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(ListTexts, HighlightingRows) {
    const KeywordRow rows[] = {
        {"  ", "red", false},            // blank pattern: left out
        {"err\tor", "#ff0000", true},    // a tab in a field becomes a space
        {"warn", "yellow\r\n", false},
    };
    // Each control character becomes one space and nothing is trimmed, so "yellow\r\n" ends in two
    // spaces. The last row has no line feed after it.
    EXPECT_EQ(keyword_rows_text(rows), "err or\t#ff0000\t1\nwarn\tyellow  \t0");
    EXPECT_EQ(keyword_rows_text({}), "");
    EXPECT_EQ(KeywordRow{}.colour, "#ff0000");
}

TEST(ListTexts, KeyMappingRows) {
    const KeymapRow rows[] = {
        {"F5", "reconnect", ""},  // empty value: exactly one tab
        {"", "send", "x"},
        {"Ctrl+K", "send", "a\nb"},
    };
    // The row without a key is dropped, though its other fields are filled.
    EXPECT_EQ(keymap_rows_text(rows), "F5\treconnect\nCtrl+K\tsend\ta b");
    EXPECT_EQ(KeymapRow{}.action, "sendline");
}

TEST(ListTexts, AlgorithmLists) {
    // Pieces are trimmed and put in lower case, but an empty piece between or after commas stays
    // as an empty entry.
    EXPECT_EQ(split_algorithm_list("  AES256-GCM@openssh.com , ,chacha20"),
              (std::vector<std::string>{"aes256-gcm@openssh.com", "", "chacha20"}));
    EXPECT_EQ(split_algorithm_list("a,"), (std::vector<std::string>{"a", ""}));
}

TEST(ListTexts, CapturesBecomeLowBytes) {
    const std::optional<std::string_view> captures[] = {"whole \u00e9\u20ac", std::nullopt, "\u00e9\u20acA"};
    // Takes groups 1 to 3, the end being exclusive, so got[0] is captures[1] and the result has
    // three entries although only two groups are left.
    auto got = capture_bytes(captures, 1, 4);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::nullopt);
    // Each character keeps its low byte: U+00E9 gives E9, U+20AC gives AC. The literal is split
    // because the A would otherwise be read as a third hex digit.
    EXPECT_EQ(got[1], std::string("\xe9\xac" "A"));
    EXPECT_EQ(got[2], std::nullopt);  // past the last group
}

TEST(ListTexts, ScriptOutputAndByteTexts) {
    const ScriptMessage messages[] = {{true, "oops"}, {false, ""}};
    auto lines = script_output_lines("build", messages);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].error);
    EXPECT_EQ(lines[0].text, "build: oops");
    EXPECT_EQ(lines[1].text, "build: ");

    const std::uint8_t bytes[] = {0, 7, 0x0A, 0x0D, 0x1B, 255};
    EXPECT_EQ(byte_decimal_texts(bytes), (std::vector<std::string>{"0", "7", "10", "13", "27", "255"}));
    EXPECT_EQ(byte_hex_pairs(bytes), (std::vector<std::string>{"00", "07", "0A", "0D", "1B", "FF"}));
    EXPECT_TRUE(byte_hex_pairs({}).empty());
}

struct Source {
    std::string name, url, etag, last_modified, updated;
};

TEST(ListTexts, ListSourcesKeepTheirStateOnlyWhenUnchanged) {
    const Source current[] = {{"One", "https://a/1", "e1", "m1", "u1"}, {"Two", "https://a/2", "e2", "m2", "u2"}};
    auto rows = list_editor_rows<Source>(current);
    ASSERT_EQ(rows.size(), 2u);
    rows[0].name = "  One ";                      // spaces only: kept whole
    rows[1].url = "https://a/2-new";              // new address: fresh state
    rows.push_back({"Three", "https://a/3"});      // new row
    // The rows decide which sources exist; the current list only lends its etag and times to a row
    // whose address is still the same.
    auto rebuilt = rebuild_list_sources<Source>(rows, current);
    ASSERT_EQ(rebuilt.size(), 3u);
    EXPECT_EQ(rebuilt[0].etag, "e1");
    EXPECT_EQ(rebuilt[0].updated, "u1");
    EXPECT_EQ(rebuilt[1].name, "Two");
    EXPECT_EQ(rebuilt[1].url, "https://a/2-new");
    EXPECT_EQ(rebuilt[1].etag + rebuilt[1].last_modified + rebuilt[1].updated, "");
    EXPECT_EQ(rebuilt[2].name, "Three");
    // "One" is still in the current list, yet it must not come back: the changed "Two" and "Three"
    // make the 2.
    rows.erase(rows.begin());
    EXPECT_EQ(rebuild_list_sources<Source>(rows, current).size(), 2u);  // a removed row is gone
}

}  // namespace
}  // namespace kv
