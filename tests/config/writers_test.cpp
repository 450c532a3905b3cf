#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/record_readers.hpp"
#include "config/record_writers.hpp"
#include "support/env_guard.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "profile_key_table.hpp"
#include "random_records.hpp"

namespace kv {
namespace {

using test::EnvGuard;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string pretty(const Settings& s) {
    std::string out;
    JsonWriter w(out, JsonStyle::Pretty);
    write_settings_pretty(s, w);
    return out;
}

TEST(ConfigWriters, GoldenDefaultSettings) {
    EnvGuard env;
    env.set("HOME", std::string(test::kTestHome));
    const std::string golden = read_file(KELVARAN_TEST_DATA "/default_settings.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(settings_file_text(default_settings()), golden);
    // It reads back as the defaults and writes the same bytes again.
    auto back = settings_from_text(golden);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, default_settings());
    EXPECT_EQ(settings_file_text(*back), golden);
}

TEST(ConfigWriters, LayoutOfEmptyListsNullsAndNumbers) {
    Settings s = default_settings();
    s.sessions.clear();
    s.button_bars = {ButtonBar{.id = "b1", .name = "Bar"}};
    s.window.width = std::nanf("");
    s.window.height = 759.5F;
    s.default_session.font_size = 14.0F;
    const std::string text = pretty(s);
    for (const char* line : {"\n  \"sessions\": [],\n", "\n  \"credentials\": [],\n", "\n  \"tombstones\": []\n",
                             "\n      \"buttons\": [],\n", "\n  \"last_profile\": null,\n", "\n  \"theme\": null,\n",
                             "\n    \"cursor_color\": null,\n", "\n    \"x\": null,\n", "\n    \"width\": null,\n",
                             "\n    \"height\": 759.5,\n", "\n    \"font_size\": 14.0,\n",
                             "\n    \"foreground\": [\n      0,\n      0,\n      0\n    ],\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.back(), '}');

    SessionProfile nan_font;
    nan_font.font_size = std::nanf("");
    std::string compact;
    write_session_profile_compact(nan_font, compact);
    EXPECT_NE(compact.find("\"font_size\":null,"), std::string::npos);
}

TEST(ConfigWriters, TextsAreEscapedOnlyWhereNeeded) {
    Credential c{.name = "a\tb\x01/\xC3\xA9\"\\\x7f", .username = "u", .uid = "", .modified = 18446744073709551615ULL};
    std::string out;
    write_credential_compact(c, out);
    EXPECT_EQ(out,
              "{\"name\":\"a\\tb\\u0001/\xC3\xA9\\\"\\\\\x7f\",\"username\":\"u\",\"uid\":\"\","
              "\"modified\":18446744073709551615}");
}

TEST(ConfigWriters, TreesListKeysInByteOrder) {
    EXPECT_EQ(to_json_compact(credential_to_value(Credential{"n", "u", "id", 5})),
              R"({"modified":5,"name":"n","uid":"id","username":"u"})");
    std::string keys;
    const JsonValue tree = settings_to_value(default_settings());
    for (const auto& m : tree.as_object()) keys += m.key + " ";
    EXPECT_EQ(keys,
              "button_bars confirm_multiline_paste credentials dark_theme default_session global_button_bar "
              "last_profile last_script last_script_args last_script_dir last_update_check next_id quick_at_startup "
              "sessions show_command show_manager show_status show_tabs show_toolbar skipped_version sync theme "
              "tombstones update_notifications use_wizard version window ");
    // Record trees hold every field once, in byte order, as a file written in
    // saved order reads back: a session, and a button bar with its buttons.
    SessionProfile profile;
    profile.name = "one";
    const JsonValue profile_tree = session_profile_to_value(profile);
    std::string previous;
    for (const auto& m : profile_tree.as_object()) {
        EXPECT_LT(previous, m.key);
        previous = m.key;
    }
    std::string written;
    write_session_profile_compact(profile, written);
    EXPECT_EQ(to_json_compact(*parse_json(written)), to_json_compact(profile_tree));
    ButtonBar bar;
    bar.name = "bar";
    bar.buttons.push_back(BarButton{});
    bar.buttons.back().label = "go";
    written.clear();
    write_button_bar_compact(bar, written);
    EXPECT_EQ(to_json_compact(*parse_json(written)), to_json_compact(button_bar_to_value(bar)));
    // A float from a record is written by its own shortest digits, from a tree by the widened double's.
    SessionProfile p;
    p.font_size = 13.3F;
    std::string direct;
    write_session_profile_compact(p, direct);
    EXPECT_NE(direct.find("\"font_size\":13.3,"), std::string::npos);
    EXPECT_NE(to_json_compact(session_profile_to_value(p)).find("\"font_size\":13.300000190734863,"), std::string::npos);
    EXPECT_EQ(to_json_compact(rgb_to_value(Rgb{1, 2, 255})), "[1,2,255]");
}

TEST(ConfigWriters, HeldUnreadItemsGoLastAndTurnTheFileIntoASortedTree) {
    EnvGuard env;
    env.set("HOME", std::string(test::kTestHome));
    Settings s = default_settings();
    auto held = parse_json(R"({"name": "broken", "port": "twenty-two"})");
    ASSERT_TRUE(held);
    s.unread_items.push_back(UnreadItem{"sessions", *held});
    s.unread_items.push_back(UnreadItem{"no_such_list", JsonValue::from_u64(1)});  // left out
    const std::string text = settings_file_text(s);
    EXPECT_EQ(text.rfind("{\n  \"button_bars\": [],\n", 0), 0U) << text.substr(0, 40);
    EXPECT_NE(text.find("\n  \"window\": {"), std::string::npos);
    EXPECT_EQ(text.find("no_such_list"), std::string::npos);
    EXPECT_NE(text.find("\n    {\n      \"agent_forward\": false,"), std::string::npos);
    auto tree = parse_json(text);
    ASSERT_TRUE(tree);
    const JsonArray& sessions = tree->as_object().find("sessions")->as_array();
    ASSERT_EQ(sessions.size(), 3U);
    EXPECT_EQ(sessions.back(), *held);
    std::string keys;
    for (const auto& m : tree->as_object()) keys = m.key;
    EXPECT_EQ(keys, "window");
}

TEST(ConfigWriters, SyncItemsAndTombstones) {
    JsonObject fields;
    fields.insert_or_assign("name", JsonValue("a"));
    fields.insert_or_assign("folder", JsonValue("b"));
    fields.insert_or_assign("", JsonValue::from_f64(0.5));
    const SyncItem item{.uid = "0123", .modified = 7, .fields = fields};
    std::string out;
    JsonWriter w(out, JsonStyle::Pretty);
    w.begin_object();
    w.key("sessions");
    w.begin_array();
    write_sync_item_pretty(item, w);
    w.end_array();
    write_tombstones_pretty("tombstones", std::vector<Tombstone>{{"u1", "session", 9}}, w);
    w.end_object();
    EXPECT_EQ(out,
              "{\n"
              "  \"sessions\": [\n"
              "    {\n"
              "      \"uid\": \"0123\",\n"
              "      \"modified\": 7,\n"
              "      \"\": 0.5,\n"
              "      \"folder\": \"b\",\n"
              "      \"name\": \"a\"\n"
              "    }\n"
              "  ],\n"
              "  \"tombstones\": [\n"
              "    {\n"
              "      \"uid\": \"u1\",\n"
              "      \"kind\": \"session\",\n"
              "      \"deleted\": 9\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(ConfigWriters, SyncChangeSignature) {
    Settings s;
    s.global_button_bar = "g";
    s.tombstones = {{"u", "credential", 3}};
    s.sync = {true, "/sync"};
    std::string profile;
    write_session_profile_compact(s.default_session, profile);
    EXPECT_EQ(sync_change_signature(s),
              "[[],[],[]," + profile + R"(,"g",[{"uid":"u","kind":"credential","deleted":3}]]{"enabled":true,"folder":"/sync"})");
}

// write -> read -> write gives the same bytes in every form, and the record read
// equals the one written. Equal bytes of the direct forms also mean equal float
// bit patterns, since the shortest text of a finite float is unique to it.
TEST(ConfigWriters, RoundTripsOfRandomRecords) {
    test::RandomRecords random(20240611);
    for (int round = 0; round < 40; ++round) {
        const SessionProfile p = random.make<SessionProfile>();
        std::string compact;
        write_session_profile_compact(p, compact);
        auto back = read_whole_text(compact, read_session_profile);
        ASSERT_TRUE(back) << back.error().text() << "\n" << compact;
        EXPECT_EQ(*back, p);
        std::string again;
        write_session_profile_compact(*back, again);
        ASSERT_EQ(again, compact);

        std::string tree_text = to_json_pretty(session_profile_to_value(p));
        auto tree = parse_json(tree_text);
        ASSERT_TRUE(tree) << tree.error().text();
        auto from_tree = read_session_profile_value(std::move(*tree));
        ASSERT_TRUE(from_tree) << from_tree.error().text();
        EXPECT_EQ(*from_tree, p);
        ASSERT_EQ(to_json_pretty(session_profile_to_value(*from_tree)), tree_text);
    }
    for (int round = 0; round < 12; ++round) {
        const Settings s = random.make<Settings>();
        const std::string text = settings_file_text(s);
        auto back = settings_from_text(text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, s);
        ASSERT_EQ(settings_file_text(*back), text);

        const std::string sorted = to_json_pretty(settings_to_value(s));
        auto tree = parse_json(sorted);
        ASSERT_TRUE(tree) << tree.error().text();
        auto from_tree = read_settings_value(std::move(*tree));
        ASSERT_TRUE(from_tree) << from_tree.error().text();
        EXPECT_EQ(*from_tree, s);
        ASSERT_EQ(to_json_pretty(settings_to_value(*from_tree)), sorted);

        for (const auto& bar : s.button_bars) {
            std::string c1, c2;
            write_button_bar_compact(bar, c1);
            auto b = read_whole_text(c1, read_button_bar);
            ASSERT_TRUE(b) << b.error().text();
            write_button_bar_compact(*b, c2);
            EXPECT_EQ(c1, c2);
        }
    }
}

}  // namespace
}  // namespace kv
