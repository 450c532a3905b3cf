// Rendering recorded input as Lua and Python scripts, and running those
// scripts to type the same bytes again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lua.hpp>

#include "scripting/recording.hpp"
#include "scripting/script_run.hpp"
#include "terminal/support.hpp"

namespace kv {
namespace {

using R = RecordedInput;

// Non-printing bytes come out as a backslash and three decimal digits, so 0x1b becomes \027 and
// the two UTF-8 bytes of an accented e become \195\169. Carriage return, tab, newline, quote and
// backslash keep their short escapes.
TEST(Recording, LuaLiteralsEscapeEveryByteThatIsNotPlainAscii) {
    struct Case {
        // A std::string rather than a C string, because one case starts with a zero byte and needs
        // its explicit length of 3.
        std::string bytes;
        const char* literal;
    } cases[] = {
        {"ls -l\r", R"("ls -l\r")"},
        {"tab\there\nnew", R"("tab\there\nnew")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"\x1b[A", R"("\027[A")"},
        {"\xC3\xA9", R"("\195\169")"},
        {std::string("\0\x7f~", 3), R"("\000\127~")"},
        {"", R"("")"},
    };
    for (auto& c : cases) EXPECT_EQ(quote_script_string(c.bytes), c.literal) << c.literal;
}

TEST(Recording, LuaLiteralsReadBackAsTheSameBytes) {
    std::string all;
    // The loop counts in int: an 8-bit counter could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // A digit after a three-digit escape must not join it.
    all += "\x01" "23\x1b" "9";
    lua_State* L = luaL_newstate();
    // luaL_loadstring stops at the first zero byte, so the chunk loads whole only if byte 0 was
    // written as \000. The bytes added last check the fixed width: \1 followed by 23 would read
    // back as the single byte 123.
    std::string chunk = "return " + quote_script_string(all);
    ASSERT_EQ(luaL_loadstring(L, chunk.c_str()), LUA_OK) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    std::size_t length = 0;
    const char* back = lua_tolstring(L, -1, &length);
    // Built with the length Lua reports, since the value holds a zero byte. The copy is made
    // before lua_close, which frees the memory behind the pointer.
    EXPECT_EQ(std::string(back, length), all);
    lua_close(L);
}

// Unlike the Lua form, UTF-8 text passes through unescaped here, while control characters without
// a short escape, and 0x7f, become \x and two hex digits.
TEST(Recording, PythonLiteralsKeepNonAsciiTextAndEscapeControls) {
    struct Case {
        const char* text;
        const char* literal;
    } cases[] = {
        {"ls -l\r", R"("ls -l\r")"},
        {"\x1b[A", R"("\x1b[A")"},
        {"del\x7f", R"("del\x7f")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"q\"\\\t\n", R"("q\"\\\t\n")"},
        {"\x01", R"("\x01")"},
    };
    for (auto& c : cases) EXPECT_EQ(quote_python_string(c.text), c.literal) << c.literal;

    // python3 reads every literal back as the same text.
    std::string program = "import sys\nvalues = [";
    std::string expected;
    for (auto& c : cases) {
        program += quote_python_string(c.text) + ", ";
        expected += c.text;
    }
    // Writing encoded bytes to stdout.buffer avoids the locale's encoding and newline translation,
    // either of which could change the output. The comma after the last list item is legal Python.
    program += "]\nsys.stdout.buffer.write(''.join(values).encode('utf-8'))\n";
    auto run = run_program({test::python_program(), "-c", program});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out, expected);
}

// One step of each kind, with text after the password step to show that later input still gets its
// line.
const std::vector<R> kSteps = {R{R::Text{"ls -l\r"}}, R{R::Bytes{Bytes{0x1b, '[', 'A'}}}, R{R::PasswordStep{}},
                               R{R::Text{"caf\xC3\xA9"}}};

TEST(Recording, ScriptsHaveTheFixedHeaderAndOneLinePerStep) {
    EXPECT_EQ(save_recording(kSteps, ScriptLanguage::Lua),
              "-- Recorded by Kelvaran. Add WaitForString calls where the\n"
              "-- script must wait for a prompt.\n"
              "local app = require(\"kelvaran\").app\n"
              "local screen = app:GetScriptTab().Screen\n"
              "\n"
              "screen:Send(\"ls -l\\r\")\n"
              "screen:SendBytes(\"\\027[A\")\n"
              "-- (input at a password prompt was not recorded)\n"
              "screen:Send(\"caf\\195\\169\")\n");
    // The arrow key is a list of byte values here, 27, 91, 65 for ESC [ A, where the Lua script
    // holds an escaped string.
    EXPECT_EQ(save_recording(kSteps, ScriptLanguage::Python),
              "# Recorded by Kelvaran. Add WaitForString calls where the\n"
              "# script must wait for a prompt.\n"
              "from kelvaran import app\n"
              "\n"
              "screen = app.GetScriptTab().Screen\n"
              "\n"
              "screen.Send(\"ls -l\\r\")\n"
              "screen.SendBytes(bytes([27, 91, 65]))\n"
              "# (input at a password prompt was not recorded)\n"
              "screen.Send(\"caf\xC3\xA9\")\n");
    // Key bytes that are not UTF-8 are kept as they are in both forms.
    std::vector<R> raw = {R{R::Bytes{Bytes{0xFF, 0x1b}}}};
    // 0xFF occurs nowhere in valid UTF-8, so these bytes could not go through the text form.
    EXPECT_THAT(save_recording(raw, ScriptLanguage::Lua), ::testing::EndsWith("screen:SendBytes(\"\\255\\027\")\n"));
    EXPECT_THAT(save_recording(raw, ScriptLanguage::Python), ::testing::EndsWith("bytes([255, 27]))\n"));
}

TEST(Recording, RecordedTypingReplaysTheSameBytesInAFreshTab) {
    // Typing into a tab with the recorder on.
    test::TabFixture typed;
    typed.connect();
    typed.t().recorder.emplace();
    std::string expected;
    // Sends the keys to the tab and adds them to the expected replay, unless the caller says they
    // must not come back.
    auto type = [&](std::string_view keys, bool replayed = true) {
        send_typed_bytes(typed.t(), test::bytes_of(keys));
        if (replayed) expected += keys;
    };
    // One call per character, as with real keystrokes; the later calls pass whole chunks, so both
    // ways of arriving are covered.
    for (char c : std::string("ls -l")) type(std::string(1, c));
    type("\r");
    type("\x1b[A");
    type("\x1b[B");
    type("caf\xC3\xA9 \"q\" \\ \t");
    type("\r");
    typed.receive("\r\nPassword: ");
    // The password goes; the Enter that ends it is kept, so the replay
    // leaves the prompt the way the user did.
    type("hunter2\r", false);
    // The call above left its whole string out of the expectation, so the Enter alone is added by
    // hand.
    expected += "\r";
    typed.receive("\r\n$ ");
    type("exit\r");
    ASSERT_TRUE(typed.t().recorder);
    const std::vector<R>& steps = *typed.t().recorder;
    // Eight keys were typed at the prompt in one call, yet they leave a single marker step.
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                            [](const R& s) { return std::holds_alternative<R::PasswordStep>(s.value); }),
              1);

    for (auto [language, form] : {std::pair{test::Language::Lua, ScriptLanguage::Lua},
                                  std::pair{test::Language::Python, ScriptLanguage::Python}}) {
        SCOPED_TRACE(test::language_name(language));
        test::FakeApp app;
        // The last argument is false because a saved recording loads the module itself.
        auto run = test::run_script(app, language, save_recording(steps, form), {}, false);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::lock_guard lock(app.mutex);
        EXPECT_EQ(app.tabs[0].sent, expected);
        EXPECT_EQ(app.tabs[0].sent.find("hunter2"), std::string::npos);
    }
}

}  // namespace
}  // namespace kv
