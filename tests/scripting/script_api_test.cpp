// The script object API in both languages against a stand-in for the
// program: one table of calls with one expectation each, run as one Lua and
// one Python script, plus the waits, the errors and the request forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <lua.hpp>

#include "json/writer.hpp"
#include "scripting/fake_app.hpp"
#include "scripting/script_modules.hpp"
#include "scripting/script_run.hpp"

namespace kv {
namespace {

using test::FakeApp;
using test::Language;
using test::run_script;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits on newlines and drops them. Empty text gives no lines and a final newline adds no extra
// one, so "a\n" gives one entry; a blank line in the middle stays as an empty entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One call in each language, and the line both must print.
struct ApiCase {
    const char* lua;
    const char* python;
    // May hold several lines, split later by lines_of. An "@" divides a line into a prefix that
    // must match exactly and a text that must only occur in the output.
    const char* expected;
};

// All rows run in order as one script against one FakeApp, so effects carry over: the caption row
// puts tab 2 back with ResetCaption, and Connect yields index 3 only while two tabs exist. Insert
// or move rows with that in mind. The Lua rows with gsub have an extra pair of parentheses, which
// drops its second result, the replacement count.
const ApiCase kApiCases[] = {
    {"show(app.Version)", "show(app.Version)", "1.11.7"},
    {"show(app:GetTabCount())", "show(app.GetTabCount())", "2"},
    {"show(app:GetTab(2).id, app:GetTab(1).id)", "show(app.GetTab(2).id, app.GetTab(1).id)", "2 1"},
    {"show(app:GetActiveTab().id)", "show(app.GetActiveTab().id)", "1"},
    {"show(app:GetScriptTab().id, app:GetScriptTab() == app:GetScriptTab())",
     "show(app.GetScriptTab().id, app.GetScriptTab() is app.GetScriptTab())", "1 true"},
    {"show(app:GetScriptTab().Caption)", "show(app.GetScriptTab().Caption)", "shell"},
    {"local t = app:GetTab(2); t.Caption = 'renamed'; show(t.Caption, t.Index); t:ResetCaption()",
     "t = app.GetTab(2); t.Caption = 'renamed'; show(t.Caption, t.Index); t.ResetCaption()", "renamed 2"},
    {"show(app.Screen.Rows, app.Screen.Columns, app.Screen.CurrentRow, app.Screen.CurrentColumn)",
     "show(app.Screen.Rows, app.Screen.Columns, app.Screen.CurrentRow, app.Screen.CurrentColumn)", "3 80 1 1"},
    {"show((app.Screen:Get2(1, 1, 3, 5):gsub('\\n', '|')))", "show(app.Screen.Get2(1, 1, 3, 5).replace('\\n', '|'))",
     "first|secon|third"},
    {"show(app.Screen:Get(1, 1, 3, 5))", "show(app.Screen.Get(1, 1, 3, 5))", "firstseconthird"},
    {"show(app.Screen.Selection)", "show(app.Screen.Selection)", "selected words"},
    {"app.Clipboard.Text = 'copied'; show(app.Clipboard.Text)", "app.Clipboard.Text = 'copied'; show(app.Clipboard.Text)",
     "copied"},
    {"app.Session.Config:SetOption('fontSize', 14); show(app.Session.Config:GetOption('fontSize'))",
     "app.Session.Config.SetOption('fontSize', 14); show(app.Session.Config.GetOption('fontSize'))", "14"},
    {"app.Session.LogFileName = '/tmp/k.log'; show(app.Session.LogFileName)",
     "app.Session.LogFileName = '/tmp/k.log'; show(app.Session.LogFileName)", "/tmp/k.log"},
    {"show(app.Session.Connected, app.Session.Path, app.Session.Logging)",
     "show(app.Session.Connected, app.Session.Path, app.Session.Logging)", "true 7 false"},
    {"show(app.Session:Log(true), app.Session.Logging, app.Session:Log(false))",
     "show(app.Session.Log(True), app.Session.Logging, app.Session.Log(False))", "true true false"},
    {"show(app.Arguments.Count, app.Arguments:GetArg(0), app.Arguments:GetArg(1))",
     "show(app.Arguments.Count, app.Arguments.GetArg(0), app.Arguments.GetArg(1))", "2 first second"},
    {"show(app.Dialog.MessageBox('hello'))", "show(app.Dialog.MessageBox('hello'))", "ok"},
    {"show((app.Dialog.Prompt('Name?')))", "show(app.Dialog.Prompt('Name?'))", "answer"},
    {"show(app.Dialog.FileOpenDialog())", "show(app.Dialog.FileOpenDialog())", "/tmp/chosen"},
    {"show(app.Screen.Synchronous, app.Screen.MatchIndex, app.Screen.IgnoreCase)",
     "show(app.Screen.Synchronous, app.Screen.MatchIndex, app.Screen.IgnoreCase)", "true 0 false"},
    {"show(app:GetScriptTab():ZmodemUpload('/tmp/one'), app:GetScriptTab():ZmodemActive())",
     "show(app.GetScriptTab().ZmodemUpload('/tmp/one'), app.GetScriptTab().ZmodemActive())", "1 false"},
    {"local t = app.Session:Connect('7'); show(t.id, t.Index)", "t = app.Session.Connect('7'); show(t.id, t.Index)",
     "10 3"},
    {"local t = app:GetScriptTab():Clone(); show(t.Caption); t:Close(); show(pcall(function() return t.Index end))",
     "t = app.GetScriptTab().Clone(); show(t.Caption); t.Close()\n"
     "try:\n    t.Index\nexcept kelvaran.KelvaranError as e:\n    show(False, e)",
     "shell\nfalse @Tab was closed"},
};

// Joins the rows with a newline after each, so a Python row that spans several lines, such as the
// try block at the end, stays valid. The show function the rows call is not defined here; it has
// to come from what run_script puts in front.
std::string api_script(Language language) {
    std::string body;
    for (const ApiCase& c : kApiCases) body += std::string(language == Language::Lua ? c.lua : c.python) + "\n";
    return body;
}

// Gives tab 1 the selection that the Selection row reads. It must run before the script starts.
void prepare(FakeApp& app) {
    std::lock_guard lock(app.mutex);
    app.tabs[0].selection = "selected words";
}

TEST(ScriptApi, SameCallsGiveTheSameResultsInLuaAndPython) {
    // One run prints the results of all rows, so the expected lines are flattened into one list
    // and compared by position. Rows with two lines shift all that follow.
    std::vector<std::string> expected;
    for (const ApiCase& c : kApiCases)
        for (const std::string& line : lines_of(c.expected)) expected.push_back(line);

    for (Language language : {Language::Lua, Language::Python}) {
        SCOPED_TRACE(test::language_name(language));
        FakeApp app;
        prepare(app);
        // The two arguments are what the Arguments row counts and reads back from index 0.
        auto run = run_script(app, language, api_script(language), {"first", "second"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::string> got = lines_of(run.out);
        // Must stop the test on a mismatch, because the loop below indexes got by positions of
        // expected.
        ASSERT_EQ(got.size(), expected.size()) << run.out << run.err;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The text of a raised error carries a position in Lua; "@" stands for it.
            if (auto at = expected[i].find('@'); at != std::string::npos) {
                // For "false @Tab was closed" the mark is at index 6: the text after it may sit
                // anywhere in the printed line, while the first six characters, "false ", must be
                // the same.
                EXPECT_THAT(got[i], HasSubstr(expected[i].substr(at + 1))) << "line " << i;
                EXPECT_EQ(got[i].substr(0, at), expected[i].substr(0, at)) << "line " << i;
            } else {
                EXPECT_EQ(got[i], expected[i]) << "line " << i;
            }
        }
        // Requests carry the keys of their operation.
        std::lock_guard lock(app.mutex);
        // The upload row's path must have reached tab 1, the tab the script runs in, and no other
        // path with it.
        EXPECT_EQ(app.tabs[0].queued_uploads, std::vector<std::string>{"/tmp/one"});
        EXPECT_EQ(to_json_compact(app.tabs[0].options.at("logAppend")), "false");
        EXPECT_EQ(to_json_compact(app.tabs[0].options.at("logRaw")), "false");
        EXPECT_EQ(app.tabs[1].caption, "shell");  // ResetCaption
        // The loop skips other operations, so without this flag it would pass when no connect
        // request was made at all.
        bool connect_seen = false;
        for (auto& request : app.requests) {
            if (request.find("op")->as_string() != "connect") continue;
            connect_seen = true;
            // Compares the whole object: the profile number stays a string, as the script gave it,
            // and no further key is sent.
            EXPECT_EQ(to_json_compact(JsonValue(request)), R"({"op":"connect","profileId":"7"})");
        }
        EXPECT_TRUE(connect_seen);
    }
}

// Sends, then waits for what the host answers, in both languages.
struct WaitCase {
    const char* name;
    const char* lua;
    const char* python;
    const char* expected;
};

// With the "go" answer, "hello" starts at offset 4 and "world" at 11, so the first row returns 2,
// the one-based place of "hello" in its list. The keys row has to stay last, because the test
// looks for its bytes at the end of what was sent. It prints nothing, so its expected text is
// empty and adds no line.
const WaitCase kWaitCases[] = {
    // The later string in the list that matches earlier in the text wins.
    {"earliest match wins", "s:Send('go\\r'); show(s:WaitForStrings({'world', 'hello'}, 5))",
     "s.Send('go\\r'); show(s.WaitForStrings(['world', 'hello'], 5))", "2"},
    // Two strings matching at the same place: the earlier in the list.
    {"equal starts", "s:Send('go\\r'); show(s:WaitForStrings({'hello', 'hell'}, 5))",
     "s.Send('go\\r'); show(s.WaitForStrings(['hello', 'hell'], 5))", "1"},
    // After a match only the text after it is searched; ReadString gives the text before.
    {"read after match",
     "s:Send('go\\r'); s:WaitForString('hello'); show((s:ReadString('$ ', 5):gsub('\\r\\n', '|')))",
     "s.Send('go\\r'); s.WaitForString('hello'); show(s.ReadString('$ ', 5).replace('\\r\\n', '|'))",
     "|world|"},
    {"same string twice needs two",
     "s:Send('go\\r'); show(s:WaitForString('hello', 5), s:WaitForString('hello', 0.2))",
     "s.Send('go\\r'); show(s.WaitForString('hello', 5), s.WaitForString('hello', 0.2))",
     "true false"},
    // A time-out leaves the position alone and sets MatchIndex to 0.
    {"timeout",
     "s:Send('go\\r'); s:WaitForString('hello'); show(s.MatchIndex); "
     "show(s:WaitForString('never', 200, false, true), s.MatchIndex, s:ReadString('nope', 0.1) == ''); "
     "show((s:ReadString('$', 5):gsub('\\r\\n', '|')))",
     "s.Send('go\\r'); s.WaitForString('hello'); show(s.MatchIndex)\n"
     "show(s.WaitForString('never', 200, False, True), s.MatchIndex, s.ReadString('nope', 0.1) == '')\n"
     "show(s.ReadString('$', 5).replace('\\r\\n', '|'))",
     "1\nfalse 0 true\n|world|"},
    {"ignore case", "s.IgnoreCase = true; s:Send('go\\r'); show(s:WaitForString('WORLD', 5))",
     "s.IgnoreCase = True; s.Send('go\\r'); show(s.WaitForString('WORLD', 5))", "true"},
    {"case flag", "s:Send('go\\r'); show(s:WaitForString('HELLO', 5, true))",
     "s.Send('go\\r'); show(s.WaitForString('HELLO', 5, True))", "true"},
    {"escape removal",
     "s.IgnoreEscape = true; s:Send('colour\\r'); show(s:ReadString('end', 5))",
     "s.IgnoreEscape = True; s.Send('colour\\r'); show(s.ReadString('end', 5))", "red "},
    // A character above U+FFFF counts two units of the read position.
    {"astral character",
     "s:Send('emoji\\r'); s:WaitForString('a', 5); show(s:ReadString('d', 5))",
     "s.Send('emoji\\r'); s.WaitForString('a', 5); show(s.ReadString('d', 5))",
     "b\xF0\x9F\x98\x80" "c"},
    // The cursor stays where it is: the wait ends at its deadline.
    {"cursor", "show(s:WaitForCursor(0.2))", "show(s.WaitForCursor(0.2))", "false"},
    {"keys", "s:SendKeys('ls{ENTER}{F1}{up}{UP}')", "s.SendKeys('ls{ENTER}{F1}{up}{UP}')", ""},
};

// Answers only when the whole text of one send matches, and is silent otherwise. Some literals are
// split in two because a C++ hex escape takes every hex digit that follows: "\x07end" would
// swallow the e.
std::string host_answer(std::string_view sent) {
    if (sent == "go\r") return "go\r\nhello\r\nworld\r\n$ ";
    if (sent == "colour\r") return "\x1b[31mred\x1b[0m \x1b]0;title\x07" "end";
    // Waiting for "a" leaves the read position at 3 units, two for the emoji and one for the
    // letter. Counting characters would give 2, and the next read would wrongly start with the "a"
    // again.
    if (sent == "emoji\r") return "\xF0\x9F\x98\x80" "ab\xF0\x9F\x98\x80" "cd";
    return "";
}

// Each case waits on a Screen of its own, so it starts reading at the end of
// what the tab received before.
std::string wait_script(Language language) {
    std::string body;
    for (const WaitCase& c : kWaitCases) {
        // The do block ends the scope of s with its case, so a case cannot use the Screen of the
        // one before. Python has no such block; there s is simply assigned again.
        if (language == Language::Lua) body += "do local s = app:GetTab(1).Screen\n" + std::string(c.lua) + "\nend\n";
        else body += "s = app.GetTab(1).Screen\n" + std::string(c.python) + "\n";
    }
    return body;
}

// The text received up front contains "hello", "world", "$" and "end", all strings the cases look
// for. A wait that searched it would match too early and print something else.
TEST(ScriptApi, WaitsMatchOnlyTextAfterTheReadPosition) {
    std::vector<std::string> expected;
    for (const WaitCase& c : kWaitCases)
        for (const std::string& line : lines_of(c.expected)) expected.push_back(line);
    for (Language language : {Language::Lua, Language::Python}) {
        SCOPED_TRACE(test::language_name(language));
        FakeApp app;
        app.host = host_answer;
        // Text received before a Screen's first send or wait is never matched.
        app.receive(1, "hello world $ x y end");
        auto run = run_script(app, language, wait_script(language));
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // No line here carries an "@" mark, so the two lists can be compared as a whole.
        EXPECT_EQ(lines_of(run.out), expected) << run.out;
        std::lock_guard lock(app.mutex);
        // Only the end is compared, since the sends of the earlier cases are in the same buffer.
        // {ENTER} and {UP} turn into key bytes, while {F1} and the lower-case {up} go out as plain
        // text.
        EXPECT_THAT(app.tabs[0].sent, ::testing::EndsWith("ls\r{F1}{up}\x1b[A"));
    }
}

// Both waits depend on something another thread does after the send, so each language goes through
// the same FakeApp twice, first with late text and then with a tab that goes inactive.
TEST(ScriptApi, AWaitWithoutDeadlineEndsWhenTextArrivesOrTheTabCloses) {
    for (Language language : {Language::Lua, Language::Python}) {
        SCOPED_TRACE(test::language_name(language));
        FakeApp app;
        // The host answers a while after the send; the wait has no deadline.
        std::thread host;
        // The callback returns an empty answer and leaves the real one to a thread, so the text
        // arrives separately from the send. Each script sends once; a second send would assign to
        // a thread that is still joinable, which ends the process.
        app.host = [&](std::string_view) {
            host = std::thread([&] { app.receive(1, "late prompt> "); });
            return std::string();
        };
        auto run = run_script(app, language,
                              language == Language::Lua ? "app.Screen:Send('x'); show(app.Screen:WaitForString('prompt>'))"
                                                        : "app.Screen.Send('x'); show(app.Screen.WaitForString('prompt>'))");
        // Joined before the assertions, because an ASSERT returns from the test and destroying a
        // joinable std::thread calls terminate. The check covers a script that failed before it
        // sent anything, in which case no thread was started.
        if (host.joinable()) host.join();
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "true\n");

        // The tab stops being active during a wait.
        {
            // The callback is replaced on an app that has already served a script, so the change
            // is made under its mutex.
            std::lock_guard set(app.mutex);
            app.host = [&](std::string_view) {
                host = std::thread([&] {
                    {
                        // The flag changes under the mutex, so a waiter cannot check it and then
                        // miss the wake-up. The inner block releases the lock before notify_all,
                        // and a woken thread can take it at once.
                        std::lock_guard lock(app.mutex);
                        app.tabs[0].active = false;
                    }
                    app.changed.notify_all();
                });
                return std::string();
            };
        }
        run = run_script(app, language,
                         language == Language::Lua ? "app.Screen:Send('y'); app.Screen:WaitForString('never')"
                                                   : "app.Screen.Send('y'); app.Screen.WaitForString('never')");
        if (host.joinable()) host.join();
        // The script does not catch the error, so the failed wait must end the run with a nonzero
        // code and leave the sentence on the error output.
        EXPECT_NE(run.exit_code, 0);
        EXPECT_THAT(run.err, HasSubstr("Session disconnected while waiting for a prompt"));
    }
}

// Errors: Lua raises texts, Python raises KelvaranError or the language's own errors.
struct ErrorCase {
    // Used as the trace label, so a failure tells which row it belongs to.
    const char* name;
    const char* lua;
    // A position of "script.lua:11:" stands for the row's own line; the test puts the real number
    // in. A text starting with "KelvaranError: " must begin the printed line, any other may occur
    // anywhere in it.
    const char* lua_error;
    // Must be an expression, because it is placed in a lambda; an assignment such as setting a
    // property would not parse there. An empty string leaves the row out of the Python script.
    const char* python;
    const char* python_error;
};

// Keep each Lua text on one line, as the test works out the expected line number by counting rows.
// The rows for an unconnected tab and a truncated capture rely on the state the test gives tab 2,
// and the argument row relies on the script being run without arguments.
const ErrorCase kErrorCases[] = {
    {"tab index 0", "app:GetTab(0)", "script.lua:11: Tab index is out of range (one-based)", "app.GetTab(0)",
     "IndexError: Tabs are one-based"},
    {"tab index past the end", "app:GetTab(3)", "script.lua:11: Tab index is out of range (one-based)",
     "app.GetTab(3)", "KelvaranIndexError: Tab index is out of range (one-based)"},
    {"read-only property", "app.Version = '2'", "script.lua:11: Unknown or read-only property: Version", "",
     ""},
    {"negative timeout", "app.Screen:WaitForString('x', -1)", "script.lua:11: Timeout must be finite and nonnegative",
     "app.Screen.WaitForString('x', -1)", "ValueError: Timeout must be nonnegative"},
    {"no strings", "app.Screen:WaitForStrings({})", "Provide one or more prompt strings", "app.Screen.WaitForStrings([])",
     "ValueError: Provide one or more nonempty prompt strings"},
    {"empty string", "app.Screen:WaitForStrings({'a', ''})", "Prompt strings must not be empty",
     "app.Screen.WaitForStrings(['a', ''])", "ValueError: Provide one or more nonempty prompt strings"},
    {"send of a number", "app.Screen:Send(5)", "script.lua:11: Send requires a UTF-8 string", "", ""},
    {"send bytes of a table", "app.Screen:SendBytes({})", "SendBytes requires a byte string", "", ""},
    {"flag of the wrong kind", "app.Screen.IgnoreCase = 1", "script.lua:11: IgnoreCase requires a boolean", "", ""},
    {"synchronous off", "app.Screen.Synchronous = false", "Lua prompt waits always use synchronous buffered capture", "",
     ""},
    {"argument out of range", "app.Arguments:GetArg(0)", "Script argument index is out of range (zero-based)", "", ""},
    {"not connected", "app:GetTab(2).Screen:Send('x')", "KelvaranError: Session is not connected",
     "app.GetTab(2).Screen.Send('x')", "KelvaranError: Session is not connected"},
    {"truncated capture", "app:GetTab(2).Screen:WaitForString('x')",
     "KelvaranError: Incoming data exceeded the automation capture buffer", "app.GetTab(2).Screen.WaitForString('x')",
     "KelvaranError: Incoming data exceeded the automation capture buffer"},
    {"refused request", "kelvaran.rpc('nonsense', '1')", "KelvaranError: Unknown request: nonsense",
     "kelvaran._rpc('nonsense', '1')", "KelvaranError: Unknown request: nonsense"},
    {"closed tab", "kelvaran.rpc('info', '99')", "KelvaranError: Tab was closed or does not exist.",
     "kelvaran._rpc('info', '99')", "KelvaranError: Tab was closed or does not exist."},
};

// One script per language: each case on a line of its own, its error caught
// and printed on one line.
std::string error_script(Language language) {
    std::string body;
    // Catches any exception and prints its class name before the text, which is why the Python
    // expectations start with a class. A call that raises nothing prints "no error", so the output
    // keeps one line per row.
    if (language == Language::Python)
        body += "def report(call):\n"
                "    try:\n"
                "        call()\n"
                "        print('no error')\n"
                "    except Exception as e:\n"
                "        print(type(e).__name__ + ': ' + str(e))\n";
    for (const ErrorCase& c : kErrorCases) {
        if (language == Language::Lua) {
            // pcall returns false and the error, and select(2, ...) passes on only the error. If
            // the call raises nothing, print gets no arguments and writes an empty line, so later
            // rows still line up with their output.
            body += "print(select(2, pcall(function() " + std::string(c.lua) + " end)))\n";
        } else if (*c.python != '\0') {
            // The lambda delays the call until report runs it inside its try block.
            body += "report(lambda: " + std::string(c.python) + ")\n";
        }
    }
    return body;
}

TEST(ScriptApi, ErrorsCarryTheirSentences) {
    for (Language language : {Language::Lua, Language::Python}) {
        SCOPED_TRACE(test::language_name(language));
        FakeApp app;
        {
            std::lock_guard lock(app.mutex);
            // Only tab 2 is changed, so rows that use the active tab still reach argument checks
            // on a connected one. The wait on tab 2 must report the truncated capture, although
            // the tab is not connected either.
            app.tabs[1].connected = false;
            // Tab 2 has lost text that a wait would have searched.
            app.tabs[1].truncated = true;
        }
        auto run = run_script(app, language, error_script(language));
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::string> got = lines_of(run.out);
        // Index into the printed lines. It moves only for rows that are in this language's script,
        // so the rows Python leaves out are skipped without using up a line.
        std::size_t line = 0;
        int script_line = 11;  // the first line after the prelude
        for (const ErrorCase& c : kErrorCases) {
            // A copy, because the line number in it may be replaced. The read-only property row is
            // third, so its 11 becomes 13.
            std::string error = language == Language::Lua ? c.lua_error : c.python_error;
            if (language == Language::Python && *c.python == '\0') continue;
            SCOPED_TRACE(c.name);
            ASSERT_LT(line, got.size()) << run.out;
            // A failed argument check names the calling line of the script.
            if (auto at = error.find("script.lua:11:"); at != std::string::npos)
                error.replace(at, 14, "script.lua:" + std::to_string(script_line) + ":");
            // A refused request's text begins with its kind, as the reference
            // says, with no position of the module's own in front of it.
            if (error.starts_with("KelvaranError: "))
                EXPECT_THAT(got[line], StartsWith(error));
            else
                EXPECT_THAT(got[line], HasSubstr(error));
            ++line;
            ++script_line;
        }
    }
}

TEST(ScriptApi, WithoutTheProgramScriptsSayWhereToRunThem) {
    FakeApp app;
    // An entry without a value removes the variable for the script. The token is taken away under
    // all three names, so that none of them can supply it.
    std::vector<EnvChange> unset = {{"KELVARAN_TOKEN", std::nullopt}, {"DROVAINE_TOKEN", std::nullopt},
                                    {"FENWARY_TOKEN", std::nullopt}};
    auto lua = run_script(app, Language::Lua, "show(app.Version)", {}, true, unset);
    // The Lua run must end with exactly 1, while for Python any nonzero code will do. The
    // sentences differ slightly between the modules, so each is checked by itself.
    EXPECT_EQ(lua.exit_code, 1);
    EXPECT_THAT(lua.err, HasSubstr("KelvaranError: Run scripts from Kelvaran's Script menu."));
    auto python = run_script(app, Language::Python, "show(app.Version)", {}, true, unset);
    EXPECT_NE(python.exit_code, 0);
    EXPECT_THAT(python.err, HasSubstr("KelvaranError: Run this script from Kelvaran's Script menu."));
}

TEST(ScriptApi, AliasModulesGiveTheSameInterface) {
    FakeApp app;
    // Passing false keeps the usual opening lines out, so the scripts load the modules through
    // their own require and import lines. In Lua the alias is a different table from the main
    // module, yet it must give the same version and tab count.
    auto lua = run_script(app, Language::Lua,
                          "local f = require('fenwary'); local d = require('drovaine')\n"
                          "print(f ~= require('kelvaran'), f.app.Version, d.app:GetTabCount())\n",
                          {}, false);
    ASSERT_EQ(lua.exit_code, 0) << lua.err;
    EXPECT_EQ(lua.out, "true\t1.11.7\t2\n");
    // The error classes must be identical, not just related, so that an except clause written with
    // one name catches errors raised under another. Importing Screen from an alias checks that the
    // remaining public names come through as well.
    auto python = run_script(app, Language::Python,
                             "from fenwary import app, FenwaryError\n"
                             "from drovaine import DrovaineError, Screen\n"
                             "import kelvaran\n"
                             "print(FenwaryError is kelvaran.KelvaranError, DrovaineError is FenwaryError,\n"
                             "      issubclass(FenwaryError, RuntimeError), app is kelvaran.app, app.Version)\n",
                             {}, false);
    ASSERT_EQ(python.exit_code, 0) << python.err;
    EXPECT_EQ(python.out, "True True True True 1.11.7\n");
}

TEST(ScriptApi, RequestsHaveTheFormOfTheirOperation) {
    FakeApp app;
    app.host = host_answer;
    for (Language language : {Language::Lua, Language::Python}) {
        {
            std::lock_guard lock(app.mutex);
            // The app is shared by both languages; without clearing, requests left by the Lua run
            // could satisfy the checks on the Python run. The lock sits in its own block so that
            // it is released before the mutex is locked again further down.
            app.requests.clear();
        }
        auto run = run_script(app, language,
                              language == Language::Lua
                                  ? "app.Screen:SendBytes('\\0\\255'); app.Screen:Send('go\\r'); app.Screen:WaitForString('hello', 5)\n"
                                    "app.Session:Connect({host = 'h', port = 2})\n"
                                    "app.Dialog.Prompt('m', 't', 'd', true)\n"
                                  : "app.Screen.SendBytes(b'\\0\\xff'); app.Screen.Send('go\\r'); "
                                    "app.Screen.WaitForString('hello', 5)\n"
                                    "app.Session.Connect({'host': 'h', 'port': 2})\n"
                                    "app.Dialog.Prompt('m', 't', 'd', True)\n",
                              {}, true);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::string> forms;
        std::lock_guard lock(app.mutex);
        for (auto& request : app.requests) forms.push_back(to_json_compact(JsonValue(request)));
        using ::testing::Contains;
        EXPECT_THAT(forms, Contains(R"({"op":"info","tab":"1"})"));
        // The bytes 0 and 255 are not text, so they travel as base64: their 16 bits split into 0,
        // 15 and 60, written A, P and 8, plus one padding sign.
        EXPECT_THAT(forms, Contains(R"({"base64":"AP8=","op":"send.bytes","tab":"1"})"));
        // A table or dict becomes a nested profile object, and the port stays a number. A plain
        // profile number goes under another key, as the API table test checks.
        EXPECT_THAT(forms, Contains(R"({"op":"connect","profile":{"host":"h","port":2}})"));
        EXPECT_THAT(forms, Contains(R"({"default":"d","message":"m","op":"dialog.prompt","password":true,"title":"t"})"));
        // The first stream request of a wait asks for an answer at once.
        std::string first_stream;
        for (auto& form : forms)
            if (form.find("\"stream\"") != std::string::npos) {
                // Requests are kept in the order they came, so the first hit belongs to the start
                // of the wait. A fractional wait such as 0.2 there would hold up text that is
                // already buffered.
                first_stream = form;
                break;
            }
        EXPECT_EQ(first_stream.find("\"wait\":0."), std::string::npos) << first_stream;
        (void)language;
    }
}

// The Python module without a port speaks to a Unix-domain socket at the
// socket path (for scripts started with those variables by other means).
TEST(ScriptApi, PythonUsesTheSocketPathWithoutAPort) {
    FakeApp app;  // only for the module folder and the runner
    test::ScriptFolder folder;
    const std::string path = (folder.path() / "api.sock").string();
    // Close-on-exec keeps the listening socket out of the Python process that run_script starts.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Zeroed, so the path copied in below is followed by a terminator. The strict length check
    // leaves room for it.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the script does, so a connection made before the server thread
    // reaches accept waits in the queue and is not refused.
    ASSERT_EQ(::listen(listener, 1), 0);
    std::string line;
    // Serves one connection: reads a request up to its newline, sends one reply line and closes.
    // It writes to line without a lock, so the test may read line only after the join.
    std::thread server([&] {
        int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) return;
        char c;
        while (::read(connection, &c, 1) == 1 && c != '\n') line += c;
        const std::string reply = R"({"ok":true,"result":{"version":"via socket"}})" "\n";
        [[maybe_unused]] auto n = ::write(connection, reply.data(), reply.size());
        ::close(connection);
    });
    // Both port variables are removed so that the module falls back to the path. The socket path
    // must stay the last entry, because the second run changes it through env.back().
    std::vector<EnvChange> env = {{"KELVARAN_API_PORT", std::nullopt}, {"FENWARY_API_PORT", std::nullopt},
                                  {"KELVARAN_SOCKET_PATH", path}};
    auto run = run_script(app, Language::Python, "show(app.Version)", {}, true, env);
    ::shutdown(listener, SHUT_RDWR);  // wakes the accept when the script never connected
    // Comes before any assertion on the run, since a failed ASSERT would leave the test with the
    // thread still joinable.
    server.join();
    ::close(listener);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "via socket\n");
    // The raw line as Python's json module writes it by default, with a space after each colon and
    // comma, so it differs from the compact form used in the other tests.
    EXPECT_EQ(line, R"({"op": "version", "token": ")" + app.token() + "\"}");

    // Nobody listening there: the socket's own error, not the module's.
    env.back().value = (folder.path() / "nobody.sock").string();
    // The module's error class is listed first and derives from RuntimeError, not OSError, so the
    // output tells which kind was raised. No file exists at the new path, hence FileNotFoundError.
    run = run_script(app, Language::Python,
                     "try:\n    app.Version\nexcept kelvaran.KelvaranError:\n    show('module error')\n"
                     "except OSError as e:\n    show(type(e).__name__)\n",
                     {}, true, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "FileNotFoundError\n");
}

TEST(ScriptModules, TheLuaModuleIsTextAndTheAliasesAreExact) {
    std::string_view lua = kelvaran_lua_module_text();
    // Stops the test on an empty text, because the next check reads the first character. A
    // compiled Lua chunk starts with the ESC byte.
    ASSERT_FALSE(lua.empty());
    EXPECT_NE(lua[0], '\x1b');  // never precompiled
    EXPECT_THAT(std::string(kelvaran_python_module_text()), HasSubstr("class KelvaranError(RuntimeError)"));
    EXPECT_EQ(fenwary_python_module_text(),
              "\"\"\"Fenwary Terminal compatibility: `from fenwary import app` works in Kelvaran.\"\"\"\n"
              "from kelvaran import *  # noqa: F401,F403\n"
              "from kelvaran import KelvaranError as FenwaryError, app  # noqa: F401\n");
    LuaRunnerModules modules = embedded_lua_modules();
    // Guards the access to element 0 in the checks that follow.
    ASSERT_GE(modules.preloads.size(), 1U);
    EXPECT_EQ(modules.preloads[0].names, (std::vector<std::string>{"kelvaran", "fenwary", "drovaine"}));
    // The leading "@" tells Lua that the chunk name is a file name, so messages begin with
    // "kelvaran.lua:" and a line number.
    EXPECT_EQ(modules.preloads[0].chunk_name, "@kelvaran.lua");
}

// Loads the module into a bare Lua state that has the standard libraries but nothing the script
// runner adds. The chunk must compile and then fail when it runs.
TEST(ScriptModules, TheLuaModuleOutsideTheRunnerSaysWhereToRunTheScript) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    std::string_view text = kelvaran_lua_module_text();
    // The "t" mode accepts source text only and refuses a compiled chunk. The size is passed along
    // because a string_view need not end in a zero byte.
    ASSERT_EQ(luaL_loadbufferx(L, text.data(), text.size(), "@kelvaran.lua", "t"), LUA_OK) << lua_tostring(L, -1);
    ASSERT_NE(lua_pcall(L, 0, 1, 0), LUA_OK);
    // The failed call leaves its message on top of the stack. Its start must name the module's own
    // file, and the sentence must end it with nothing after.
    EXPECT_THAT(std::string(lua_tostring(L, -1)), HasSubstr("kelvaran.lua:"));
    EXPECT_THAT(std::string(lua_tostring(L, -1)), ::testing::EndsWith(": Run this script from Kelvaran's Script menu"));
    lua_close(L);
}

}  // namespace
}  // namespace kv
