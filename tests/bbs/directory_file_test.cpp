#include <gtest/gtest.h>

#include "bbs/directory_file.hpp"
#include "json/reader.hpp"

namespace kv {
namespace {

Entry sample_entry() {
    Entry e;
    e.id = "0a1b2c3d-0000-1111-2222-333344445555";
    e.name = "Böard \"One\"";
    e.protocol = "SSH2";
    e.host = "bbs.example";
    e.port = 2222;
    e.username = "guest";
    e.description = "line\nbreak";
    e.source = "Synchronet BBS List";
    e.lastConnected = "2026-01-02T03:04:05.678Z";
    e.connections = 4294967295u;
    e.newer = Address{"Telnet", "new.example", 23};
    e.override_.username = "";
    return e;
}

TEST(BbsDirectoryFile, RoundTripKeepsEveryField) {
    std::vector<ListSource> lists{{"List A", "https://a.example/x.lst", "\"e1\"", "Mon, 01 Jan 2024 00:00:00 GMT",
                                   "2026-01-01T00:00:00.000Z"},
                                  {"List B", "http://b.example/y.lst", "", "", ""}};
    std::vector<Entry> entries{sample_entry(), Entry{}};
    const std::string text = bbs_file_text(lists, entries);
    ASSERT_TRUE(text.starts_with("{"));
    ASSERT_TRUE(text.ends_with("}"));
    auto back = bbs_file_data_from_text(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->schema, 1u);
    EXPECT_EQ(back->lists, lists);
    EXPECT_EQ(back->entries, entries);
    // Written again, the text is the same.
    EXPECT_EQ(bbs_file_text(back->lists, back->entries), text);
}

TEST(BbsDirectoryFile, WrittenFormIsSortedAndLeavesOutEmptyParts) {
    Entry plain;
    plain.id = "i";
    plain.name = "n";
    const std::string text = bbs_file_text({ListSource{"L", "u", "", "", ""}}, {plain});
    EXPECT_EQ(text,
              "{\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"description\": \"\",\n"
              "      \"host\": \"\",\n"
              "      \"id\": \"i\",\n"
              "      \"name\": \"n\",\n"
              "      \"port\": 0,\n"
              "      \"protocol\": \"\",\n"
              "      \"source\": \"\",\n"
              "      \"username\": \"\"\n"
              "    }\n"
              "  ],\n"
              "  \"lists\": [\n"
              "    {\n"
              "      \"name\": \"L\",\n"
              "      \"url\": \"u\"\n"
              "    }\n"
              "  ],\n"
              "  \"schema\": 1\n"
              "}");
    EXPECT_EQ(bbs_file_text({}, {}), "{\n  \"entries\": [],\n  \"lists\": [],\n  \"schema\": 1\n}");
}

// Texts that read, and what they read as.
TEST(BbsDirectoryFile, LenientFormsRead) {
    struct Case {
        const char* text;
        std::uint32_t schema;
        std::size_t entries;
    };
    const Case cases[] = {
        {"{}", 0, 0},
        {"[1, [], []]", 1, 0},
        {"{\"schema\": 7, \"whatever\": {\"deep\": [1,2,{}]}}", 7, 0},
        {"{\"entries\": [{}]}  \r\n\t ", 0, 1},
        {"{\"entries\": [[\"id\", \"name\", \"SSH2\"]]}", 0, 1},
        {"{\"entries\": [{\"newer\": null, \"override\": {\"protocol\": null, \"port\": null, \"username\": null}}]}", 0, 1},
        {"{\"entries\": [{\"port\": 65535, \"connections\": 4294967295}]}", 0, 1},
    };
    for (const auto& c : cases) {
        auto data = bbs_file_data_from_text(c.text);
        ASSERT_TRUE(data) << c.text << ": " << data.error().text();
        EXPECT_EQ(data->schema, c.schema) << c.text;
        EXPECT_EQ(data->entries.size(), c.entries) << c.text;
    }
    auto arr = bbs_file_data_from_text("{\"entries\": [[\"id\", \"name\", \"SSH2\"]]}");
    EXPECT_EQ(arr->entries[0].protocol, "SSH2");
    EXPECT_EQ(arr->entries[0].port, 0);
    auto nulls = bbs_file_data_from_text(cases[5].text);
    EXPECT_FALSE(nulls->entries[0].newer);
    EXPECT_TRUE(nulls->entries[0].override_.empty());
    // An empty override and a null newer are not written back.
    EXPECT_EQ(bbs_file_text({}, nulls->entries).find("override"), std::string::npos);
    EXPECT_EQ(bbs_file_text({}, nulls->entries).find("newer"), std::string::npos);
}

// Damaged files: each one fails as a whole, with the message it must carry.
TEST(BbsDirectoryFile, DamagedFilesFail) {
    struct Case {
        const char* text;
        const char* message_part;
    };
    const Case cases[] = {
        {"null", "expected struct FileData"},
        {"{\"lists\": [3]}", "expected struct ListSource"},
        {"{\"entries\": [null]}", "expected struct Entry"},
        {"{\"entries\": [{\"override\": null}]}", "expected struct Override"},
        {"{\"entries\": [{\"newer\": 5}]}", "expected struct Address"},
        {"{\"entries\": [{\"port\": 65536}]}", "u16"},
        {"{\"entries\": [{\"port\": -1}]}", "u16"},
        {"{\"entries\": [{\"port\": 23.0}]}", "u16"},
        {"{\"entries\": [{\"port\": \"23\"}]}", "u16"},
        {"{\"entries\": [{\"connections\": 4294967296}]}", "u32"},
        {"{\"entries\": [{\"name\": \"a\", \"name\": \"b\"}]}", "duplicate field `name`"},
        {"{\"entries\": [[\"a\",\"b\",\"c\",\"d\",1,\"e\",\"f\",\"g\",\"h\",2,null,{},\"extra\"]]}", "trailing characters"},
        {"{\"entries\": {}}", "sequence"},
        {"{} x", "trailing characters"},
        {"\xEF\xBB\xBF{}", ""},
        {"{\"entries\": [{\"name\": \"\xFF\"}]}", ""},
        {"{\"schema\": 1", "EOF"},
        {"", "EOF"},
    };
    for (const auto& c : cases) {
        auto data = bbs_file_data_from_text(c.text);
        ASSERT_FALSE(data) << c.text;
        EXPECT_NE(data.error().text().find(c.message_part), std::string::npos) << c.text << ": " << data.error().text();
    }
}

TEST(BbsDirectoryFile, EntryFromValue) {
    auto tree = parse_json("[\"id\", \"name\", \"Telnet\", \"host\", 23]");
    ASSERT_TRUE(tree);
    auto e = read_bbs_entry_value(std::move(*tree));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->host, "host");
    EXPECT_EQ(e->port, 23);
    auto long_array = parse_json("[\"a\",\"b\",\"c\",\"d\",1,\"e\",\"f\",\"g\",\"h\",2,null,{},\"extra\"]");
    auto bad = read_bbs_entry_value(std::move(*long_array));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("invalid length 13, expected fewer elements in array"), std::string::npos);
    auto with_override = parse_json("{\"override\": {\"username\": \"\"}, \"newer\": {\"host\": \"h\"}}");
    auto o = read_bbs_entry_value(std::move(*with_override));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->override_.username, std::optional<std::string>(""));
    EXPECT_EQ(o->newer->host, "h");
    auto null_entry = read_bbs_entry_value(JsonValue());
    ASSERT_FALSE(null_entry);
    EXPECT_EQ(null_entry.error().message, "invalid type: null, expected struct Entry");
}

}  // namespace
}  // namespace kv
