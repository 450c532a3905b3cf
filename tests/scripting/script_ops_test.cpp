// Script operations against a headless application object: request JSON in,
// reply JSON out, byte for byte. The tabs run a real local program in a
// pseudo terminal (cat, so the screen holds exactly what the test sends).
#include "scripting/script_ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "scripting/script_dialogs.hpp"
#include "scripting/script_runtime.hpp"
#include "scripting/cat_session.hpp"
#include "support/env_guard.hpp"
#include "support/memory_clipboard.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "tok";
// Replies are compared as whole strings, so expected texts must have no spaces and their keys in
// alphabetical order: "error" before "ok", "ok" before "result".
constexpr std::string_view kGone = R"({"error":"Tab was closed or does not exist.","ok":false})";
constexpr std::string_view kEmptyOk = R"({"ok":true,"result":{}})";

using test::MemoryClipboard;

struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a string of its
        // own that it may change.
        std::string pattern = (fs::temp_directory_path() / "kv-ops-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The overload with an error code doesn't throw on a failed removal; an exception leaving
        // a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

SessionProfile saved_session(std::uint64_t id, std::string name, Protocol protocol, std::string host) {
    SessionProfile p = default_session_profile();
    p.id = id;
    p.name = std::move(name);
    p.folder = "lab";
    p.protocol = protocol;
    p.hostname = std::move(host);
    p.port = 2323;
    return p;
}

using test::cat_session;

// Feeds requests straight into the dispatcher without a server or window. No event loop runs here:
// tabs move on only when the test polls them, and held requests only when it calls
// poll_pending_requests. The order of the members matters, because the constructor builds app from
// settings() and environment(), and the latter uses saved, clipboard and now.
struct OpsFixture {
    // The directory operations read the configuration folder: a private one.
    TempFolder config;
    test::EnvGuard env;
    // Gets one entry for each save, so its size tells how often the application stored its
    // settings. Shared, because the save function inside app holds it too.
    std::shared_ptr<std::vector<Settings>> saved = std::make_shared<std::vector<Settings>>();
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    // The time the application sees. It stands still until a test changes it, which lets waits of
    // a second be tested without waiting.
    std::shared_ptr<Instant> now = std::make_shared<Instant>(std::chrono::steady_clock::now());
    AppState app;
    ScriptRuntime runtime;

    OpsFixture() : app(new_app_state(settings(), environment())) { env.set("KELVARAN_CONFIG", config.path.string()); }

    Settings settings() {
        Settings s;
        // Two saved sessions with ids 2 and 5. The cat session is at index 1, which the checks on
        // saved settings rely on.
        s.sessions = {saved_session(2, "router", Protocol::Telnet, "10.0.0.1"), cat_session(5)};
        s.sessions[1].name = "saved cat";
        s.sessions[1].folder = "lab";
        return s;
    }
    AppEnvironment environment() {
        AppEnvironment env;
        // The lambda holds the shared pointer and reads through it on each call, so a later change
        // of *now is seen at once.
        env.clock.steady = [n = now] { return *n; };
        env.save_settings = [s = saved](const Settings& settings) -> std::expected<void, std::string> {
            s->push_back(settings);
            return {};
        };
        env.clipboard = clipboard;
        return env;
    }

    // Runs one request line; the reply line, or "(none)" while it is not answered.
    std::string ask(std::string_view line) {
        // Each request gets its own one-shot channel. The receiving end is stored before the
        // dispatch, so that a reply given later, after a wait or a dialog button, still has
        // somewhere to arrive.
        auto [sender, receiver] = oneshot<std::string>();
        receivers.push_back(std::move(receiver));
        auto parsed = parse_script_request(with_token(line), kToken);
        EXPECT_TRUE(parsed.has_value()) << line;
        // Stops here after the recorded failure, because the lines below read the parsed request.
        if (!parsed) return "(unparsed)";
        dispatch_script_request(
            app, runtime, QueuedScriptRequest{std::move(sender), parsed->op, parsed->tab, std::move(parsed->request)});
        return last_reply();
    }
    // The reply of the most recent request, once it came.
    std::string last_reply() {
        auto reply = receivers.back().try_recv();
        return reply ? *reply : std::string("(none)");
    }
    static std::string with_token(std::string_view line) {
        std::string out(line);
        // Puts the token right after the opening brace: {"op":"tabs"} becomes
        // {"token":"tok","op":"tabs"}. The request must have at least one member of its own, or
        // the added comma would make it invalid JSON.
        out.insert(1, std::string("\"token\":\"") + std::string(kToken) + "\",");
        return out;
    }

    void poll_tabs() {
        for (TabEntry& entry : app.tabs) poll_tab(entry.tab);
    }
    // Polls the tabs before each look at the condition. Without that, output of the child process
    // would never reach the transcript or the screen.
    bool until(const std::function<bool()>& condition) {
        return test::wait_until([&] {
            poll_tabs();
            return condition();
        });
    }
    // Looks the tab up by id each time, since its index changes when a tab before it closes. The
    // id must belong to an open tab.
    TerminalTab& tab(std::uint64_t id) { return app.tabs[*tab_index(app, id)].tab; }
    // Opens a cat tab through "connect" and waits until it is connected.
    std::uint64_t open_cat() {
        const std::string reply =
            ask(R"({"op":"connect","profile":{"name":"cat","protocol":"Local Shell","shell":"/bin/cat"}})");
        EXPECT_TRUE(reply.starts_with(R"({"ok":true,"result":{"id":")")) << reply;
        // A new tab goes to the end of the list, so its id is read there and not cut out of the
        // reply.
        const std::uint64_t id = app.tabs.back().id;
        EXPECT_TRUE(until([&] { return tab(id).state == TabState::Connected; })) << tab(id).status_text;
        return id;
    }
    // Waits until the tab's received text ends with the text.
    bool received(std::uint64_t id, std::string_view text) {
        // Text sent to cat normally comes back twice, once as the terminal's echo and once as
        // cat's output. Tests therefore wait for the doubled text; waiting for one copy could end
        // between the two.
        return until([&] { return transcript_text(tab(id).transcript).ends_with(text); });
    }

    std::deque<Receiver<std::string>> receivers;  // references stay valid as it grows
};

struct Case {
    std::string request;
    std::string reply;
};

// Sends the rows in order to the same fixture, so a row sees the effects of those before it, such
// as a "config.set" followed by a "config.get". The request is printed on a mismatch to show which
// row failed.
void expect_replies(OpsFixture& f, const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(f.ask(c.request), c.reply) << c.request;
}

// With no tab open, an unknown name is answered like a missing tab, because the tab is settled
// before the name is reported. Names starting with "bbsdir." get their own error whether or not a
// tab is given. The file dialog answers with an empty path at once, as no pick_file hook is set.
TEST(ScriptOps, WithoutTabs) {
    OpsFixture f;
    expect_replies(
        f, {
               {R"({"op":"tabs"})", R"({"ok":true,"result":{"tabs":[]}})"},
               {R"({"op":"info"})", std::string(kGone)},
               {R"({"op":"frobnicate"})", std::string(kGone)},
               {R"({"op":""})", std::string(kGone)},
               {R"({"op":"version"})", R"({"ok":true,"result":{"version":"1.11.7"}})"},
               {R"({"op":"profiles"})",
                R"({"ok":true,"result":{"sessions":[{"folder":"lab","host":"10.0.0.1","id":"2","name":"router",)"
                R"("protocol":"Telnet"},{"folder":"lab","host":"","id":"5","name":"saved cat","protocol":"Local Shell"}]}})"},
               {R"({"op":"bbsdir.frob"})", R"({"error":"Unknown bbsdir request.","ok":false})"},
               {R"({"op":"bbsdir.frob","tab":"9"})", R"({"error":"Unknown bbsdir request.","ok":false})"},
               {R"({"op":"connect","profileId":99})", R"({"error":"No saved session has that id.","ok":false})"},
               {R"({"op":"connect","profileId":-1})", R"({"error":"No saved session has that id.","ok":false})"},
               {R"({"op":"connect","profileId":"two"})", R"({"error":"No saved session has that id.","ok":false})"},
               {R"({"op":"connect"})", R"({"error":"connect needs a profileId or a profile table.","ok":false})"},
               {R"({"op":"connect","profile":[1]})",
                R"({"error":"connect needs a profileId or a profile table.","ok":false})"},
               {R"({"op":"connect","profile":{"uid":"x"}})",
                R"({"error":"The session id cannot be changed.","ok":false})"},
               {R"({"op":"connect","profile":{"protocol":"LocalShell"}})",
                R"({"error":"Unknown protocol: LocalShell","ok":false})"},
               {R"({"op":"connect","profile":{"protocol":"Telnet"}})",
                R"({"error":"Enter a hostname or IP address.","ok":false})"},
               {R"({"op":"clipboard.set","text":"from a script"})", std::string(kEmptyOk)},
               {R"({"op":"clipboard.get"})", R"({"ok":true,"result":{"text":"from a script"}})"},
               {R"({"op":"dialog.file","title":"Pick"})", R"({"ok":true,"result":{"path":""}})"},
           });
    // None of the refused connects may leave a half-made tab behind.
    EXPECT_TRUE(f.app.tabs.empty());
    EXPECT_EQ(f.clipboard->text, "from a script");
    EXPECT_FALSE(f.app.quit_requested);
    // Quit only raises a flag, so the script still gets its reply before the program ends.
    EXPECT_EQ(f.ask(R"({"op":"quit"})"), kEmptyOk);
    EXPECT_TRUE(f.app.quit_requested);
}

TEST(ScriptOps, TabResolution) {
    OpsFixture f;
    const std::uint64_t first = f.open_cat();
    const std::uint64_t second = f.open_cat();
    ASSERT_EQ(first, 1u);
    ASSERT_EQ(second, 2u);
    // Makes the first tab active by index, 0, while its id is 1. Opening the second tab had moved
    // the focus there.
    f.app.active_tab = 0;
    // All these spellings lead to the first tab. It has id 1 and is also the active one, so the
    // null and true rows don't tell which of the two was meant.
    for (std::string tab : {R"()", R"(,"tab":"active")", R"(,"tab":"1")", R"(,"tab":"+1")", R"(,"tab":1)",
                            R"(,"tab":null)", R"(,"tab":true)"}) {
        // A region of one blank cell gives an empty text and not a space.
        const std::string reply = f.ask(R"({"op":"screen.region","top":1,"left":1,"bottom":1,"right":1)" + tab + "}");
        EXPECT_EQ(reply, R"({"ok":true,"result":{"text":""}})") << tab;
        EXPECT_EQ(f.ask(R"({"op":"caption","value":"c")" + tab + "}"), kEmptyOk);
    }
    EXPECT_EQ(f.tab(first).title, "c");
    // The second tab keeps its title, so none of the caption requests above went to the wrong tab.
    EXPECT_EQ(f.tab(second).title, "cat");
    // An id must be a whole positive number without blanks or fractions. The last value is 2^64 +
    // 1: a conversion that wrapped around would turn it into 1 and silently pick the first tab.
    for (std::string tab : {R"(,"tab":"")", R"(,"tab":"-1")", R"(,"tab":"+")", R"(,"tab":"-")", R"(,"tab":"3")",
                            R"(,"tab":" 1")", R"(,"tab":"1.0")", R"(,"tab":1.5)", R"(,"tab":"18446744073709551617")"})
        EXPECT_EQ(f.ask(R"({"op":"info")" + tab + "}"), kGone) << tab;
    // Once a tab is found, an unknown name gets an error of its own with the name in it. Names are
    // case sensitive, so "Tabs" is unknown while "tabs" works.
    expect_replies(f, {
                          {R"({"op":"frobnicate","tab":"2"})", R"({"error":"Unknown request: frobnicate","ok":false})"},
                          {R"({"op":"","tab":"2"})", R"({"error":"Unknown request: ","ok":false})"},
                          {R"({"op":"Tabs"})", R"({"error":"Unknown request: Tabs","ok":false})"},
                          {R"({"op":"tabs"})",
                           R"({"ok":true,"result":{"tabs":[{"caption":"c","id":"1"},{"caption":"cat","id":"2"}]}})"},
                      });
}

TEST(ScriptOps, InfoSendStreamAndScreen) {
    OpsFixture f;
    const std::uint64_t id = f.open_cat();
    expect_replies(f, {
                          {R"({"op":"info"})",
                           R"({"ok":true,"result":{"active":true,"caption":"cat","column":1,"columns":80,"connected":true,)"
                           R"("encoding":"UTF-8","id":"1","locked":false,"logging":false,"profileId":"","row":1,"rows":24,)"
                           R"("status":"Connected","streamEnd":0}})"},
                          {R"({"op":"send","text":"abc\r"})", R"({"ok":true,"result":{"sent":true}})"},
                      });
    // "abc\r" comes back as the echo and as cat's output, each "abc\r\n". That makes 10
    // characters, the end position in the replies below.
    ASSERT_TRUE(f.received(id, "abc\r\nabc\r\n")) << transcript_text(f.tab(id).transcript);
    // Positions are cut to whole numbers and brought into the held range: 5.9 reads from 5, -3
    // from 0 and 1e30 from the end, 10. A position given as text is ignored and reads from 0.
    // Screen coordinates lose their fraction too, so bottom 2.9 and right 3.5 mean row 2 and
    // column 3.
    expect_replies(
        f, {
               {R"({"op":"stream"})", R"({"ok":true,"result":{"end":10,"start":0,"text":"abc\r\nabc\r\n","truncated":false}})"},
               {R"({"op":"stream","position":5.9})", R"({"ok":true,"result":{"end":10,"start":5,"text":"abc\r\n","truncated":false}})"},
               {R"({"op":"stream","position":-3})", R"({"ok":true,"result":{"end":10,"start":0,"text":"abc\r\nabc\r\n","truncated":false}})"},
               {R"({"op":"stream","position":1e30})", R"({"ok":true,"result":{"end":10,"start":10,"text":"","truncated":false}})"},
               {R"({"op":"stream","position":"5"})", R"({"ok":true,"result":{"end":10,"start":0,"text":"abc\r\nabc\r\n","truncated":false}})"},
               {R"({"op":"screen.region","top":1,"left":1,"bottom":2,"right":3})", R"({"ok":true,"result":{"text":"abc\nabc"}})"},
               {R"({"op":"screen.region","top":2,"left":2,"bottom":2.9,"right":3.5})", R"({"ok":true,"result":{"text":"bc"}})"},
               {R"({"op":"info"})",
                R"({"ok":true,"result":{"active":true,"caption":"cat","column":1,"columns":80,"connected":true,)"
                R"("encoding":"UTF-8","id":"1","locked":false,"logging":false,"profileId":"","row":3,"rows":24,)"
                R"("status":"Connected","streamEnd":10}})"},
               {R"({"op":"send.bytes","base64":"eHl6\r\nDQ=="})", R"({"ok":true,"result":{"sent":true}})"},
               {R"({"op":"send.bytes","base64":"***"})", R"({"error":"Invalid base64 data.","ok":false})"},
               {R"({"op":"selection"})", R"({"ok":true,"result":{"text":""}})"},
               {R"({"op":"zmodem.status"})", R"({"ok":true,"result":{"active":false}})"},
           });
    // The base64 data above had a line break in the middle. Getting the whole text back shows that
    // the break was skipped and both parts were sent.
    ASSERT_TRUE(f.received(id, "xyz\r\nxyz\r\n")) << transcript_text(f.tab(id).transcript);

    const std::string out_of_range = R"({"error":"Screen coordinates are out of range (one-based).","ok":false})";
    // The screen has 24 rows and 80 columns, so 25 and 81 are just outside, and 0 is outside as
    // counting starts at one. Reversed edges and a missing edge are refused too. The values of
    // 1e300 don't fit an integer and must be caught before a conversion.
    for (std::string region : {R"("top":0,"left":1,"bottom":1,"right":1)", R"("top":1,"left":1,"bottom":1,"right":81)",
                               R"("top":2,"left":1,"bottom":1,"right":1)", R"("top":1,"left":3,"bottom":1,"right":2)",
                               R"("top":1,"left":1,"bottom":25,"right":1)", R"("left":1,"bottom":1,"right":1)",
                               R"("top":-1e300,"left":1,"bottom":1e300,"right":1)"})
        EXPECT_EQ(f.ask(R"({"op":"screen.region",)" + region + "}"), out_of_range) << region;
    // The largest region allowed; both end coordinates belong to it.
    const std::string whole = f.ask(R"({"op":"screen.region","top":1,"left":1,"bottom":24,"right":80})");
    EXPECT_TRUE(whole.starts_with(R"({"ok":true,"result":{"text":"abc)")) << whole;

    EXPECT_EQ(f.ask(R"({"op":"clear"})"), kEmptyOk);
    EXPECT_EQ(f.ask(R"({"op":"screen.region","top":1,"left":1,"bottom":1,"right":3})"),
              R"({"ok":true,"result":{"text":""}})");
    // Clearing touches only the screen. The transcript still ends at 20, two exchanges of 10
    // characters, so positions a script remembers stay valid.
    EXPECT_EQ(f.tab(id).transcript.end_position(), 20u) << "clearing sends nothing";

    // A closed tab: nothing sent, the stream answers at once.
    disconnect_tab(f.tab(id));
    // The process ends in its own time, so the requests below have to wait for the closed state.
    ASSERT_TRUE(f.until([&] { return f.tab(id).state == TabState::Closed; }));
    // Sending to a closed tab is no error: the reply is ok with "sent" false. The stream request
    // asks for a wait at the very end of the text, yet is answered immediately, as nothing more
    // can arrive.
    expect_replies(f, {
                          {R"({"op":"send","text":"x"})", R"({"ok":true,"result":{"sent":false}})"},
                          {R"({"op":"send.bytes","base64":"eA=="})", R"({"ok":true,"result":{"sent":false}})"},
                          {R"({"op":"stream","position":20,"wait":1})",
                           R"({"ok":true,"result":{"end":20,"start":20,"text":"","truncated":false}})"},
                      });
}

TEST(ScriptOps, StreamKeepsItsPositionsWhenTheFrontWasDropped) {
    OpsFixture f;
    const std::uint64_t id = f.open_cat();
    Transcript& t = f.tab(id).transcript;
    append_transcript(t, "0123456789", 10, 8);  // drops the older half
    // Makes sure that something really was dropped; otherwise the replies below would prove
    // nothing.
    ASSERT_GT(t.dropped, 0u);
    // The expected replies are built from what the transcript holds, so the test doesn't depend on
    // how much is dropped at a time.
    const std::string held = transcript_text(t);
    const std::string end = std::to_string(t.end_position());
    const std::string dropped = std::to_string(t.dropped);
    // Position 1 lies in the dropped part. The reply starts at the first position still held and
    // sets "truncated", which tells the script that it missed text.
    EXPECT_EQ(f.ask(R"({"op":"stream","position":1})"),
              R"({"ok":true,"result":{"end":)" + end + R"(,"start":)" + dropped + R"(,"text":")" + held +
                  R"(","truncated":true}})");
    // A reader already at the end has missed nothing, so "truncated" is false even though the
    // front is gone.
    EXPECT_EQ(f.ask(R"({"op":"stream","position":)" + end + "}"),
              R"({"ok":true,"result":{"end":)" + end + R"(,"start":)" + end + R"(,"text":"","truncated":false}})");
}

TEST(ScriptOps, HeldStreamReads) {
    OpsFixture f;
    const std::uint64_t id = f.open_cat();
    // Moves the fixture's clock, not real time. A held request notices only at the next
    // poll_pending_requests, so each step is followed by one.
    auto advance = [&](std::chrono::milliseconds d) { *f.now += d; };

    // Nothing arrives: answered empty when the wait ends.
    EXPECT_EQ(f.ask(R"({"op":"stream","position":0,"wait":0.5})"), "(none)");
    poll_pending_requests(f.app, f.runtime);
    EXPECT_EQ(f.last_reply(), "(none)");
    advance(400ms);
    poll_pending_requests(f.app, f.runtime);
    EXPECT_EQ(f.last_reply(), "(none)");
    // 400 ms and 200 ms make 600 ms, past the 0.5 s asked for. At 400 ms the request was still
    // held.
    advance(200ms);
    poll_pending_requests(f.app, f.runtime);
    EXPECT_EQ(f.last_reply(), R"({"ok":true,"result":{"end":0,"start":0,"text":"","truncated":false}})");
    // An answered wait must leave the list, or it would be handled again at the next poll.
    EXPECT_TRUE(f.runtime.stream_waits.empty());

    // A wait of 30 s is held at most one second.
    EXPECT_EQ(f.ask(R"({"op":"stream","position":0,"wait":30,"tab":"1"})"), "(none)");
    // 999 ms is just inside the limit and the 2 ms below make 1001 ms, just past it. The 30 s in
    // the request never come into play.
    advance(999ms);
    poll_pending_requests(f.app, f.runtime);
    EXPECT_EQ(f.last_reply(), "(none)");
    advance(2ms);
    poll_pending_requests(f.app, f.runtime);
    EXPECT_NE(f.last_reply(), "(none)");

    // Text that arrives answers at once.
    EXPECT_EQ(f.ask(R"({"op":"stream","position":0,"wait":1})"), "(none)");
    // The clock isn't moved here, so the reply can only come from the new text. "hi\r\n" twice is
    // 8 characters, the end position in the reply.
    send_text(f.tab(id), "hi\r");
    ASSERT_TRUE(f.received(id, "hi\r\nhi\r\n"));
    poll_pending_requests(f.app, f.runtime);
    EXPECT_EQ(f.last_reply(), R"({"ok":true,"result":{"end":8,"start":0,"text":"hi\r\nhi\r\n","truncated":false}})");

    // The tab closes under a held read.
    EXPECT_EQ(f.ask(R"({"op":"stream","position":8,"wait":1,"tab":"1"})"), "(none)");
    // The next ask adds another receiver, so last_reply() would no longer look at this request.
    // The reference keeps hold of it.
    auto& held = f.receivers.back();
    EXPECT_EQ(f.ask(R"({"op":"close","tab":"1"})"), kEmptyOk);
    EXPECT_TRUE(f.app.tabs.empty());
    // The held read finds its tab gone and reports that at once, though its time isn't up.
    poll_pending_requests(f.app, f.runtime);
    EXPECT_EQ(held.try_recv().value_or("(none)"), kGone);
    EXPECT_EQ(f.ask(R"({"op":"info","tab":"1"})"), kGone);
}

TEST(ScriptOps, SessionOptionsOfATab) {
    OpsFixture f;
    TempFolder temp;
    const std::uint64_t id = f.open_cat();
    // The log goes to a folder of its own that is removed with the test.
    const std::string log = (temp.path / "tab.log").string();
    // "host" and "hostname" name the same option, while "hostName" is unknown. A whole number
    // written as 40.0 is accepted for rows; 40.5 and the text "41" are refused, and the value
    // stays 40. An unset colour reads as null. Starting a log that is already running succeeds
    // again.
    expect_replies(
        f, {
               {R"({"op":"config.get","key":"host"})", R"({"ok":true,"result":{"value":""}})"},
               {R"({"op":"config.set","key":"host","value":"example.test"})", std::string(kEmptyOk)},
               {R"({"op":"config.get","key":"hostname"})", R"({"ok":true,"result":{"value":"example.test"}})"},
               {R"({"op":"config.get","key":"hostName"})", R"({"error":"Unknown option: hostName","ok":false})"},
               {R"({"op":"config.get","key":"protocol"})", R"({"ok":true,"result":{"value":"Local Shell"}})"},
               {R"({"op":"config.get","key":"sshEngine"})", R"j({"ok":true,"result":{"value":"Built-in (libssh)"}})j"},
               {R"({"op":"config.get","key":"cursor_color"})", R"({"ok":true,"result":{"value":null}})"},
               {R"({"op":"config.set","key":"rows","value":40.0})", std::string(kEmptyOk)},
               {R"({"op":"config.get","key":"rows"})", R"({"ok":true,"result":{"value":40}})"},
               {R"({"op":"config.set","key":"rows","value":40.5})", R"({"error":"Invalid value for option rows","ok":false})"},
               {R"({"op":"config.set","key":"rows","value":"41"})", R"({"error":"Invalid value for option rows","ok":false})"},
               {R"({"op":"config.get","key":"rows"})", R"({"ok":true,"result":{"value":40}})"},
               {R"({"op":"config.set","key":"background","value":"#102030"})", std::string(kEmptyOk)},
               {R"({"op":"config.get","key":"background"})", R"({"ok":true,"result":{"value":"#102030"}})"},
               {R"({"op":"config.set","key":"id"})", R"({"error":"The session id cannot be changed.","ok":false})"},
               {R"({"op":"config.set","key":"logPath","value":")" + log + R"("})", std::string(kEmptyOk)},
               {R"({"op":"log.start"})", R"({"ok":true,"result":{"logging":true}})"},
               {R"({"op":"log.start"})", R"({"ok":true,"result":{"logging":true}})"},
           });
    EXPECT_TRUE(f.tab(id).session_log.has_value());
    EXPECT_EQ(f.ask(R"({"op":"log.stop"})"), kEmptyOk);
    EXPECT_FALSE(f.tab(id).session_log.has_value());
    EXPECT_TRUE(fs::exists(log));
    // The options changed the profile held by this tab, which is separate from the list of saved
    // sessions.
    EXPECT_EQ(f.tab(id).profile.hostname, "example.test");
    EXPECT_TRUE(f.saved->empty()) << "config.set leaves the saved sessions alone";
}

TEST(ScriptOps, TabCommands) {
    OpsFixture f;
    TempFolder temp;
    const std::uint64_t first = f.open_cat();
    // A saved session opened by its id, as text and as a number.
    EXPECT_EQ(f.ask(R"({"op":"connect","profileId":"5"})"), R"({"ok":true,"result":{"id":"2"}})");
    EXPECT_EQ(f.ask(R"({"op":"connect","profileId":5})"), R"({"ok":true,"result":{"id":"3"}})");
    // This is an index, not an id: the third tab, with id 3, is at 2. A tab opened by a script
    // becomes the active one.
    EXPECT_EQ(f.app.active_tab, 2u);
    EXPECT_EQ(f.tab(2).title, "saved cat");

    const std::string info = f.ask(R"({"op":"info","tab":"2"})");
    // Ids go out as text, whether the request gave the session id as text or as a number.
    EXPECT_NE(info.find(R"("profileId":"5")"), std::string::npos) << info;

    // Tab 1 was opened from a table in the request, so there is no saved session to write back to;
    // tab 2 came from session 5 and can be saved. An empty caption brings the session's name back,
    // which also shows that saving didn't take "renamed" as the name.
    expect_replies(
        f, {
               {R"({"op":"profile.save","tab":"1"})",
                R"({"error":"This tab is not a saved session; save it first.","ok":false})"},
               {R"({"op":"caption","tab":"2","value":"renamed"})", std::string(kEmptyOk)},
               {R"({"op":"config.set","tab":"2","key":"description","value":"edited"})", std::string(kEmptyOk)},
               {R"({"op":"profile.save","tab":"2"})", std::string(kEmptyOk)},
               {R"({"op":"caption","tab":"2","value":""})", std::string(kEmptyOk)},
               {R"({"op":"sftp","tab":"1"})", R"({"error":"SFTP needs an SSH2 session.","ok":false})"},
               {R"({"op":"action","tab":"1","action":"jump"})", R"({"error":"Unknown action: jump","ok":false})"},
               {R"({"op":"activate","tab":"1"})", std::string(kEmptyOk)},
           });
    EXPECT_EQ(f.tab(2).title, "saved cat");
    // Only profile.save stores the settings; the caption and option changes around it don't.
    ASSERT_EQ(f.saved->size(), 1u);
    EXPECT_EQ(f.saved->back().sessions[1].description, "edited");
    EXPECT_EQ(f.app.active_tab, 0u);

    // Actions: one that moves to another tab keeps its effect, others give
    // the active tab back.
    f.runtime.hooks.run_action = [](AppState& app, std::string_view action) {
        // Stands in for the program's own actions. Only "next-tab" changes something, so any other
        // name shows what the dispatcher does by itself.
        if (action == "next-tab") app.active_tab = (app.active_tab + 1) % app.tabs.size();
    };
    // Starts from the third tab while the actions are aimed at the first. "copy" must give the
    // focus back to index 2. "next-tab" runs with tab 1 in front, so it goes from 0 to 1 and stays
    // there; counted from index 2 it would have wrapped around to 0.
    f.app.active_tab = 2;
    EXPECT_EQ(f.ask(R"({"op":"action","tab":"1","action":"copy"})"), kEmptyOk);
    EXPECT_EQ(f.app.active_tab, 2u);
    EXPECT_EQ(f.ask(R"({"op":"action","tab":"1","action":"next-tab"})"), kEmptyOk);
    EXPECT_EQ(f.app.active_tab, 1u);

    // Detached tabs come to the front without changing the active tab.
    f.runtime.hooks.focus_tab_window = [](AppState&, std::uint64_t id) { return id == 3; };
    // The hook returns true for tab 3, meaning that it has brought a window forward, so the active
    // index in the main window stays at 1.
    EXPECT_EQ(f.ask(R"({"op":"activate","tab":"3"})"), kEmptyOk);
    EXPECT_EQ(f.app.active_tab, 1u);

    // Clone keeps the session id; Zmodem uploads wait for the host.
    EXPECT_EQ(f.ask(R"({"op":"clone","tab":"2"})"), R"({"ok":true,"result":{"id":"4"}})");
    // The copy belongs to the same saved session as tab 2, so only its tab id is new.
    EXPECT_EQ(f.tab(4).profile.id, 5u);
    const fs::path a = temp.path / "a.bin", b = temp.path / "b.bin";
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    // The 5 between the two names is not a path. It is skipped, which is why the reply below
    // counts two files and not three.
    const std::string files = "[\"" + a.string() + "\",5,\"" + b.string() + "\"]";
    // The uploads add to a queue. A list with one missing file is refused as a whole: "files":"x"
    // adds nothing and still reports 2, so a.bin from the refused list was not queued. A folder
    // doesn't count as a file. After the cancel the count is 0.
    expect_replies(
        f, {
               {R"({"op":"zmodem.upload","tab":"1","files":)" + files + "}", R"({"ok":true,"result":{"queued":2}})"},
               {R"({"op":"zmodem.upload","tab":"1","files":[")" + a.string() + R"(",")" + (temp.path / "none").string() + R"("]})",
                R"({"error":"File not found: )" + (temp.path / "none").string() + R"(","ok":false})"},
               {R"({"op":"zmodem.upload","tab":"1","files":[")" + temp.path.string() + R"("]})",
                R"({"error":"File not found: )" + temp.path.string() + R"(","ok":false})"},
               {R"({"op":"zmodem.upload","tab":"1","files":"x"})", R"({"ok":true,"result":{"queued":2}})"},
               {R"({"op":"zmodem.cancel","tab":"1"})", std::string(kEmptyOk)},
               {R"({"op":"zmodem.upload","tab":"1"})", R"({"ok":true,"result":{"queued":0}})"},
               {R"({"op":"disconnect","tab":"1"})", std::string(kEmptyOk)},
           });
    // Disconnecting ends the session but leaves the tab, so info still answers for it. After
    // "close" the same request would report that the tab doesn't exist.
    EXPECT_TRUE(f.until([&] { return f.tab(first).state == TabState::Closed; }));
    const std::string closed = f.ask(R"({"op":"info","tab":"1"})");
    EXPECT_NE(closed.find(R"("active":false)"), std::string::npos) << closed;
}

TEST(ScriptOps, RemoteDesktopTabsRefuseText) {
    OpsFixture f;
    const std::uint64_t id = f.open_cat();
    // Only the protocol in the profile is changed; cat is still running and connected. The
    // refusals can therefore come from nothing but the protocol check.
    f.tab(id).profile.protocol = Protocol::Rdp;
    const std::string refusal = R"({"error":"Sending text is not available for RDP and VNC sessions.","ok":false})";
    // The invalid base64 text gets the refusal and not a base64 error, so the protocol is checked
    // before the data is decoded.
    expect_replies(f, {
                          {R"({"op":"send","text":"x"})", refusal},
                          {R"({"op":"send.bytes","base64":"***"})", refusal},
                          {R"({"op":"log.start"})",
                           R"({"error":"Logging is not available for RDP and VNC sessions.","ok":false})"},
                      });
}

TEST(ScriptOps, OtherCodeAddsOperations) {
    OpsFixture f;
    // The first value of a ScriptOp says whether it needs a tab. With false the operation answers
    // although none is open.
    register_script_op(f.runtime.ops, "bbsdir.state", ScriptOp{false, [](ScriptCall&) {
                                                                  return script_op_ok(JsonValue(JsonObject()));
                                                              }});
    // With true the dispatcher finds the tab first and answers for a missing one itself, so the
    // function can use tab_id() without a check.
    register_script_op(f.runtime.ops, "echo.tab", ScriptOp{true, [](ScriptCall& call) {
                                                              return script_op_ok(JsonValue(std::to_string(call.tab_id())));
                                                          }});
    // A registered name must match in full: "bbsdir.stat" is one letter short of "bbsdir.state"
    // and stays unknown.
    expect_replies(f, {
                          {R"({"op":"bbsdir.state"})", std::string(kEmptyOk)},
                          {R"({"op":"bbsdir.stat"})", R"({"error":"Unknown bbsdir request.","ok":false})"},
                          {R"({"op":"echo.tab"})", std::string(kGone)},
                      });
    f.open_cat();
    // The result may be any JSON value, here a plain string and not an object.
    EXPECT_EQ(f.ask(R"({"op":"echo.tab"})"), R"({"ok":true,"result":"1"})");
}

// Five dialogs are opened before any is answered. They wait in a queue where only the front one
// can be answered, and each script gets its reply when its own dialog is done.
TEST(ScriptOps, DialogsWaitForTheirButtons) {
    OpsFixture f;
    EXPECT_EQ(f.ask(R"({"op":"dialog.message","message":"one"})"), "(none)");
    // The references to the receivers are kept because last_reply() sees only the newest request,
    // while these are answered from the oldest on.
    auto& first = f.receivers.back();
    EXPECT_EQ(f.ask(R"({"op":"dialog.message","message":"two","title":"T"})"), "(none)");
    auto& second = f.receivers.back();
    EXPECT_EQ(f.ask(R"({"op":"dialog.prompt","message":"name?","default":"guest","password":"true"})"), "(none)");
    auto& third = f.receivers.back();
    EXPECT_EQ(f.ask(R"({"op":"dialog.prompt","title":"","password":true})"), "(none)");
    auto& fourth = f.receivers.back();
    EXPECT_EQ(f.ask(R"({"op":"dialog.confirm","message":"sure?","title":null})"), "(none)");
    auto& fifth = f.receivers.back();

    ASSERT_EQ(f.runtime.dialogs.size(), 5u);
    // The application keeps its own count of open script dialogs, which has to match the queue.
    EXPECT_EQ(f.app.script_host.script_dialogs, 5u);
    struct Shown {
        std::string title, message, answer;
        ScriptDialogKind kind;
    };
    // A missing, empty or null title becomes "Script". The third request gave "password" as the
    // text "true", which doesn't count, so it is a plain prompt; only the real true in the fourth
    // hides the input. "default" fills in the answer beforehand.
    std::vector<Shown> expected = {{"Script", "one", "", ScriptDialogKind::Message},
                                   {"T", "two", "", ScriptDialogKind::Message},
                                   {"Script", "name?", "guest", ScriptDialogKind::Prompt},
                                   {"Script", "", "", ScriptDialogKind::PasswordPrompt},
                                   {"Script", "sure?", "", ScriptDialogKind::Confirm}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(f.runtime.dialogs[i].title, expected[i].title) << i;
        EXPECT_EQ(f.runtime.dialogs[i].message, expected[i].message) << i;
        EXPECT_EQ(f.runtime.dialogs[i].answer, expected[i].answer) << i;
        EXPECT_EQ(f.runtime.dialogs[i].kind, expected[i].kind) << i;
    }
    // Acts like a click in the front dialog, with whatever its answer field holds at that moment.
    // Answering removes the dialog, so the next call reaches the one behind it.
    auto press = [&](std::string_view button) {
        ScriptDialog& front = f.runtime.dialogs.front();
        answer_front_script_dialog(f.app, f.runtime, script_dialog_result(front.kind, button, front.answer));
    };
    press("OK");
    EXPECT_EQ(first.try_recv().value_or("(none)"), R"({"ok":true,"result":{"button":"OK"}})");
    // Only the front dialog was answered; the second script is still waiting.
    EXPECT_FALSE(second.try_recv());
    press("OK");
    EXPECT_EQ(second.try_recv().value_or("(none)"), R"({"ok":true,"result":{"button":"OK"}})");
    press("OK");
    EXPECT_EQ(third.try_recv().value_or("(none)"), R"({"ok":true,"result":{"cancelled":false,"text":"guest"}})");
    // Text typed before Cancel must not reach the script: the reply has an empty text and
    // "cancelled" true.
    f.runtime.dialogs.front().answer = "typed";
    press("Cancel");
    EXPECT_EQ(fourth.try_recv().value_or("(none)"), R"({"ok":true,"result":{"cancelled":true,"text":""}})");
    press("No");
    EXPECT_EQ(fifth.try_recv().value_or("(none)"), R"({"ok":true,"result":{"yes":false}})");
    EXPECT_EQ(f.app.script_host.script_dialogs, 0u);

    // The answer to a script that stopped waiting is lost quietly.
    EXPECT_EQ(f.ask(R"({"op":"dialog.confirm"})"), "(none)");
    // Destroys the receiving end, as if the script had gone away while its dialog was open. The
    // dialog must still close normally when its button is pressed.
    f.receivers.pop_back();
    press("Yes");
    EXPECT_TRUE(f.runtime.dialogs.empty());
}

TEST(ScriptOps, FileDialogAnswersFromItsOwnThread) {
    OpsFixture f;
    // Keeps the callback that the hook receives, so the test decides when the choice is made.
    std::function<void(std::string)> finish;
    std::string asked_title;
    f.runtime.hooks.pick_file = [&](const std::string& title, std::function<void(std::string)> done) {
        asked_title = title;
        finish = std::move(done);
    };
    EXPECT_EQ(f.ask(R"({"op":"dialog.file","title":"Choose a key"})"), "(none)");
    EXPECT_EQ(asked_title, "Choose a key");
    // The callback is called from another thread, as a file chooser might do. The join makes sure
    // it has returned before the reply is read, and no poll is needed in between.
    std::thread([&] { finish("/home/u/key"); }).join();
    EXPECT_EQ(f.last_reply(), R"({"ok":true,"result":{"path":"/home/u/key"}})");
}

}  // namespace
}  // namespace kv
