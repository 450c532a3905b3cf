#include "config/script_lists.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace kv {
namespace {

TEST(ScriptLists, ScriptReplyItems) {
    std::vector<TabCaption> tabs = {{3, "Web"}, {12, "caf\u00e9"}};
    EXPECT_EQ(to_json_compact(JsonValue(script_tab_entries(tabs))),
              "[{\"caption\":\"Web\",\"id\":\"3\"},{\"caption\":\"caf\u00e9\",\"id\":\"12\"}]");
    EXPECT_EQ(to_json_compact(JsonValue(script_tab_entries({}))), "[]");

    std::vector<SessionProfile> sessions(2);
    sessions[0].id = 4;
    sessions[0].name = "BBS";
    sessions[0].protocol = Protocol::Raw;
    sessions[0].hostname = "bbs.example";
    sessions[1].protocol = Protocol::LocalShell;
    auto entries = script_session_entries(sessions);
    EXPECT_EQ(to_json_compact(entries[0]),
              "{\"folder\":\"Sessions\",\"host\":\"bbs.example\",\"id\":\"4\",\"name\":\"BBS\",\"protocol\":\"Raw TCP\"}");
    EXPECT_EQ(entries[1].as_object().find("protocol")->as_string(), "Local Shell");
}

TEST(ScriptLists, BbsEntriesCarryTheirGroupEvenWhenWritingFails) {
    struct Entry {
        std::string name;
        bool writable;
    };
    const Entry good{"Board", true}, bad{"Broken", false};
    std::vector<std::pair<std::string, const Entry*>> pairs = {{"Recent", &good}, {"Your BBS systems", &bad}};
    auto out = script_bbs_entries(pairs, [](const Entry* e) -> std::expected<JsonValue, std::string> {
        if (!e->writable) return std::unexpected("cannot write");
        JsonObject o;
        o.insert_or_assign("name", JsonValue(e->name));
        o.insert_or_assign("port", JsonValue::from_u64(23));
        return JsonValue(std::move(o));
    });
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(to_json_compact(out[0]), "{\"group\":\"Recent\",\"name\":\"Board\",\"port\":23}");
    EXPECT_EQ(to_json_compact(out[1]), "{\"group\":\"Your BBS systems\"}");
}

TEST(ScriptLists, ScriptOutputLines) {
    const ScriptMessage messages[] = {{true, "oops"}, {false, ""}};
    auto lines = script_output_lines("build", messages);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].error);
    EXPECT_EQ(lines[0].text, "build: oops");
    EXPECT_EQ(lines[1].text, "build: ");
}

}  // namespace
}  // namespace kv
