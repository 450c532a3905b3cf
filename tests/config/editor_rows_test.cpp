#include "config/editor_rows.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(EditorRows, HighlightingRows) {
    const KeywordRow rows[] = {
        {"  ", "red", false},            // blank pattern: left out
        {"err\tor", "#ff0000", true},    // a tab in a field becomes a space
        {"warn", "yellow\r\n", false},
    };
    EXPECT_EQ(keyword_rows_text(rows), "err or\t#ff0000\t1\nwarn\tyellow  \t0");
    EXPECT_EQ(keyword_rows_text({}), "");
    EXPECT_EQ(KeywordRow{}.colour, "#ff0000");
}

TEST(EditorRows, KeyMappingRows) {
    const KeymapRow rows[] = {
        {"F5", "reconnect", ""},  // empty value: exactly one tab
        {"", "send", "x"},
        {"Ctrl+K", "send", "a\nb"},
    };
    EXPECT_EQ(keymap_rows_text(rows), "F5\treconnect\nCtrl+K\tsend\ta b");
    EXPECT_EQ(KeymapRow{}.action, "sendline");
}

TEST(EditorRows, TextsReadBackIntoRows) {
    // Blank lines and CRLF ends give nothing; a line without TAB has no
    // colour; only a third field of "1" (trimmed) means a regular expression.
    const auto keywords = keyword_rows_of("error\tred\t0\r\n \n\nfa(il\t#1e90ff\t 1 \nbare\nx\tblue\t2\ny\tblue\tyes\tmore");
    ASSERT_EQ(keywords.size(), 5U);
    EXPECT_EQ(keywords[0].pattern, "error");
    EXPECT_EQ(keywords[0].colour, "red");
    EXPECT_FALSE(keywords[0].regex);
    EXPECT_TRUE(keywords[1].regex);
    EXPECT_EQ(keywords[2].pattern, "bare");
    EXPECT_EQ(keywords[2].colour, "");
    EXPECT_FALSE(keywords[3].regex);
    EXPECT_FALSE(keywords[4].regex);
    // Written again, the unchanged rows give the same lines.
    const std::string two = "error\tred\t0\nfa(il\t#1e90ff\t1";
    EXPECT_EQ(keyword_rows_text(keyword_rows_of(two)), two);

    // Keys and action trimmed, the value kept with its spaces up to the next TAB.
    const auto keys = keymap_rows_of(" F5 \t SendLine \t ls -la\\r \tignored\nCtrl+K\n\r\n");
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_EQ(keys[0].chord, "F5");
    EXPECT_EQ(keys[0].action, "SendLine");
    EXPECT_EQ(keys[0].value, " ls -la\\r ");
    EXPECT_EQ(keys[1].chord, "Ctrl+K");
    EXPECT_EQ(keys[1].action, "");
    EXPECT_EQ(keys[1].value, "");
    const std::string mapped = "F5\tsendline\tls\\r\nAlt+1\tcopy";
    EXPECT_EQ(keymap_rows_text(keymap_rows_of(mapped)), mapped);
}

struct Source {
    std::string name, url, etag, last_modified, updated;
};

TEST(EditorRows, ListSourcesKeepTheirStateOnlyWhenUnchanged) {
    const Source current[] = {{"One", "https://a/1", "e1", "m1", "u1"}, {"Two", "https://a/2", "e2", "m2", "u2"}};
    auto rows = list_editor_rows<Source>(current);
    ASSERT_EQ(rows.size(), 2u);
    rows[0].name = "  One ";                      // spaces only: kept whole
    rows[1].url = "https://a/2-new";              // new address: fresh state
    rows.push_back({"Three", "https://a/3"});      // new row
    auto rebuilt = rebuild_list_sources<Source>(rows, current);
    ASSERT_EQ(rebuilt.size(), 3u);
    EXPECT_EQ(rebuilt[0].etag, "e1");
    EXPECT_EQ(rebuilt[0].updated, "u1");
    EXPECT_EQ(rebuilt[1].name, "Two");
    EXPECT_EQ(rebuilt[1].url, "https://a/2-new");
    EXPECT_EQ(rebuilt[1].etag + rebuilt[1].last_modified + rebuilt[1].updated, "");
    EXPECT_EQ(rebuilt[2].name, "Three");
    rows.erase(rows.begin());
    EXPECT_EQ(rebuild_list_sources<Source>(rows, current).size(), 2u);  // a removed row is gone
}

TEST(EditorRows, ButtonBarChoices) {
    std::vector<ButtonBar> bars = {{"b2", "Second", {}, "", 0}, {"b1", "First", {}, "", 0}};
    EXPECT_EQ(button_bar_choices(bars),
              (std::vector<std::pair<std::string, std::string>>{{"b2", "Second"}, {"b1", "First"}}));
}

}  // namespace
}  // namespace kv
