// Copy with read-back check and retries, the sentences that report a copy,
// and reading through the fall-back programs when the clipboard cannot.
#include "app/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/env_guard.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A clipboard that stores line feeds only, or that another program rewrites.
class ScriptedClipboard : public SystemClipboard {
public:
    // The write itself still succeeds, so only reading back can reveal the change.
    bool rewrites = false;
    // A failure stays in force for each call until the test changes it, so retries meet it again.
    std::optional<ClipboardFailure> set_failure, get_failure;
    int sets = 0;
    std::string held;

    std::expected<void, ClipboardFailure> set_text(const std::string& text) override {
        // Refused writes count too, which makes this the number of attempts.
        ++sets;
        if (set_failure) return std::unexpected(*set_failure);
        held.clear();
        // Only a carriage return directly before a line feed is dropped; a lone one is kept.
        // "a\r\nb" is held as "a\nb".
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) held += text[i];
        if (rewrites) held = "someone else";
        return {};
    }
    std::expected<std::string, ClipboardFailure> get_text() override {
        if (get_failure) return std::unexpected(*get_failure);
        return held;
    }
};

TEST(Clipboard, WriteChecksWhatArrived) {
    ScriptedClipboard clipboard;
    std::vector<std::chrono::milliseconds> waits;
    // The wait is passed in and only recorded, so the retries take no real time.
    auto wait = [&](std::chrono::milliseconds d) { waits.push_back(d); };

    // The text read back lacks the carriage return and still counts as arrived. The result is the
    // length of the text given, 4, not the 3 characters held.
    auto written = write_clipboard_text(clipboard, "a\r\nb", wait);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 4U);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(clipboard_refused_message(written, "Copied"), "Copied 4 characters");

    clipboard.rewrites = true;
    written = write_clipboard_text(clipboard, "abc", wait);
    EXPECT_EQ(clipboard.sets, 7);  // one before, then six attempts
    // Each of the six failed attempts has its own wait of 40 ms.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(6, std::chrono::milliseconds(40)));
    EXPECT_EQ(clipboard_refused_message(written, "Copied"),
              "NOT copied, the clipboard refused it: another program changed it straight away");

    clipboard.rewrites = false;
    // Here the write goes through and only the read-back fails, which is still reported as an
    // error.
    clipboard.get_failure = ClipboardFailure{ClipboardFailureKind::Occupied, {}};
    written = write_clipboard_text(clipboard, "abc", wait);
    EXPECT_EQ(written.error(), "The native clipboard is not accessible due to being held by another party.");
    // Both failures are now set, and the one from writing is the one reported.
    clipboard.set_failure = ClipboardFailure{ClipboardFailureKind::Unknown, "X11: no owner"};
    written = write_clipboard_text(clipboard, "abc", wait);
    EXPECT_EQ(written.error(), "Unknown error while interacting with the clipboard: X11: no owner");
}

TEST(Clipboard, RefusedMessageForms) {
    using R = std::expected<std::size_t, std::string>;
    struct Case {
        R result;
        const char* text;
    };
    const Case cases[] = {
        {R(1), "Copied 1 character"},
        {R(0), "Copied 0 characters"},
        {R(2), "Copied 2 characters"},
        {R(std::unexpected(std::string("busy"))), "NOT copied, the clipboard refused it: busy"},
    };
    for (const Case& c : cases) EXPECT_EQ(clipboard_refused_message(c.result, "Copied"), c.text);
}

// A PATH with only the given fake programs, each printing its output.
class FallbackPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kv-clip-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Clipboard programs installed on the machine are out of reach, so the result depends only
        // on the scripts a test adds.
        env.set("PATH", dir.string());
    }
    void TearDown() override { fs::remove_all(dir); }
    void program(const std::string& name, const std::string& body) {
        const fs::path path = dir / name;
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before it is made executable and run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    fs::path dir;
    test::EnvGuard env;
};

TEST_F(FallbackPrograms, ReadFallsBackInOrder) {
    ScriptedClipboard broken;
    broken.get_failure = ClipboardFailure{ClipboardFailureKind::NotSupported, {}};
    EXPECT_EQ(read_clipboard_text(&broken), "");  // none installed

    // The script prints only when called with exactly these arguments, so the expected text also
    // proves the command line.
    program("xsel", "[ \"$*\" = '--clipboard --output' ] && printf 'from xsel'");
    EXPECT_EQ(read_clipboard_text(&broken), "from xsel");
    EXPECT_EQ(read_clipboard_for_remote(&broken), "");  // no fall-back for the remote desktop

    program("xclip", "exit 1");  // a failing program is passed over
    EXPECT_EQ(read_clipboard_text(&broken), "from xsel");

    // xsel is still installed, so this shows that wl-paste is preferred to it. The octal 377 is
    // byte 0xFF, which is never valid in UTF-8 and comes back as the replacement character U+FFFD.
    program("wl-paste", "printf 'a\\377b'");
    EXPECT_EQ(read_clipboard_text(&broken), "a\xEF\xBF\xBD" "b");

    // The fake programs are still on the PATH and would print text, so this shows that a
    // successful clipboard read ends the search.
    ScriptedClipboard working;
    working.held = "";
    EXPECT_EQ(read_clipboard_text(&working), "");  // an empty clipboard is an answer
}

}  // namespace
}  // namespace kv
