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
