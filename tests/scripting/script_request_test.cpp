/*
 * Pins down both ends of a script request: how a line of JSON becomes an operation, a tab and a
 * tree once its token matches, and how the answer becomes text and reaches whoever waits for it.
 * Most tests run a table of cases through one function and print the input on failure. Where a
 * reply is sent, a oneshot pair stands for the connection: the sender is moved into the request or
 * reply sender, and the receiver is polled afterwards in the same thread. Accepted lines are
 * checked down to the tree they carry, refused ones down to the kind of fault.
 */
#include "scripting/script_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"

namespace kv {
namespace {

// The parentheses matter: they give 48 times 'a', whereas braces would build a string of the two
// characters with the codes 48 and 'a'.
const std::string kToken(48, 'a');

// Text that does not parse records a failure and yields a default value, so the caller never reads
// through an empty result.
JsonValue parsed(std::string_view text) {
    auto tree = parse_json(text);
    EXPECT_TRUE(tree.has_value()) << text;
    return tree ? std::move(*tree) : JsonValue();
}

TEST(ScriptReply, BuildersWriteCompactTextWithSortedKeys) {
    struct Case {
        std::string result_json;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"{}", R"({"ok":true,"result":{}})"},
        {R"({"zeta":1,"alpha":"x","mid":[true,null]})", R"({"ok":true,"result":{"alpha":"x","mid":[true,null],"zeta":1}})"},
        {R"({"b":{"y":2,"x":1},"a":"Grüße ✓"})", R"({"ok":true,"result":{"a":"Grüße ✓","b":{"x":1,"y":2}}})"},
        {R"("3")", R"({"ok":true,"result":"3"})"},
        {"-1.5", R"({"ok":true,"result":-1.5})"},
    };
    for (const Case& c : cases) EXPECT_EQ(script_ok_text(parsed(c.result_json)), c.expected) << c.result_json;

    // Here "error" sorts before "ok", while in a good reply "ok" sorts before "result". Quotes and
    // line breaks in the message are escaped, which keeps the reply on one line.
    EXPECT_EQ(script_error_text("No tab has the id 9."), R"({"error":"No tab has the id 9.","ok":false})");
    EXPECT_EQ(script_error_text("Say \"hi\"\n"), R"({"error":"Say \"hi\"\n","ok":false})");
}

// A reply whose text is given as pieces is the reply built whole with that
// text, wherever its key falls among the others and whatever the pieces
// hold; sent to a request made in the process, it arrives whole.
TEST(ScriptReply, ALineWithItsTextInPiecesIsTheWholeReply) {
    struct Case {
        std::string others;
        std::string key;
        std::vector<std::string> pieces;
    };
    // The key lands in each position: alone, between "start" and "truncated", last as "z", first
    // as "a", and on top of an existing "text". The pieces include none at all, an empty one,
    // quotes, a backslash, control characters and multi-byte letters. The "e" stands in a literal
    // of its own because it would otherwise be read as another hex digit of \x9f.
    const std::vector<Case> cases = {
        {"{}", "text", {}},
        {R"({"end":5,"start":0,"truncated":false})", "text",
         {"ab", "\"c\\\n", "Gr\xc3\xbc\xc3\x9f" "e", "\xf0\x9f\x98\x80\x01\x7f", ""}},
        {R"({"a":1})", "z", {"x", "y"}},
        {R"({"z":[1,{"b":2,"a":null}],"m":"x"})", "a", {"only"}},
        {R"({"text":"old","b":true})", "text", {"new"}},
    };
    for (const Case& c : cases) {
        JsonObject others = parsed(c.others).as_object();
        std::vector<SharedText> pieces;
        std::string text;
        for (const std::string& piece : c.pieces) {
            pieces.push_back(shared_text(piece));
            text += piece;
        }
        JsonObject whole = others;
        // Assigns rather than inserts, so in the last case "new" replaces "old", and the line
        // built from pieces has to do the same.
        whole.insert_or_assign(c.key, JsonValue(text));
        const std::string expected = script_ok_text(JsonValue(std::move(whole)));
        // The pieces are moved away here, which is why their joined text was collected separately
        // in the loop above.
        ScriptReplyLine line = script_ok_line(others, c.key, std::move(pieces));
        EXPECT_EQ(line.joined(), expected) << c.others;
        // The text counts with its raw length, before escaping: for the pieces "x" and "y" the
        // size is head plus 2 plus tail. A line break counts as one byte here although it is
        // written as two.
        EXPECT_EQ(line.unescaped_size(), line.head.size() + text.size() + line.tail.size()) << c.others;

        auto [sender, receiver] = oneshot<std::string>();
        ScriptReplySender reply(std::move(sender));
        EXPECT_TRUE(reply.charge(1u << 30));
        // Moves the line out, so the checks that read it have to come before this.
        EXPECT_TRUE(reply.send(std::move(line)));
        EXPECT_EQ(receiver.try_recv(), std::optional<std::string>(expected));
    }
}

// The first reply uses up the request's sender. The second returns false and changes nothing, so
// the receiver finds the first text and after it nothing.
TEST(ScriptReply, EachRequestIsAnsweredOnce) {
    auto [sender, receiver] = oneshot<std::string>();
    QueuedScriptRequest request{std::move(sender), "tabs", std::nullopt, JsonValue(JsonObject())};
    EXPECT_TRUE(reply_ok(request, JsonValue(JsonObject())));
    EXPECT_FALSE(reply_error(request, "Too late."));
    EXPECT_EQ(receiver.try_recv(), std::optional<std::string>(R"({"ok":true,"result":{}})"));
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(ScriptReply, AnswerToAGoneConnectionIsDiscarded) {
    auto [sender, receiver] = oneshot<std::string>();
    // Closing before the reply plays a connection that ended while its request was still queued.
    // The reply then reports false and does not throw.
    receiver.close();
    QueuedScriptRequest request{std::move(sender), "send", std::nullopt, JsonValue(JsonObject())};
    EXPECT_FALSE(reply_error(request, "Nobody listens."));
}

TEST(ScriptRequestLine, IsParsedCheckedAndSorted) {
    const std::string t = kToken;
    // Same length as the real token with a single character changed in the middle, so neither a
    // length check nor a comparison of the start or end alone would refuse it.
    std::string wrong_char = t;
    wrong_char[17] = 'b';
    // The surrounding object counts as a level too: 126 arrays inside it make 127 levels, which
    // are accepted, and 127 arrays make 128, which are refused as invalid.
    std::string nested_127 = std::string(126, '[') + std::string(126, ']');
    std::string nested_128 = std::string(127, '[') + std::string(127, ']');

    // An empty fault means the line is accepted, and op and tab are compared only then. In the
    // refused cases they are just placeholders.
    struct Case {
        std::string line;
        std::optional<ScriptLineFault> fault;
        std::string op;
        std::optional<std::string> tab;
    };
    // A missing op, or one that is not text, is no fault and gives an empty op. A tab may be text
    // or a number, so 3 becomes "3" and -4 becomes "-4"; null, true and arrays count as no tab. A
    // line that is both malformed and wrongly authorised is reported as Invalid, so the whole line
    // has to be checked before the token's verdict is given.
    const std::vector<Case> cases = {
        {"", ScriptLineFault::Invalid, "", {}},
        {"[1,2]", ScriptLineFault::Invalid, "", {}},
        {R"("text")", ScriptLineFault::Invalid, "", {}},
        {R"({"token":")" + t + R"("} trailing)", ScriptLineFault::Invalid, "", {}},
        {"{}", ScriptLineFault::NotAuthorised, "", {}},
        {R"({"token":")" + wrong_char + R"(","op":"tabs"})", ScriptLineFault::NotAuthorised, "", {}},
        {R"({"token":")" + t + R"(x","op":"tabs"})", ScriptLineFault::NotAuthorised, "", {}},
        {R"({"token":")" + t.substr(1) + R"(","op":"tabs"})", ScriptLineFault::NotAuthorised, "", {}},
        {R"({"token":5,"op":"tabs"})", ScriptLineFault::NotAuthorised, "", {}},
        {R"({"token":")" + t + "\xff\"}", ScriptLineFault::NotUtf8, "", {}},
        {R"({"token":")" + t + R"("})", std::nullopt, "", {}},
        {R"({"token":")" + t + R"(","op":7})", std::nullopt, "", {}},
        {R"({"token":")" + t + R"(","op":null})", std::nullopt, "", {}},
        {R"(  {"op":"send","token":")" + t + R"(","tab":"12"}  )", std::nullopt, "send", "12"},
        {R"({"token":")" + t + R"(","op":"info","tab":3})", std::nullopt, "info", "3"},
        {R"({"token":")" + t + R"(","op":"info","tab":-4})", std::nullopt, "info", "-4"},
        {R"({"token":")" + t + R"(","op":"info","tab":null})", std::nullopt, "info", {}},
        {R"({"token":")" + t + R"(","op":"info","tab":true})", std::nullopt, "info", {}},
        {R"({"token":")" + t + R"(","op":"info","tab":[1]})", std::nullopt, "info", {}},
        {R"({"token":")" + t + R"(","op":"x","deep":)" + nested_127 + "}", std::nullopt, "x", {}},
        {R"({"token":")" + t + R"(","op":"x","deep":)" + nested_128 + "}", ScriptLineFault::Invalid, "", {}},
        // The token is found as the tree would hold it: escapes decoded, the
        // last of two members counts, and a line the tree refuses is invalid
        // whatever its token.
        {R"({"\u0074oken":"\u0061)" + t.substr(1) + R"(","op":"x"})", std::nullopt, "x", {}},
        {R"({"token":")" + t + R"(","token":")" + wrong_char + R"(","op":"x"})", ScriptLineFault::NotAuthorised, "", {}},
        {R"({"token":")" + wrong_char + R"(","token":")" + t + R"(","op":"x"})", std::nullopt, "x", {}},
        {R"({"token":")" + t + R"(","token":[],"op":"x"})", ScriptLineFault::NotAuthorised, "", {}},
        {R"({")" + std::string(100, 't') + R"(":1,"token":")" + t + R"("})", std::nullopt, "", {}},
        {R"({"token":")" + wrong_char + R"(","deep":)" + nested_128 + "}", ScriptLineFault::Invalid, "", {}},
        {R"({"token":")" + wrong_char + R"(","x":"\udc00"})", ScriptLineFault::Invalid, "", {}},
        {R"({"x":1e400,"token":")" + wrong_char + R"("})", ScriptLineFault::Invalid, "", {}},
    };
    for (const Case& c : cases) {
        auto result = parse_script_request(c.line, t);
        SCOPED_TRACE(c.line.substr(0, 120));
        // Refused cases end here, since the checks below read the parsed request, which a refused
        // line does not have.
        if (c.fault) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.fault);
            continue;
        }
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->op, c.op);
        EXPECT_EQ(result->tab, c.tab);
        ASSERT_TRUE(result->request.is_object());
        // The token stays in the tree after parsing, so code that passes the request on or logs it
        // still carries it.
        EXPECT_NE(result->request.as_object().find("token"), nullptr);
    }
}

// The two readers differ in strictness. request_number takes JSON numbers only, so "7" as text
// gives nothing. request_text turns whatever it finds into text: 5 into "5", true into "true",
// arrays and objects into compact JSON.
TEST(ScriptRequestKeys, NumbersAndTextsAreReadAsTheOperationsExpect) {
    auto [sender, receiver] = oneshot<std::string>();
    QueuedScriptRequest request{std::move(sender), "x", std::nullopt,
                                parsed(R"({"u":5,"n":-3,"f":0.25,"s":"7","b":true,"z":null,"a":[1,"x"],"o":{"k":1}})")};
    struct NumberCase {
        std::string key;
        std::optional<double> value;
    };
    for (const NumberCase& c : std::vector<NumberCase>{
             {"u", 5.0}, {"n", -3.0}, {"f", 0.25}, {"s", {}}, {"b", {}}, {"z", {}}, {"missing", {}}})
        EXPECT_EQ(request_number(request, c.key), c.value) << c.key;

    struct TextCase {
        std::string key;
        std::string value;
    };
    // Null and a missing key both read as an empty string, so a caller that must tell them apart
    // has to look into the request itself.
    for (const TextCase& c : std::vector<TextCase>{{"s", "7"},
                                                  {"u", "5"},
                                                  {"b", "true"},
                                                  {"z", ""},
                                                  {"missing", ""},
                                                  {"a", R"([1,"x"])"},
                                                  {"o", R"({"k":1})"}})
        EXPECT_EQ(request_text(request, c.key), c.value) << c.key;
}

// Names are compared exactly: "Tabs" with a capital and "tabs " with a trailing space are refused.
// Related names can fall on different sides, as config.get is quick and config.set is not.
TEST(ScriptRequestKeys, QuickOperationsAreTheBackgroundThreadsTwelve) {
    for (std::string_view op : {"tabs", "info", "send", "clear", "stream", "version", "profiles", "selection",
                                "send.bytes", "config.get", "screen.region", "zmodem.status"})
        EXPECT_TRUE(is_quick_script_op(op)) << op;
    for (std::string_view op : {"", "open", "dialog.file", "Tabs", "tabs ", "config.set", "quit"})
        EXPECT_FALSE(is_quick_script_op(op)) << op;
}

}  // namespace
}  // namespace kv
