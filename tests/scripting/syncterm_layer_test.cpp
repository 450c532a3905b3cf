// Scripts written against the SyncTERM-style globals, run by the real Lua
// runner in a process of their own against a stand-in application: the real
// request server on 127.0.0.1 and one terminal tab whose host answers the
// lines the script sends:
//   say TEXT        TEXT arrives (escapes \e \r \n \t \a \f \b \\ \xHH)
//   chunks A|B|C    each part arrives at the next "stream" request
//   fill N          N bytes "x" arrive
//   row N TEXT      screen row N shows TEXT
//   hangup          the connection closes
#include <gtest/gtest.h>

#include <iconv.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "json/writer.hpp"
#include "platform/process.hpp"
#include "scripting/api_server.hpp"
#include "scripting/script_modules.hpp"
#include "scripting/syncterm_layer.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The fake has one tab. Its id comes back from "info" and must accompany the other tab requests,
// so tests can look for " 7" at the end of a recorded request.
constexpr std::string_view kTabId = "7";
constexpr int kRows = 24;
constexpr int kColumns = 80;

// Test scripts pass through two decoders. In a Lua string \r is already a carriage return, while
// \\e reaches the host as backslash and e and becomes an escape character here. A lone backslash
// at the end is kept, and an unlisted escape yields the character itself, so a doubled backslash
// gives one.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
            case 'e': out += '\x1b'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'a': out += '\a'; break;
            case 'f': out += '\f'; break;
            case 'b': out += '\b'; break;
            case 'x':
                // Takes up to two hex digits after the x, so \x7fh gives byte 127 and then h.
                // Without hex digits std::stoi throws.
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
                break;
            default: out += c;
        }
    }
    return out;
}

// UTF-16 units of UTF-8 text.
std::uint64_t units_of(std::string_view text) {
    std::uint64_t units = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) add nothing, and a lead byte from 0xF0 up counts twice
        // because such a character needs a surrogate pair. So ï is 2 bytes but 1 unit, and 😀 is 4
        // bytes and 2 units.
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;
    }
    return units;
}

// The byte offset of a unit position.
std::size_t offset_of(std::string_view text, std::uint64_t position) {
    std::uint64_t units = 0;
    // Offsets land on the first byte of a character. A position inside a surrogate pair moves past
    // it: in "😀x" position 1 gives offset 4. A position beyond the end gives text.size(), which
    // substr accepts and answers with an empty string.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        if (units >= position) return i;
        units += c >= 0xF0 ? 2 : 1;
    }
    return text.size();
}

// Stands in for the application on a worker thread, while the test thread blocks in run_script.
// Requests are handled one at a time, so the commands in a send have finished before the next
// request is looked at. After the script ends, the test reads what was recorded through the
// locking accessors.
class FakeApplication {
public:
    explicit FakeApplication(std::string encoding = "UTF-8", std::string initial = {})
        : encoding_(std::move(encoding)), received_(std::move(initial)), screen_(kRows, std::string()) {
        auto started = start_api_server();
        // Throwing here is fine for the thread member, as the worker has not been started and
        // there is nothing to join.
        if (!started) throw std::runtime_error(started.error());
        endpoint_ = std::move(*started);
        worker_ = std::thread([this] { serve(); });
    }
    ~FakeApplication() {
        // The worker notices stop_ within the 20 ms receive time-out, or at the latest when a
        // stream wait of at most one second ends. It must be joined before the members it uses are
        // destroyed.
        stop_ = true;
        cv_.notify_all();
        worker_.join();
    }

    std::vector<EnvChange> script_env(bool with_tab = true) const {
        // A value of nullopt removes the variable, so settings from the surrounding environment do
        // not reach the script. When a name occurs twice the later entry wins; the tab id below
        // and the changes that tests append depend on that order.
        std::vector<EnvChange> env = {{"KELVARAN_API_PORT", std::to_string(endpoint_->port)},
                                      {"KELVARAN_TOKEN", endpoint_->token},
                                      {"KELVARAN_TAB", std::nullopt},
                                      {"FENWARY_TAB", std::nullopt},
                                      {"KELVARAN_STREAM_START", std::nullopt},
                                      {"FENWARY_STREAM_START", std::nullopt},
                                      {"DROVAINE_TOKEN", std::nullopt},
                                      {"FENWARY_TOKEN", std::nullopt}};
        if (with_tab) env.push_back({"KELVARAN_TAB", std::string(kTabId)});
        return env;
    }

    std::string sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> dialogs() {
        std::lock_guard lock(mutex_);
        return dialogs_;
    }
    // "op tab" of every request, in order.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            // The short time-out lets the loop look at stop_ again even when no request arrives.
            auto request = endpoint_->requests.recv_timeout(std::chrono::milliseconds(20));
            if (request) handle(*request);
        }
    }

    static double number(const QueuedScriptRequest& r, std::string_view key, double fallback) {
        return request_number(r, key).value_or(fallback);
    }

    void run_command(std::string_view line) {
        auto argument = [&](std::string_view name) -> std::optional<std::string_view> {
            // The size check comes first so that indexing the character after the name stays in
            // range. A bare "say" is therefore no command, while "say " carries an empty text.
            if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ')
                return line.substr(name.size() + 1);
            return std::nullopt;
        };
        if (auto text = argument("say")) {
            received_ += unescape(*text);
        } else if (auto parts = argument("chunks")) {
            for (std::string_view rest = *parts;;) {
                const std::size_t bar = rest.find('|');
                // Parts are split at the bar before escapes are decoded, so a bar cannot be
                // escaped. On the last part find gives npos and substr takes the whole rest. An
                // empty part is queued too and uses up one stream request.
                queued_.push_back(unescape(rest.substr(0, bar)));
                if (bar == std::string_view::npos) break;
                rest.remove_prefix(bar + 1);
            }
        } else if (auto count = argument("fill")) {
            received_.append(std::stoul(std::string(*count)), 'x');
        } else if (auto row = argument("row")) {
            const std::size_t space = row->find(' ');
            // Rows are numbered from 1 in the command and from 0 in screen_; at() throws for a row
            // outside the 24.
            screen_.at(std::stoul(std::string(row->substr(0, space))) - 1) = unescape(row->substr(space + 1));
        } else if (line == "hangup") {
            // The text in received_ stays, so a script can still fetch what arrived before the
            // connection closed.
            active_ = false;
        }
        cv_.notify_all();
    }

    void handle(QueuedScriptRequest& r) {
        // Held until the reply has been made, so the accessors see a request's effects complete.
        // The stream wait is the one place that gives it up for a while.
        std::unique_lock lock(mutex_);
        const std::string tab = r.tab.value_or("");
        // Recorded before the tab is checked, so refused requests are listed as well.
        requests_.push_back(r.op + " " + tab);
        const bool needs_tab = !r.op.starts_with("dialog.");
        // Dialogs belong to no tab. The name "active" is accepted for "info" alone, whose answer
        // carries the real id for the requests that follow.
        if (needs_tab && tab != kTabId && !(tab == "active" && r.op == "info")) {
            reply_error(r, "Tab was closed or does not exist.");
            return;
        }
        JsonObject result;
        if (r.op == "info") {
            result.insert_or_assign("id", JsonValue(std::string(kTabId)));
            result.insert_or_assign("rows", JsonValue::from_u64(kRows));
            result.insert_or_assign("columns", JsonValue::from_u64(kColumns));
            // Row 3 and column 5 differ on purpose in value: cursor() must print "5 3", column
            // first, so a swapped pair would show.
            result.insert_or_assign("row", JsonValue::from_u64(3));
            result.insert_or_assign("column", JsonValue::from_u64(5));
            // The end of the stream in UTF-16 units, the measure "stream" uses for its positions.
            // A script without a start position of its own begins here and does not see older
            // text.
            result.insert_or_assign("streamEnd", JsonValue::from_u64(units_of(received_)));
            result.insert_or_assign("active", JsonValue(active_));
            result.insert_or_assign("connected", JsonValue(active_));
        } else if (r.op == "stream") {
            // Clamped before the cast, because converting a negative double to an unsigned integer
            // is undefined.
            const auto position = static_cast<std::uint64_t>(std::max(0.0, number(r, "position", 0)));
            const double wait = std::clamp(number(r, "wait", 0), 0.0, 1.0);
            // One part is released per stream request, whatever position was asked for. This is
            // what forces an escape sequence to reach the layer in pieces.
            if (!queued_.empty()) {
                received_ += queued_.front();
                queued_.pop_front();
            }
            // Waits when there is nothing past the requested position and the connection is open.
            // wait_for releases the mutex meanwhile, so the accessors stay usable, and the
            // one-second ceiling above keeps the worker from being held for long.
            if (wait > 0 && units_of(received_) <= position && active_) {
                cv_.wait_for(lock, std::chrono::duration<double>(wait),
                             [&] { return stop_ || units_of(received_) > position || !active_; });
            }
            const std::uint64_t end = units_of(received_);
            result.insert_or_assign("text", JsonValue(received_.substr(offset_of(received_, position))));
            // A position past the end is answered with start and end both at the real end and with
            // empty text. With 8 units received, position 20 gives start 8 and end 8.
            result.insert_or_assign("start", JsonValue::from_u64(std::min(position, end)));
            result.insert_or_assign("end", JsonValue::from_u64(end));
            result.insert_or_assign("truncated", JsonValue(false));
        } else if (r.op == "send.bytes") {
            auto bytes = base64_decode(request_text(r, "base64"));
            if (!bytes) {
                reply_error(r, "Invalid base64 data.");
                return;
            }
            const std::string data(bytes->begin(), bytes->end());
            sent_ += data;
            pending_line_ += data;
            // Input is kept until a carriage return completes a line, so a command may be spread
            // over several sends, and one send may hold several commands. "say byye\rhangup\r"
            // adds the text first and then closes the connection.
            for (std::size_t cr; (cr = pending_line_.find('\r')) != std::string::npos;) {
                const std::string line = pending_line_.substr(0, cr);
                pending_line_.erase(0, cr + 1);
                run_command(line);
            }
            // Read after the lines have run, so the very send that carries "hangup" already
            // answers false.
            result.insert_or_assign("sent", JsonValue(active_));
        } else if (r.op == "screen.region") {
            const auto top = static_cast<std::size_t>(number(r, "top", 0));
            const auto right = static_cast<std::size_t>(number(r, "right", 0));
            // Accepts exactly one full row: bottom equal to top, columns 1 to 80. A missing number
            // falls back to 0 and is refused, so the layer has to fetch the screen row by row.
            if (top < 1 || top > kRows || right != kColumns || number(r, "bottom", 0) != top ||
                number(r, "left", 0) != 1) {
                reply_error(r, "Screen coordinates are out of range (one-based).");
                return;
            }
            std::string row = screen_[top - 1];
            // Rows come back padded with spaces to at least 80 bytes, so the layer has to trim
            // them: "Hello" plus padding must print as [Hello], and an unset row as [].
            row.resize(std::max<std::size_t>(row.size(), kColumns), ' ');
            result.insert_or_assign("text", JsonValue(row));
        } else if (r.op == "config.get") {
            // Fixed values, apart from the encoding chosen by the test. A key outside this table
            // gets an error, not an empty value.
            const std::map<std::string, JsonValue> options = {
                {"encoding", JsonValue(encoding_)}, {"name", JsonValue("Test Board")},
                {"host", JsonValue("bbs.example")}, {"port", JsonValue::from_u64(2323)},
                {"username", JsonValue("guest")},   {"protocol", JsonValue("Telnet")}};
            auto found = options.find(request_text(r, "key"));
            if (found == options.end()) {
                reply_error(r, "Unknown option.");
                return;
            }
            result.insert_or_assign("value", found->second);
        } else if (r.op == "disconnect") {
            active_ = false;
        } else if (r.op == "dialog.confirm") {
            // Dialog requests are stored as fields joined by bars and answered at once with a
            // fixed reply, so tests can compare the wording and no one has to click.
            dialogs_.push_back(r.op + "|" + request_text(r, "message") + "|" + request_text(r, "title"));
            result.insert_or_assign("yes", JsonValue(true));
        } else if (r.op == "dialog.prompt") {
            dialogs_.push_back(r.op + "|" + request_text(r, "message") + "|" + request_text(r, "title") + "|" +
                               request_text(r, "default") + "|" + request_text(r, "password"));
            result.insert_or_assign("text", JsonValue("from dialog"));
            result.insert_or_assign("cancelled", JsonValue(false));
        } else if (r.op == "dialog.message") {
            dialogs_.push_back(r.op + "|" + request_text(r, "message") + "|" + request_text(r, "title"));
            result.insert_or_assign("button", JsonValue("OK"));
        } else {
            reply_error(r, "Unknown request.");
            return;
        }
        reply_ok(r, JsonValue(std::move(result)));
    }

    std::unique_ptr<ApiEndpoint> endpoint_;
    // Atomic because the destructor sets it while the worker reads it without the mutex.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string encoding_;
    // Grows and is never trimmed, since stream positions count from its beginning.
    std::string received_;
    std::deque<std::string> queued_;
    std::vector<std::string> screen_;
    bool active_ = true;
    std::string sent_;
    std::string pending_line_;
    std::vector<std::string> dialogs_;
    std::vector<std::string> requests_;
    // Started at the end of the constructor body, when the members it uses are ready, and joined
    // in the destructor; destroying a joinable std::thread ends the program.
    std::thread worker_;
};

struct ScriptRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Blocks until the runner exits, while the fake application answers from its own thread. The
// script file lives in a temporary folder owned by this call. If run_program itself fails, the
// exit code is -1 and its error takes the place of the script's error output.
ScriptRun run_script(const std::string& script, std::vector<EnvChange> env) {
    test::TempFolder folder;
    const fs::path path = folder.path() / "script.lua";
    test::write_text_file(path, script);
    RunOptions options;
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(60);
    auto ran = run_program({KELVARAN_TEST_LUA_RUNNER, path.string()}, options);
    if (!ran) return {-1, "", ran.error()};
    return {ran->exit_code, std::move(ran->out), std::move(ran->err)};
}

struct Case {
    const char* name;
    const char* script;
    const char* out;
    int exit_code = 0;
};

// A new application per case keeps received text, screen rows and a hang-up from leaking into the
// next one. The require is put on the script's own first line, without a line break, so Lua's line
// numbers stay as written.
void run_cases(const std::vector<Case>& cases, const std::string& encoding = "UTF-8") {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApplication app(encoding);
        // Loaded first, so every print of the case separates by spaces.
        ScriptRun run = run_script(std::string("require('syncterm') ") + c.script, app.script_env());
        EXPECT_EQ(run.out, c.out) << run.err;
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    }
}

// A match consumes the text up to its end. After id=42 the pattern (%a)=(%a) finds k=v; had
// "user=alice" still been pending, it would have found r=a first. For several strings the earliest
// position decides, then list order: "hell" beats "hello" at the same place and leaves the "o" for
// waitfor. A number after the strings is a time limit in seconds, so expect(1.5) has no string at
// all. In quiet(5, 0.3) the limit runs out before five silent seconds can pass.
TEST(SynctermLayer, ExpectFamily) {
    run_cases({
        {"consumes up to the match",
         R"LUA(send("say one two THREE four\r")
            local i, m = expect("THREE")
            print(i, m, "[" .. before .. "]", matched)
            print("[" .. buffer() .. "]"))LUA",
         "1 THREE [one two ] THREE\n[ four]\n"},
        {"earliest match wins, then the earlier string",
         R"LUA(send("say abc xyz\r")
            print(expect({"xyz", "abc"}))
            send("say hello\r")
            print(expect("hell", "hello"))
            print(waitfor("o")))LUA",
         "2 abc\n1 hell\n1 o\n"},
        {"time-outs",
         R"LUA(print(expect("never", 0.2))
            set_timeout(0.2)
            print(expect({"never"}))
            print(readline())
            send("say late\r")
            print(expect("late", false)))LUA",
         "nil timeout\nnil timeout\nnil timeout\n1 late\n"},
        {"patterns and expressions with captures",
         R"LUA(send("say user=alice id=42 k=v\r")
            print(expect_regex("id=(\\d+)"))
            print(expect_pattern("(%a)=(%a)"))
            print(regex.find("abc123", "(\\d)(\\d)"))
            print(regex.match("abc123", "\\d+"), regex.match("abc", "\\d"), regex.match("k=v", "(\\w)=(\\w)")))LUA",
         "1 id=42 42\n1 k=v k v\n4 5 1 2\n123 nil k v\n"},
        {"no strings",
         R"LUA(local ok, problem = pcall(expect, 1.5)
            print(ok, problem:match("expect needs at least one string$") ~= nil)
            print(select(2, pcall(expect_regex, {})):match("expect needs at least one string$")))LUA",
         "false true\nexpect needs at least one string\n"},
        {"must_expect names the calling line",
         "send(\"say x\\r\")\nprint(must_expect(\"x\"))\nmust_expect(\"never\", 0.1)\n",
         "1 x\n", 1},
        {"readline and quiet",
         R"LUA(send("say first line\\r\\nsecond\\n\r")
            print(readline())
            print(readline())
            print(readline(0.1))
            send("say more\r")
            print(quiet(0.2))
            print(quiet(5, 0.3)))LUA",
         "first line\nsecond\nnil timeout\ntrue\nnil timeout\n"},
    });
}

TEST(SynctermLayer, MustExpectErrorText) {
    FakeApplication app;
    ScriptRun run = run_script("set_timeout(0.1)\n\nmust_expect('never')\n", app.script_env());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("script.lua:3: must_expect: timeout"), std::string::npos) << run.err;
}

// The layer strips terminal sequences before matching, even when they arrive in parts: A, colour,
// B, title, C, D, E is read as ABCDE. An unfinished sequence is held back, and the next fetch
// position must still be in units. The held title "tïtle" is 6 bytes but 5 units, so counting
// bytes would skip text. In raw mode X, the four bytes of \e[1m, Y and the bell make the 7 bytes
// in before.
TEST(SynctermLayer, EscapesAndControls) {
    run_cases({
        {"a sequence split across fetches is removed whole",
         R"LUA(send("chunks A\\e[3|1mB\\e]0;title|\\aC\\e(0D\\e=E\r")
            print(expect("E"))
            print(before))LUA",
         "1 E\nABCD\n"},
        {"an unfinished title held back is measured in the stream's units, not bytes",
         R"LUA(send("chunks abc\\e]0;tïtle|\\a def|\\e]0;😀|\\a!\r")
            print(expect("!"))
            print(before))LUA",
         "1 !\nabc def\n"},
        {"held back only while unfinished",
         R"LUA(send("chunks x\\e[12;|40H|y\r")
            print(expect("y"))
            print(before))LUA",
         "1 y\nx\n"},
        {"raw mode passes sequences through",
         R"LUA(raw(true)
            send("say X\\e[1mY\\aZ\r")
            expect("Z")
            print(#before, before:byte(2), before:byte(-1)))LUA",
         "7 27 7\n"},
        {"bell and form feed never reach pending",
         R"LUA(send("say a\\ab\\fc\\td\\be\\rf\\ng\\x7fh\r")
            expect("h")
            print((before:gsub("%c", function(c) return "<" .. c:byte() .. ">" end))))LUA",
         "abc<9>d<8>e<13>f<10>g<127>\n"},
        {"clear drops only what was fetched",
         R"LUA(send("say old stuff\r")
            print(quiet(0.1))
            clear()
            send("say new\r")
            print("[" .. buffer() .. "]"))LUA",
         "true\n[new]\n"},
        {"pending keeps its tail when it grows too long",
         R"LUA(send("fill 1200000\r")
            print(#buffer()))LUA",
         "500000\n"},
    });
}

// Triggers run while the script waits, hence the sleep, expect and idle calls. One that calls off
// on its own id gets true, then false, and misses the second PING although it came in the same
// text. Scanning starts with the first trigger: earlier text is skipped for good, but text that
// arrived since then remains open to a trigger added later. The pattern q* matches the empty
// string everywhere and must not fire.
TEST(SynctermLayer, Triggers) {
    run_cases({
        {"a trigger that removes itself fires once; patterns pass captures",
         R"LUA(local count, id = 0, nil
            id = on("PING", function(m) count = count + 1; print("off", off(id), off(id)) end)
            send("say PING PING\r")
            sleep(0.1)
            print(count)
            local seen = {}
            on("k(%d)", function(m, c) seen[#seen + 1] = m .. ":" .. c end, "lua")
            send("say k1 k2\r")
            expect("k2")
            print(table.concat(seen, ",")))LUA",
         "off true false\n1\nk1:1,k2:2\n"},
        {"text from before the first trigger is never scanned",
         R"LUA(send("say early\r")
            sleep(0.05)
            local fired = false
            on("early", function() fired = true end)
            sleep(0.05)
            print(fired)
            send("say early\r")
            sleep(0.05)
            print(fired))LUA",
         "false\ntrue\n"},
        {"text already in the window is scanned by a later trigger",
         R"LUA(on("zzz", function() end)
            send("say early\r")
            sleep(0.05)
            local fired = false
            on("early", function() fired = true end)
            send("say x\r")
            sleep(0.05)
            print(fired))LUA",
         "true\n"},
        {"expressions fire during idle; empty matches never fire",
         R"LUA(local hits = {}
            on("b(y+)e", function(m, ys) hits[#hits + 1] = ys end, "regex")
            on("q*", function() hits[#hits + 1] = "empty" end, "lua")
            send("say byye\rhangup\r")
            idle()
            print(table.concat(hits, ",")))LUA",
         "yy\n"},
    });
}

// Rows outside 1 to 24, or given as a string, read as nil. The first wait that meets a hang-up
// returns, and the next one stops the script with a message on standard output and exit code 0.
// connected() returning false uses up that first time, so even sleep(0) ends the script. Text
// already received is matched before the hang-up is reported.
TEST(SynctermLayer, ScreenSessionAndHangUp) {
    run_cases({
        {"screen rows, size and cursor",
         R"LUA(send("row 1 Hello   \r")
            print("[" .. screen(1) .. "]", "[" .. screen(2) .. "]", screen(0), screen(25), screen("1"))
            print(screen_size())
            print(cursor())
            print(math.type((screen_size())), math.type((cursor()))))LUA",
         "[Hello] [] nil nil nil\n80 24\n5 3\ninteger integer\n"},
        {"the session's settings",
         R"LUA(print(bbs.name, bbs.address, bbs.port, math.type(bbs.port), bbs.user, bbs.conn_type, bbs.password, bbs.syspass)
            print(script_path == arg[0], script_path:match("[^/]*$")))LUA",
         "Test Board bbs.example 2323 integer guest Telnet nil nil\ntrue script.lua\n"},
        {"after a hang-up the first wait returns, the next ends the script",
         R"LUA(send("say partial\rhangup\r")
            print(expect("nothing here"))
            print("still running")
            expect("again")
            print("not reached"))LUA",
         "nil disconnected\nstill running\nConnection closed - script stopped.\n"},
        {"a check that found the hang-up counts as the first",
         R"LUA(send("hangup\r")
            print(connected())
            sleep(0)
            print("not reached"))LUA",
         "false\nConnection closed - script stopped.\n"},
        {"text that arrived with the hang-up is still matched",
         R"LUA(send("say last words\rhangup\r")
            print(expect("words", 5)))LUA",
         "1 words\n"},
        {"quit disconnects and ends with 0",
         R"LUA(print(connected())
            quit()
            print("not reached"))LUA",
         "true\n"},
    });
}

// The layer loads when one of its names is first read. An unknown global does not load it, so the
// first two prints use tabs. In print(matched) Lua looks up print before it evaluates matched, so
// that call still uses the old print; the one after it separates by spaces.
TEST(SynctermLayer, LazyLoadingPrintAndSending) {
    FakeApplication app;
    ScriptRun run = run_script(R"LUA(print(rawget(_G, "send"), nosuchglobal)
        print("a", "b")
        print(matched)
        print("a", "b")
        print(require("syncterm").loaded)
        send()
        send("")
        send("\130", 1, "x")
        sendln("a", "b")
        disconnect())LUA",
                               app.script_env());
    EXPECT_EQ(run.out, "nil\tnil\na\tb\nnil\na b\ntrue\n") << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Bytes go out unchanged; nothing goes out for an empty send.
    EXPECT_EQ(app.sent(), "\x82" "1xab\r");
    std::vector<std::string> requests = app.requests();
    // Four calls, two requests: send() and send("") produce none. The text sent matches no host
    // command and is ignored by the fake.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "send.bytes 7"), 2);
    EXPECT_EQ(requests.back(), "disconnect 7");
    // Loading asks for the encoding, the start position and the session's settings.
    EXPECT_EQ(requests.front(), "config.get 7");
}

TEST(SynctermLayer, PresetAnswersThenDialogs) {
    FakeApplication app;
    // Reading bbs loads the layer first. Without that, the first print would be looked up before
    // confirm loads it and would separate by tabs.
    ScriptRun run = run_script(R"LUA(syncterm_answers = {confirm = {true, false}, input = {false, "", "typed", ""}, message = {"x"}}
        local loaded = bbs
        print(confirm("a?"), confirm("b?"), confirm("c?"))
        print(input("Name", "def"), input("Name", "def"), input("Name"), "[" .. input("Name") .. "]")
        print(input("Other", "d", true), input(42))
        message("consumed")
        message("shown"))LUA",
                               app.script_env());
    // Preset answers are used in order, and the dialog appears once a list is empty: confirm gives
    // true, false, then the dialog's yes. For input, false means cancelled (nil), an empty string
    // takes the default "def", or stays empty when there is none.
    EXPECT_EQ(run.out, "true false true\nnil def typed []\nfrom dialog from dialog\n") << run.err;
    EXPECT_EQ(app.dialogs(), (std::vector<std::string>{"dialog.confirm|c?|Script", "dialog.prompt|Other|Script|d|true",
                                                       "dialog.prompt|42|Script||false", "dialog.message|shown|Script"}));
}

TEST(SynctermLayer, TabAndStartPosition) {
    struct StartCase {
        std::vector<EnvChange> env;
        const char* out;
    };
    // "old text" is 8 units long. Start 4 leaves "text", start 0 leaves everything, and a missing
    // or unreadable value starts at the end, giving []. In the last case the empty first tab
    // variable must not hide the second.
    const StartCase cases[] = {
        {{}, "[]\n"},
        {{{"KELVARAN_STREAM_START", "4"}}, "[text]\n"},
        {{{"FENWARY_STREAM_START", "0"}}, "[old text]\n"},
        {{{"KELVARAN_STREAM_START", "soon"}}, "[]\n"},
        {{{"KELVARAN_TAB", ""}, {"FENWARY_TAB", "7"}}, "[]\n"},
    };
    for (const StartCase& c : cases) {
        FakeApplication app("UTF-8", "old text");
        std::vector<EnvChange> env = app.script_env();
        // Appended after the basic entries, so these values replace the ones script_env removed or
        // set.
        env.insert(env.end(), c.env.begin(), c.env.end());
        ScriptRun run = run_script("print('[' .. buffer() .. ']')", env);
        EXPECT_EQ(run.out, c.out) << run.err;
    }

    // Without a tab in the environment the active tab is asked for once, then named by its id.
    FakeApplication app;
    ScriptRun run = run_script("print(connected())", app.script_env(false));
    EXPECT_EQ(run.out, "true\n") << run.err;
    std::vector<std::string> requests = app.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "info active");
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_TRUE(requests[i].ends_with(" 7")) << requests[i];
}

TEST(SynctermLayer, OutsideTheProgram) {
    // Without the native table the module refuses to load.
    FakeApplication app;
    // The message is separated from false by a tab because the layer never loaded, so print is
    // still Lua's own.
    ScriptRun run = run_script(R"LUA(__kelvaran_native = nil
        print(pcall(require, "syncterm")))LUA",
                               app.script_env());
    EXPECT_EQ(run.out, "false\tRun this script from Kelvaran's Script menu\n") << run.err;

    // Without a token every request fails with the object API's error.
    std::vector<EnvChange> env = app.script_env();
    // Overrides the token set earlier in the list; script_env has already removed the other two
    // token variables.
    env.push_back({"KELVARAN_TOKEN", std::nullopt});
    run = run_script("send('x')", env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("KelvaranError: Run scripts from Kelvaran's Script menu."), std::string::npos) << run.err;
}

// Every byte of the upper half of code page 437, as the system's iconv knows it.
std::string cp437_upper_half_as_utf8() {
    iconv_t cd = iconv_open("UTF-8", "CP437");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string in;
    for (int b = 0x80; b <= 0xFF; ++b) in += static_cast<char>(b);
    // A character takes at most 4 bytes in UTF-8, so the conversion cannot run out of room.
    std::string out(in.size() * 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t src_left = in.size();
    std::size_t dst_left = out.size();
    const std::size_t done = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (done == static_cast<std::size_t>(-1)) return {};
    // iconv lowers dst_left by the bytes it wrote; what remains is unused space and is cut off. An
    // empty result stands for failure, which the caller asserts against.
    out.resize(out.size() - dst_left);
    return out;
}

TEST(SynctermLayer, Cp437Sessions) {
    const std::string upper = cp437_upper_half_as_utf8();
    ASSERT_FALSE(upper.empty());
    std::string escaped;
    // Yields two backslashes in the Lua source, one in the string Lua sends, and thus a \xHH
    // escape for the host.
    for (unsigned char c : upper) escaped += "\\\\x" + hex_encode(std::string_view(reinterpret_cast<const char*>(&c), 1));

    std::string want_bytes;
    for (int b = 0x80; b <= 0xFF; ++b) want_bytes += std::to_string(b) + " ";
    // The host sends UTF-8 and the script must see code page 437 bytes, 128 to 255 in order. The
    // loop starts at 2 to skip the opening bracket. Next, é becomes 130 and €, which the code page
    // lacks, becomes a question mark. Screen rows are converted too: é─ is two bytes, 130 and 196,
    // after trimming.
    const std::string script = "send(\"say [" + escaped + "]\\r\")\n" + R"LUA(
        expect("]")
        local bytes = {}
        for i = 2, #before do bytes[#bytes + 1] = before:byte(i) end
        print(table.concat(bytes, " ") .. " ")
        send("say caf\\xc3\\xa9 \\xe2\\x82\\xac!\r")
        expect("!")
        print(before:byte(-3), before:sub(-1))
        send("row 2 \\xc3\\xa9\\xe2\\x94\\x80 \r")
        local row = screen(2)
        print(#row, row:byte(1), row:byte(2)))LUA";
    FakeApplication app("CP437");
    ScriptRun run = run_script(script, app.script_env());
    EXPECT_EQ(run.out, want_bytes + "\n130 ?\n2 130 196\n") << run.err;

    // Other encodings pass text through as UTF-8.
    FakeApplication utf8("UTF-8");
    run = run_script(R"LUA(send("say caf\\xc3\\xa9!\r")
        expect("!")
        print(before == "caf\u{e9}"))LUA",
                     utf8.script_env());
    EXPECT_EQ(run.out, "true\n") << run.err;
}

// In Lua a chunk name starting with @ is reported as a file name and one starting with = is shown
// as it stands, so these names decide how error messages read. The module's closing return
// supplies the table whose loaded field scripts see through require.
TEST(SynctermLayer, ModuleIsRegisteredWithItsPrelude) {
    LuaRunnerModules modules = embedded_lua_modules();
    EXPECT_EQ(modules.prelude, syncterm_prelude_text());
    EXPECT_EQ(modules.prelude_chunk_name, "=kelvaran-syncterm");
    bool found = false;
    for (const LuaPreload& preload : modules.preloads) {
        if (preload.names != std::vector<std::string>{"syncterm"}) continue;
        found = true;
        EXPECT_EQ(preload.chunk_name, "@syncterm.lua");
        EXPECT_EQ(preload.text, syncterm_module_text());
        EXPECT_TRUE(preload.text.ends_with("return {loaded = true}\n"));
    }
    // Without this check the loop would pass when no preload is registered under exactly that one
    // name.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kv
