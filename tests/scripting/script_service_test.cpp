// The script server wired into an application object: the background tick
// answers the quick requests itself and leaves the others to the frame.
#include "scripting/script_runtime.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"
#include "scripting/script_dialogs.hpp"
#include "support/env_guard.hpp"
#include "support/memory_clipboard.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

using test::MemoryClipboard;

// One request over a fresh loopback connection; the reply line.
std::string request(std::uint16_t port, const std::string& line) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Failures come back as text in brackets instead of a failed assertion, because this runs on
    // the thread that ask() starts. A comparison with the expected JSON then shows which step went
    // wrong.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "(no connection)";
    const std::string sent = line + "\n";
    // MSG_NOSIGNAL turns a connection the peer has closed into an error return; without it SIGPIPE
    // would end the whole test program.
    if (::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) return "(not sent)";
    std::string out;
    char buffer[4096];
    // Reads until the peer closes, so the reply is complete only once the server has ended the
    // connection. A connection closed with nothing sent gives "", which
    // DroppingTheApplicationClosesWaitingScripts expects.
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// An application object with a live script server in a folder of its own. The fixture starts no
// ticking thread: requests are served when a test calls background() or frame(). Members are
// destroyed in reverse order, so env outlives app.
struct ServiceFixture {
    test::EnvGuard env;
    fs::path base;
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    AppState app;
    // Stays 0 when the server did not start. The constructor merely records that failure, so tests
    // that send requests assert on the port first.
    std::uint16_t port = 0;
    std::string token;

    ServiceFixture() {
        // mkdtemp writes the folder's final name over the X's, so it needs a string it can modify.
        std::string pattern = (fs::temp_directory_path() / "kv-service-test-XXXXXX").string();
        base = ::mkdtemp(pattern.data());
        // Set before the application object and the server are made, so that either one finds this
        // test's folder if it looks the variable up.
        env.set("XDG_RUNTIME_DIR", base.string());
        AppEnvironment environment;
        environment.clipboard = clipboard;
        app = new_app_state(Settings{}, std::move(environment));
        ApiServerOptions options;
        // Nothing sleeps waiting for requests here; the tests tick in a loop, so waking has
        // nothing to do.
        options.wake = [] {};
        auto runtime = start_script_runtime(options);
        EXPECT_TRUE(runtime->server.endpoint) << runtime->server.error.value_or("");
        if (runtime->server.endpoint) {
            port = runtime->server.endpoint->port;
            token = runtime->server.endpoint->token;
        }
        // Port and token are copied out above because the pointer is given away here; later access
        // goes through script_runtime(app).
        install_script_runtime(app, std::move(runtime));
    }
    ~ServiceFixture() {
        app.script_host.runtime.reset();
        // The overload with an error code reports a failed removal through ec; a filesystem error
        // thrown from a destructor would end the program.
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    // Takes the members of the JSON object without braces: "op":"version" is sent as
    // {"token":"...","op":"version"}. The request runs on its own thread because the reply needs a
    // tick from the test thread, which must therefore stay free.
    std::future<std::string> ask(const std::string& body) {
        const std::string line = R"({"token":")" + token + "\"," + body + "}";
        // Port and line are captured by value, so the request never touches the fixture and may
        // outlive it.
        return std::async(std::launch::async, [p = port, line] { return request(p, line); });
    }
    // A script file of the given text, executable.
    fs::path script(const std::string& name, const std::string& text) {
        const fs::path path = base / name;
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file that is still open for writing, so the script must be closed before it is started.
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // Opens a tab on cat in a pseudo terminal and waits until it is connected.
    std::size_t open_cat(const std::string& logon_script = "") {
        SessionProfile p = default_session_profile();
        p.name = "cat";
        p.protocol = Protocol::LocalShell;
        p.shell = "/bin/cat";
        p.logon_script = logon_script;
        auto id = open_profile_tab(app, p);
        EXPECT_TRUE(id.has_value()) << id.error();
        const std::size_t index = app.tabs.size() - 1;
        // Polls the tab directly and runs no frame, so work left to a frame is still outstanding
        // on return. LogonScriptReadsFromTheConnection relies on that to see the script still due.
        EXPECT_TRUE(test::wait_until([&] {
            poll_tab(app.tabs[index].tab);
            return app.tabs[index].tab.state == TabState::Connected;
        }));
        return index;
    }
    std::vector<std::string> activity() const {
        std::vector<std::string> out;
        // The error flag becomes a prefix, so one string comparison checks both: an error entry
        // "Failed hello.sh (2)" reads "! Failed hello.sh (2)".
        for (const ActivityEntry& e : app.activity().activity_lines) out.push_back((e.is_error ? "! " : "") + e.text);
        return out;
    }
    // Runs frames until the Activity log holds the line.
    bool frames_until_logged(const std::string& line) {
        return test::wait_until([&] {
            frame();
            const auto lines = activity();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    bool background() { return app.env.services.scripts.background_tick(app); }
    void frame() { app.env.services.scripts.frame_step(app); }
};

TEST(ScriptService, BackgroundAnswersQuickRequestsAndTheFrameTheRest) {
    ServiceFixture f;
    ASSERT_NE(f.port, 0);
    std::future<std::string> version = f.ask(R"("op":"version")");
    std::future<std::string> copy = f.ask(R"("op":"clipboard.set","text":"copied")");
    std::future<std::string> tabs = f.ask(R"("op":"tabs")");
    ScriptRuntime& runtime = *script_runtime(f.app);
    bool repaint = false;
    ASSERT_TRUE(test::wait_until([&] {
        // The tick stands on the left so that it runs on each turn. With repaint first, || would
        // skip the tick once repaint is true and the remaining requests would go unanswered.
        repaint = f.background() || repaint;
        // The three requests come from separate threads and may arrive in any order, so the loop
        // waits for both quick replies and for the deferred entry. Waiting zero seconds just looks
        // at a future without blocking.
        return version.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               tabs.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !runtime.server.deferred.empty();
    }));
    EXPECT_TRUE(repaint) << "a request for the GUI thread asks for a frame";
    EXPECT_EQ(version.get(), "{\"ok\":true,\"result\":{\"version\":\"1.11.7\"}}\n");
    EXPECT_EQ(tabs.get(), "{\"ok\":true,\"result\":{\"tabs\":[]}}\n");
    EXPECT_EQ(f.clipboard->text, "") << "clipboard.set waits for the frame";
    EXPECT_EQ(copy.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    f.frame();
    // get() blocks without ticking, so it has to come after the frame that answers; before it, the
    // test would hang.
    EXPECT_EQ(copy.get(), "{\"ok\":true,\"result\":{}}\n");
    EXPECT_EQ(f.clipboard->text, "copied");
    EXPECT_TRUE(runtime.server.deferred.empty());
}

TEST(ScriptService, TheFrameAlsoTakesWhatIsStillOnTheChannel) {
    ServiceFixture f;
    ASSERT_NE(f.port, 0);
    std::future<std::string> quit = f.ask(R"("op":"quit")");
    std::future<std::string> version = f.ask(R"("op":"version")");
    // No background tick runs here, so the frame has to answer even the quick version request.
    // Both replies must arrive although one of the requests is quit.
    ASSERT_TRUE(test::wait_until([&] {
        f.frame();
        return quit.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               version.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_EQ(quit.get(), "{\"ok\":true,\"result\":{}}\n");
    EXPECT_EQ(version.get(), "{\"ok\":true,\"result\":{\"version\":\"1.11.7\"}}\n");
    EXPECT_TRUE(f.app.quit_requested);
}

TEST(ScriptService, DroppingTheApplicationClosesWaitingScripts) {
    // Declared outside the block so that it survives the fixture and can show what the script sees
    // after the application is gone.
    std::future<std::string> dialog;
    {
        ServiceFixture f;
        ASSERT_NE(f.port, 0);
        dialog = f.ask(R"("op":"dialog.message","message":"hello")");
        // Waits until the dialog is registered; dropping the application earlier could hit a
        // request that had not been taken up yet.
        ASSERT_TRUE(test::wait_until([&] {
            f.frame();
            return !script_runtime(f.app)->dialogs.empty();
        }));
    }
    EXPECT_EQ(dialog.get(), "") << "closed without a reply";
}

TEST(ScriptService, ScriptOutputGoesToTheActivityLogThenItsEnd) {
    ServiceFixture f;
    ASSERT_TRUE(script_runtime(f.app)->access);
    const std::size_t tab = f.open_cat();
    const fs::path path = f.script("hello.sh", "#!/bin/sh\necho out\necho err >&2\nexit 2\n");
    // The blanks around the path are deliberate: the script must still be found and be logged as
    // plain "hello.sh".
    start_script(f.app, tab, "  " + path.string() + " ", {}, false);
    ASSERT_TRUE(f.frames_until_logged("! Failed hello.sh (2)")) << ::testing::PrintToString(f.activity());
    const std::vector<std::string> lines = f.activity();
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Started hello.sh in cat");
    // The two streams are read apart; each line keeps its flag.
    EXPECT_TRUE((lines[1] == "hello.sh: out" && lines[2] == "! hello.sh: err") ||
                (lines[1] == "! hello.sh: err" && lines[2] == "hello.sh: out"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(f.app.script_host.running_scripts, 0u);

    const fs::path ok = f.script("fine.sh", "#!/bin/sh\necho done\n");
    start_script(f.app, tab, ok.string(), {}, false);
    ASSERT_TRUE(f.frames_until_logged("Finished fine.sh")) << ::testing::PrintToString(f.activity());
    // The log still holds the four lines of the first script, so the output is looked up from the
    // end, just before the "Finished" line.
    EXPECT_EQ(f.activity().at(f.activity().size() - 2), "fine.sh: done");
}

TEST(ScriptService, OneScriptATab) {
    ServiceFixture f;
    const std::size_t tab = f.open_cat();
    // With exec, sleep replaces the shell, so the script is a single process and stop() has no
    // child of it to leave running.
    const fs::path waits = f.script("waits.sh", "#!/bin/sh\nexec sleep 30\n");
    start_script(f.app, tab, waits.string(), {}, false);
    start_script(f.app, tab, waits.string(), {}, false);
    // No frame has run since the two starts, so both lines, the start and the refusal, were logged
    // by start_script itself.
    const std::vector<std::string> lines = f.activity();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "! A script is already running in tab cat; cancel it first.");
    EXPECT_EQ(f.app.script_host.running_scripts, 1u);
    start_script(f.app, 7, waits.string(), {}, false);
    EXPECT_EQ(f.activity().size(), 2u) << "a tab beyond the list is ignored";
    // Once it ended, the tab takes the next script.
    script_runtime(f.app)->running.at(f.app.tabs[tab].id).script.stop();
    // No frame runs after stop(), so start_script must notice by itself that the tab is free. The
    // missing file shows it: the answer is "not found", not "already running".
    start_script(f.app, tab, (f.base / "missing.sh").string(), {}, false);
    EXPECT_EQ(f.activity().back(), "! Script not found: " + (f.base / "missing.sh").string());
}

TEST(ScriptService, LogonScriptReadsFromTheConnection) {
    ServiceFixture f;
    const fs::path logon = f.script("logon.sh", "#!/bin/sh\necho \"start=$KELVARAN_STREAM_START tab=$KELVARAN_TAB\"\n");
    const std::size_t tab = f.open_cat(logon.string());
    // Connecting alone does not start the logon script; the frames below do, and they clear the
    // flag.
    EXPECT_TRUE(f.app.tabs[tab].tab.logon_script_due);
    ASSERT_TRUE(f.frames_until_logged("Finished logon.sh")) << ::testing::PrintToString(f.activity());
    EXPECT_FALSE(f.app.tabs[tab].tab.logon_script_due);
    const std::vector<std::string> lines = f.activity();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "logon.sh: start=0 tab=1"), lines.end())
        << ::testing::PrintToString(lines);
}

TEST(ScriptService, WithoutTheServerScriptsAreRefused) {
    AppState app = new_app_state(Settings{}, AppEnvironment{});
    // There is no tab at index 0, yet the refusal is logged, while OneScriptATab sees a bad index
    // ignored in silence. The server is thus checked before the tab. This first call has no
    // runtime at all; the second has one that carries an error text.
    start_script(app, 0, "x.lua", {}, false);
    auto runtime = std::make_shared<ScriptRuntime>();
    runtime->server.error = "Scripting is unavailable: no room";
    install_script_runtime(app, runtime);
    start_script(app, 0, "x.lua", {}, false);
    ASSERT_EQ(app.activity().activity_lines.size(), 2u);
    EXPECT_EQ(app.activity().activity_lines[0], (ActivityEntry{true, "Scripting is unavailable"}));
    EXPECT_EQ(app.activity().activity_lines[1], (ActivityEntry{true, "Scripting is unavailable: no room"}));
}

TEST(ScriptService, ActionsRunOnTheTabTheyName) {
    ServiceFixture f;
    for (int i = 0; i < 3; ++i) f.open_cat();
    ASSERT_EQ(f.app.active_tab, 2u);
    // Sends one request and runs frames until its reply is there, so that get() does not block the
    // thread that has to answer.
    auto act = [&](const std::string& body) {
        std::future<std::string> reply = f.ask(body);
        EXPECT_TRUE(test::wait_until([&] {
            f.frame();
            return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        return reply.get();
    };
    // An action that stays on its tab gives the active tab back.
    EXPECT_EQ(act(R"("op":"action","tab":"1","action":"copy")"), "{\"ok\":true,\"result\":{}}\n");
    // Tab "1" is index 0. The action ran there, and the active tab is index 2 again afterwards.
    EXPECT_EQ(f.app.active_tab, 2u);
    // One that moves to another tab keeps its effect.
    EXPECT_EQ(act(R"("op":"action","tab":"1","action":"next-tab")"), "{\"ok\":true,\"result\":{}}\n");
    // Counted from the named tab: next-tab on index 0 leads to index 1, and the earlier active
    // index 2 is not restored.
    EXPECT_EQ(f.app.active_tab, 1u);
    EXPECT_EQ(act(R"("op":"action","tab":"1","action":"Next-Tab")"),
              "{\"error\":\"Unknown action: Next-Tab\",\"ok\":false}\n");
    // "sendline" sends only the line end.
    EXPECT_EQ(act(R"("op":"action","tab":"1","action":"sendline")"), "{\"ok\":true,\"result\":{}}\n");
    // One line end shows up twice: the terminal echoes it as \r\n, then cat writes the empty line
    // back as another \r\n.
    EXPECT_TRUE(test::wait_until([&] {
        poll_tab(f.app.tabs[0].tab);
        return transcript_text(f.app.tabs[0].tab.transcript) == "\r\n\r\n";
    })) << transcript_text(f.app.tabs[0].tab.transcript);
}

// A stand-in for zenity on PATH: records its arguments, then answers as the
// file named in its folder says.
struct FakeZenity {
    test::EnvGuard env;
    fs::path folder;
    FakeZenity(const std::string& behaviour) {
        std::string pattern = (fs::temp_directory_path() / "kv-zenity-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        // The arguments are written, one a line, before the behaviour runs, so they are on record
        // even when the fake then kills itself or sleeps.
        std::ofstream(folder / "zenity") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                                               (folder / "args").string() + "\"; done\n" + behaviour;
        fs::permissions(folder / "zenity", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // In front of the old PATH, so the fake is found before an installed zenity while the
        // shell still finds its other commands.
        env.set("PATH", folder.string() + ":" + (path ? path : ""));
    }
    ~FakeZenity() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    std::string args() const {
        // Before the fake has started there is no file, and the result is "". The last test uses
        // that to tell when the dialog is open.
        std::ifstream in(folder / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(DesktopFileDialog, AnswersWithTheChosenPathOrNothing) {
    // A path with a blank that must arrive whole, a cancelled dialog, and one that prints a path
    // but dies by a signal; its output must not count as a choice.
    struct Case {
        std::string behaviour, answer;
    } cases[] = {
        {"echo '/home/u/my file.txt'\nexit 0\n", "/home/u/my file.txt"},
        {"exit 1\n", ""},
        {"echo '/half/chosen'\nkill -9 $$\n", ""},
    };
    for (const Case& c : cases) {
        FakeZenity zenity(c.behaviour);
        // A title that a shell would run: the markers it would make lie in
        // the fake's folder, whatever folder a shell would start in.
        const std::string title = "Pick $(touch " + (zenity.folder / "x").string() + ") `touch " +
                                  (zenity.folder / "y").string() + "`";
        // Outlives the dialogs object in the block below, whose callback refers to it.
        std::promise<std::string> chosen;
        {
            DesktopFileDialogs dialogs;
            dialogs.pick(title, [&](std::string path) { chosen.set_value(std::move(path)); });
            auto answer = chosen.get_future();
            // The test thread just blocks here and pumps nothing, so the callback has to come from
            // another thread.
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(answer.get(), c.answer) << c.behaviour;
        }
        // The title must arrive as one argument, character for character; a shell in between would
        // have replaced the $(...) and the backquotes.
        EXPECT_EQ(zenity.args(), "--file-selection\n--title\n" + title + "\n");
        EXPECT_FALSE(fs::exists(zenity.folder / "x"));
        EXPECT_FALSE(fs::exists(zenity.folder / "y"));
    }
}

// The address space of the process in bytes (VmSize).
std::uint64_t mapped_bytes() {
    // The kernel gives the figure in kB: "VmSize:    2048 kB" loses its first 7 characters, stoull
    // skips the blanks and stops before " kB", and 2048 * 1024 gives 2097152.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST(DesktopFileDialog, DialogsThatClosedLeaveNoThreadBehind) {
    // One malloc arena for every thread: two dialog threads alive at once on
    // a busy machine would otherwise map a new arena (64 MB of address space)
    // that is no thread left behind.
    mallopt(M_ARENA_MAX, 1);
    FakeZenity zenity("echo /chosen\nexit 0\n");
    DesktopFileDialogs dialogs;
    auto pick = [&] {
        std::promise<std::string> chosen;
        auto answer = chosen.get_future();
        dialogs.pick("t", [&](std::string path) { chosen.set_value(std::move(path)); });
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(answer.get(), "/chosen");
    };
    // One dialog before measuring, so that what the first use maps once and keeps is already part
    // of the starting figure.
    pick();
    // A thread that ended unjoined keeps its stack (megabytes each) until the end.
    const std::uint64_t before = mapped_bytes();
    for (int i = 0; i < 16; ++i) pick();
    // The limit is 48 MiB for 16 dialogs, or 3 MiB each. Taking the smaller value first makes a
    // shrunken address space count as 0; the unsigned subtraction would otherwise wrap to a huge
    // number.
    EXPECT_LT(mapped_bytes() - std::min(mapped_bytes(), before), 48u << 20);
}

TEST(DesktopFileDialog, ADialogStillOpenEndsWithTheProgram) {
    FakeZenity zenity("exec sleep 60\n");
    // Declared before the block because the callback may still run while the dialogs object is
    // being destroyed.
    std::promise<std::string> chosen;
    auto answer = chosen.get_future();
    {
        DesktopFileDialogs dialogs;
        dialogs.pick("t", [&](std::string path) { chosen.set_value(std::move(path)); });
        // Recorded arguments prove that the fake is running, so the end of the block meets an open
        // dialog and not one yet to start.
        ASSERT_TRUE(test::wait_until([&] { return !zenity.args().empty(); }));
    }
    // Waits zero seconds: the callback must have run by the time the destructor returned, long
    // before the fake's 60 seconds are over.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "");
}

}  // namespace
}  // namespace kv
