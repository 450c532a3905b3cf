/*
 * Checks the bbsdir requests that a script can send: add, remove, accept, open, state, connect,
 * save and update. Most tests go through ScriptHarness, which turns JSON text into a request,
 * passes it to run_bbsdir_request with a directory in a temporary folder, and turns the reply back
 * into text to compare. Requests in a test share that directory, so their order matters. Results
 * are checked in the reply, in memory and, for changes to entries, in the saved file. The update
 * test replaces the download program with a script that it can hold and release.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bbs/script_ops.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// A literal that is not valid JSON fails the test here, and the empty object returned lets the
// rest run on instead of reading a missing value.
JsonObject object_of(std::string_view text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed || !parsed->is_object()) return {};
    return parsed->take_object();
}

// The reply as the script sees it: the result's compact JSON, or "error: " and the sentence.
std::string reply_text(const std::expected<JsonValue, std::string>& reply) {
    if (!reply) return "error: " + reply.error();
    return to_json_compact(*reply);
}

struct ScriptHarness {
    TempFolder config;
    BbsDirectory dir;
    Settings settings;
    std::vector<SessionProfile> opened;
    // While set, open_profile_tab returns this text as its error and records no tab.
    std::optional<std::string> open_failure;
    BbsScriptEnv env;

    ScriptHarness() {
        // Loading from the temporary folder ties the directory to it, so later saves land where
        // saved_file() reads them.
        load_bbs_directory_from(dir, config.path());
        env.open.settings = &settings;
        env.open.open_profile_tab = [this](SessionProfile p) -> std::expected<std::uint64_t, std::string> {
            if (open_failure) return std::unexpected(*open_failure);
            opened.push_back(std::move(p));
            return opened.size();
        };
        env.open.save_settings = [](const Settings&) -> std::expected<void, std::string> { return {}; };
    }
    std::string run(std::string_view op, std::string_view request = "{}") {
        return reply_text(run_bbsdir_request(dir, env, op, object_of(request)));
    }
    // Gives null when no board has the name. Ask again after a request that adds or removes
    // boards, since the pointer aims into the directory's own entries.
    const Entry* named(std::string_view name) {
        auto id = find_bbs_entry_by_name(dir, name);
        return id ? find_bbs_entry(dir, *id) : nullptr;
    }
    // A board that a downloaded list brought, with a newer address waiting.
    std::string add_listed(std::string name) {
        Entry e;
        e.id = "listed-" + name;
        e.name = std::move(name);
        e.protocol = "Telnet";
        e.host = "old.example";
        e.port = 23;
        e.source = "Synchronet BBS List";
        // Protocol, host and port all differ from the current address, so accepting it is visible
        // in each of them.
        e.newer = Address{"SSH2", "new.example", 2222};
        upsert_bbs_entry(dir, e);
        return e.id;
    }
    std::string saved_file() { return test::read_text_file(config.path() / "bbs-directory.json"); }
};

TEST(BbsScriptOps, AddReadsEntriesAndRefusesNamelessOnes) {
    ScriptHarness h;
    struct Case {
        const char* request;
        const char* error;  // nullptr: added
    };
    // An entry may be an object or an array in the order id, name, protocol, host. A port of 0
    // means the protocol's default, but 70000 refuses the whole entry, unlike in a downloaded
    // list, where it falls back to the default.
    const Case cases[] = {
        {R"({"entry":{"name":"Board One","host":"one.example","protocol":"Telnet"}})", nullptr},
        {R"({"entry":{"name":"Rlogin Board","host":"rl.example","protocol":"RLogin","port":0,"source":"builtin",)"
         R"("connections":9,"lastConnected":"2024-01-01T00:00:00Z"}})",
         nullptr},
        {R"({"entry":["ignored-id","Listed Form","SSH2","arr.example"]})", nullptr},
        {R"({"entry":5})", "A BBS needs a name and an address."},
        {R"({"entry":"Board"})", "A BBS needs a name and an address."},
        {R"({})", "A BBS needs a name and an address."},
        {R"({"entry":null})", "A BBS needs a name and an address."},
        {R"({"entry":{"name":"  ","host":"x.example"}})", "A BBS needs a name and an address."},
        {R"({"entry":{"name":"No Host","host":" \t"}})", "A BBS needs a name and an address."},
        {R"({"entry":{"name":"Bad Port","host":"x.example","port":70000}})", "A BBS needs a name and an address."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Lets the refused cases show that they left nothing behind in the directory.
        const std::size_t before = h.dir.entries.size();
        auto reply = run_bbsdir_request(h.dir, h.env, "bbsdir.add", object_of(c.request));
        if (c.error) {
            EXPECT_EQ(reply_text(reply), std::string("error: ") + c.error);
            EXPECT_EQ(h.dir.entries.size(), before);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        const JsonValue* id = reply->as_object().find("id");
        ASSERT_TRUE(id && id->is_string());
        EXPECT_EQ(reply->as_object().size(), 1u);
        const Entry* added = find_bbs_entry(h.dir, id->as_string());
        ASSERT_NE(added, nullptr);
        // A script cannot pass its board off as built in or already used: the RLogin case sends
        // source "builtin", 9 connections and a date, and all three are replaced.
        EXPECT_EQ(added->source, "manual");
        EXPECT_EQ(added->connections, 0u);
        EXPECT_TRUE(added->lastConnected.empty());
        // Saved at once.
        EXPECT_NE(h.saved_file().find(id->as_string()), std::string::npos);
    }
    ASSERT_NE(h.named("board one"), nullptr);
    EXPECT_EQ(h.named("board one")->port, 23);
    EXPECT_EQ(h.named("rlogin board")->port, 513);
    EXPECT_EQ(h.named("listed form")->port, 22);
    // The id in the array form is not taken over, so a script cannot choose or overwrite one.
    EXPECT_NE(h.named("listed form")->id, "ignored-id");
}

TEST(BbsScriptOps, RemoveAcceptOpenStateAndUnknownNames) {
    ScriptHarness h;
    h.run("bbsdir.add", R"({"entry":{"name":"Board One","host":"one.example"}})");
    h.run("bbsdir.add", R"({"entry":{"name":"Board Two","host":"two.example"}})");
    const std::string listed = h.add_listed("Far Away");
    const std::string builtin(kBuiltinEntryId);

    struct Step {
        const char* op;
        std::string request;
        const char* reply;
    };
    // The steps run in order on one directory. The second "Board One" removal is refused because
    // the first took the board, and the second accept because the first used up the waiting
    // address.
    const Step steps[] = {
        // Names are found trimmed and without regard to case; an id that names nothing falls back to the name.
        {"bbsdir.remove", R"({"name":"  bOARD one "})", R"({"ok":true})"},
        {"bbsdir.remove", R"({"name":"Board One"})", R"({"ok":false})"},
        {"bbsdir.remove", R"({"id":"no-such-id","name":"BOARD TWO"})", R"({"ok":true})"},
        {"bbsdir.remove", R"({"id":")" + builtin + R"("})", R"({"ok":false})"},
        {"bbsdir.remove", R"({})", R"({"ok":false})"},
        // A listed board that was never used has nothing to forget.
        {"bbsdir.remove", R"({"id":")" + listed + R"("})", R"({"ok":false})"},
        {"bbsdir.accept", R"({"name":"far away"})", R"({"ok":true})"},
        {"bbsdir.accept", R"({"id":")" + listed + R"("})", R"({"ok":false})"},
        {"bbsdir.accept", R"({"name":"nobody"})", R"({"ok":false})"},
        {"bbsdir.open", R"({})", R"({})"},
        {"bbsdir.frobnicate", R"({})", "error: Unknown bbsdir request."},
        {"bbsdir.", R"({})", "error: Unknown bbsdir request."},
        {"bbsdir.save", R"({"name":"nobody"})", "error: No such BBS in the directory."},
        {"bbsdir.connect", R"({})", "error: No such BBS in the directory."},
    };
    for (const Step& s : steps) EXPECT_EQ(h.run(s.op, s.request), s.reply) << s.op << " " << s.request;

    EXPECT_EQ(h.named("board one"), nullptr);
    EXPECT_EQ(h.named("board two"), nullptr);
    // The built-in board has to outlast the attempt to remove it by id.
    ASSERT_NE(find_bbs_entry(h.dir, builtin), nullptr);
    const Entry* moved = find_bbs_entry(h.dir, listed);
    // Accepting moves the waiting address into the entry and clears newer, so the offer is not
    // made twice.
    EXPECT_EQ(moved->host, "new.example");
    EXPECT_EQ(moved->port, 2222);
    EXPECT_FALSE(moved->newer);
    // Each change reached the file.
    auto saved = bbs_file_data_from_text(h.saved_file());
    ASSERT_TRUE(saved);
    // Compares whole entries and their order, so a field that was changed in memory but not
    // written would show up here.
    EXPECT_EQ(saved->entries, h.dir.entries);
    // bbsdir.open answers with a bare {}, so its effect has to be checked here.
    EXPECT_TRUE(h.dir.visible);
    EXPECT_TRUE(is_bbsdir_op("bbsdir.anything"));
    // The dot belongs to the prefix, so a longer word that merely starts with "bbsdir" is not
    // taken for a request.
    EXPECT_FALSE(is_bbsdir_op("bbsdirs"));
}

TEST(BbsScriptOps, StateListsEveryShownEntryWithItsGroup) {
    ScriptHarness h;
    h.run("bbsdir.add", R"({"entry":{"name":"zeta","host":"z.example"}})");
    h.run("bbsdir.add", R"({"entry":{"name":"Alpha","host":"a.example","description":"Ünïcode"}})");
    const std::string listed = h.add_listed("Listed Board");
    h.dir.status = "Ready.";

    auto reply = run_bbsdir_request(h.dir, h.env, "bbsdir.state", {});
    ASSERT_TRUE(reply);
    // state and lists refer into reply, so neither may be used once reply is assigned again
    // further down.
    const JsonObject& state = reply->as_object();
    std::vector<std::string> keys;
    for (const auto& [key, value] : state) keys.push_back(key);
    // The object gives its keys in alphabetical order, which is also why replies can be compared
    // as text in the other tests.
    EXPECT_EQ(keys, (std::vector<std::string>{"busy", "entries", "lists", "status", "visible"}));
    EXPECT_EQ(state.find("busy")->as_bool(), false);
    EXPECT_EQ(state.find("visible")->as_bool(), false);
    EXPECT_EQ(state.find("status")->as_string(), "Ready.");

    const JsonArray& lists = state.find("lists")->as_array();
    ASSERT_EQ(lists.size(), h.dir.lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i)
        EXPECT_EQ(lists[i], write_bbs_list_source(h.dir.lists[i]));

    struct Shown {
        std::string group, name;
        bool operator==(const Shown&) const = default;
    };
    std::vector<Shown> shown;
    for (const JsonValue& e : state.find("entries")->as_array()) {
        // A copy, because the group is erased from it below and the reply must stay as it was.
        JsonObject entry = e.as_object();
        shown.push_back({entry.find("group")->as_string(), entry.find("name")->as_string()});
        // Apart from its group, each element is the entry's own JSON form.
        const std::string id = entry.find("id")->as_string();
        entry.erase("group");
        EXPECT_EQ(JsonValue(entry), write_bbs_entry(*find_bbs_entry(h.dir, id)));
    }
    const std::string builtin_name = find_bbs_entry(h.dir, kBuiltinEntryId)->name;
    // The built-in board stands under Recent although nothing has connected to it. The user's own
    // boards follow, sorted by name and not in the order they were added, and then the listed
    // board under the name of its source.
    EXPECT_EQ(shown, (std::vector<Shown>{{"Recent", builtin_name},
                                         {"Your BBS systems", "Alpha"},
                                         {"Your BBS systems", "zeta"},
                                         {"Synchronet BBS List", "Listed Board"}}));

    // A used board moves to Recent.
    record_bbs_connection(h.dir, listed);
    reply = run_bbsdir_request(h.dir, h.env, "bbsdir.state", {});
    ASSERT_TRUE(reply);
    const JsonArray& after = reply->as_object().find("entries")->as_array();
    // Still four: the used board changes group and is not shown a second time. It comes right
    // after the built-in one.
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[1].as_object().find("group")->as_string(), "Recent");
    EXPECT_EQ(after[1].as_object().find("id")->as_string(), listed);
}

TEST(BbsScriptOps, ConnectAndSave) {
    ScriptHarness h;
    h.run("bbsdir.add", R"({"entry":{"name":"Secure","host":"ssh.example","protocol":"SSH2"}})");
    h.run("bbsdir.add", R"({"entry":{"name":"Board","host":"board.example","protocol":"Telnet"}})");

    struct Step {
        const char* op;
        const char* request;
        const char* reply;
        // A running total, not a count for the step. A step that opens nothing repeats the number
        // of the one before.
        std::size_t opened;  // tabs opened so far
    };
    // The order carries state: the failed "ssh" answer must leave the question open so that the
    // next step can supply "sysop". Connect replies with an empty message on success, while save
    // passes on its sentence. Board needs no login question, so the "telnet" given in the last
    // step changes nothing.
    const Step steps[] = {
        // An SSH board without a user name: the window asks how to log in.
        {"bbsdir.save", R"({"name":"secure"})", R"({"message":"Choose how to log in.","ok":true})", 0},
        {"bbsdir.connect", R"({"name":"secure"})", R"({"message":"","ok":true})", 0},
        {"bbsdir.connect", R"({"name":"secure","via":"ssh"})",
         R"({"message":"SSH needs your user name on this BBS.","ok":false})", 0},
        {"bbsdir.connect", R"({"name":"secure","via":"ssh","username":"  sysop "})", R"({"message":"","ok":true})", 1},
        {"bbsdir.connect", R"({"name":"Board"})", R"({"message":"","ok":true})", 2},
        {"bbsdir.save", R"({"name":"Board"})", R"({"message":"Saved as session Board.","ok":true})", 2},
        {"bbsdir.save", R"({"name":"Board","via":"telnet"})", R"({"message":"Saved as session Board (2).","ok":true})",
         2},
    };
    for (const Step& s : steps) {
        // Reset for each step, or a window shown by an earlier question would hide whether this
        // step opened it.
        h.dir.visible = false;
        EXPECT_EQ(h.run(s.op, s.request), s.reply) << s.op << " " << s.request;
        EXPECT_EQ(h.opened.size(), s.opened) << s.op << " " << s.request;
        // The window shows exactly when it has a question to ask.
        EXPECT_EQ(h.dir.visible, std::string_view(s.reply).find("Choose") != std::string_view::npos ||
                                     (std::string_view(s.op) == "bbsdir.connect" && s.opened == 0 &&
                                      std::string_view(s.reply).find("\"ok\":true") != std::string_view::npos))
            << s.op << " " << s.request;
    }
    ASSERT_EQ(h.opened.size(), 2u);
    EXPECT_EQ(h.opened[0].hostname, "ssh.example");
    EXPECT_EQ(h.opened[0].username, "sysop");
    EXPECT_EQ(h.opened[1].protocol, Protocol::Telnet);
    EXPECT_EQ(h.settings.sessions.size(), 2u);
    // One connect and two saves give a count of 1, since saving does not count.
    EXPECT_EQ(h.named("board")->connections, 1u);

    // A tab that cannot be opened is the script's "ok": false with the reason.
    h.open_failure = "Host name is empty.";
    EXPECT_EQ(h.run("bbsdir.connect", R"({"name":"Board"})"), R"({"message":"Host name is empty.","ok":false})");
    // The count is raised for a tab that really opened, so the failed attempt leaves it at 1.
    EXPECT_EQ(h.named("board")->connections, 1u);
}

// Stands in for curl: waits until the test lets it go, then fails.
fs::path write_held_curl(const fs::path& folder) {
    const fs::path program = folder / "held-curl";
    // The script polls every 0.02 seconds for a file named "go" beside it and has no time limit of
    // its own, so a test that starts it must create that file. Mode 0755 makes it executable, and
    // exit code 7 makes the download count as failed.
    test::write_text_file(program,
                          "#!/bin/sh\nwhile [ ! -e \"" + (folder / "go").string() +
                              "\" ]; do sleep 0.02; done\necho 'held curl failed' >&2\nexit 7\n",
                          0755);
    return program;
}

TEST(BbsScriptOps, UpdateRunsInTheBackgroundAndStateTakesResults) {
    ScriptHarness h;
    TempFolder tools;
    h.env.downloads.curl_program = write_held_curl(tools.path()).string();
    EXPECT_EQ(h.run("bbsdir.update"), "{}");
    // Each call sends a real bbsdir.state request. The wait loop below sends no other, so the end
    // of the download has to be noticed through these calls. A failed request reads as not busy.
    auto busy = [&h] {
        auto state = run_bbsdir_request(h.dir, h.env, "bbsdir.state", {});
        return state && state->as_object().find("busy")->as_bool();
    };
    EXPECT_TRUE(busy());
    // Asked twice because reading the state must not itself end the busy state while the program
    // is still held.
    EXPECT_TRUE(busy());
    // A second update while the first runs starts nothing more.
    EXPECT_EQ(h.run("bbsdir.update"), "{}");

    // Releases the held program. This must come after the busy checks, which rely on the download
    // being unable to finish.
    test::write_text_file(tools.path() / "go", "");
    // The limit keeps a stuck download from hanging the test. If it runs out, the busy check after
    // the loop fails instead.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (busy() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto state = run_bbsdir_request(h.dir, h.env, "bbsdir.state", {});
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->as_object().find("busy")->as_bool());
    const std::string status = state->as_object().find("status")->as_string();
    EXPECT_NE(status.find("download failed"), std::string::npos) << status;

    // With no lists there is nothing to start. The reply is still {}, and the reason appears in
    // the directory's status.
    h.dir.lists.clear();
    EXPECT_EQ(h.run("bbsdir.update"), "{}");
    EXPECT_EQ(h.dir.status, "There are no lists to update. Press Lists… to add one.");
}

TEST(BbsScriptOps, LoadsTheDirectoryFirst) {
    TempFolder config;
    test::EnvGuard env;
    // Set before the request, because the directory is loaded during that call and takes its
    // folder from this variable.
    env.set("KELVARAN_CONFIG", config.path().string());
    BbsDirectory dir;
    // Left without settings or callbacks, since a refused request needs none of them.
    BbsScriptEnv script_env;
    // Even an unknown name loads the directory before it is refused.
    auto reply = run_bbsdir_request(dir, script_env, "bbsdir.nothing", {});
    EXPECT_EQ(reply_text(reply), "error: Unknown bbsdir request.");
    EXPECT_TRUE(dir.loaded);
    EXPECT_EQ(dir.config_folder, config.path());
    // The folder holds no directory file yet, so the built-in board has to come from the load
    // itself.
    ASSERT_NE(find_bbs_entry(dir, kBuiltinEntryId), nullptr);
}

}  // namespace
}  // namespace kv
