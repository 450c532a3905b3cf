// The system RDP program: stand-in programs (small shell scripts in the
// test's folder) record the command line, standard input and connection file
// they get and end as a test needs; the real xfreerdp connects to FreeRDP's
// shadow server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "remote_desktop/external_rdp.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "remote_desktop/session_thread.hpp"
#include "support/env_guard.hpp"
#include "support/rdp_shadow_fixture.hpp"
#include "support/temp_files.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A newline ends a line and is dropped, and a last part without one is kept: "a\nb\n" and "a\nb"
// both give a and b. With no newline left, end is npos and substr cuts the oversized count to the
// rest of the text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A shell script standing in for the RDP program.
std::filesystem::path stand_in(const std::filesystem::path& folder, const std::string& name, const std::string& body) {
    const auto path = folder / name;
    // The first line makes the kernel hand the text to sh, and the execute bits set next let it be
    // started by its path like a real client.
    test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Records its arguments (one a line), its standard input and, when the first
// argument is a file, that file's text, mode and folder; then exits with 0.
std::string recording_body(const std::filesystem::path& folder) {
    const std::string record = (folder / "record").string();
    return "PATH=/usr/bin:/bin\nrec='" + record + "'\n" +
           ": > \"$rec.args\"\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$rec.args\"; done\n"
           "cat > \"$rec.stdin\"\n"
           "if [ -f \"$1\" ]; then cat \"$1\" > \"$rec.file\"; stat -c %a \"$1\" > \"$rec.mode\"; "
           "dirname \"$1\" > \"$rec.dir\"; printf '%s' \"$1\" > \"$rec.path\"; fi\n";
}

SessionProfile rdp_profile(const std::string& program) {
    SessionProfile p;
    p.protocol = Protocol::Rdp;
    p.name = "Office desk";
    // Command lines built from this profile show desk.example:3389, so the blanks must be trimmed
    // and port 0 replaced by 3389.
    p.hostname = " desk.example ";
    p.port = 0;
    p.rdp_external = true;
    p.rdp_program = program;
    p.rdp_fit = false;
    p.rdp_width = 1280;
    p.rdp_height = 800;
    p.rdp_clipboard = true;
    return p;
}

// Nobody answers a login question during run_to_end, so a FreeRDP run needs its login in the
// settings from the start.
RemoteSettings settings_with(RemoteCredentials credentials) {
    RemoteSettings s;
    s.saved_credentials = std::move(credentials);
    return s;
}

struct Outcome {
    bool connected = false;
    std::vector<std::string> statuses;
    // Empty until the session has ended, which is what the tab tests poll for. The flag inside it
    // is true after a program that ran and false when the start failed.
    std::optional<RemoteEvent::Closed> closed;
};

// Reads the events under the lock, as the session's thread may still be adding some, and leaves
// them in place, so a test can call it again and again while it waits. Statuses keep their order
// of arrival.
Outcome outcome_of(RemoteShared& shared) {
    Outcome o;
    std::lock_guard lock(shared.mutex);
    for (const auto& event : shared.events) {
        if (std::holds_alternative<RemoteEvent::Connected>(event.value)) o.connected = true;
        if (const auto* s = std::get_if<RemoteEvent::Status>(&event.value)) o.statuses.push_back(s->text);
        if (const auto* c = std::get_if<RemoteEvent::Closed>(&event.value)) o.closed = *c;
    }
    return o;
}

// Runs the session to its end on this thread.
Outcome run_to_end(RemoteSettings settings, const SessionProfile& profile) {
    auto shared = std::make_shared<RemoteShared>();
    // The sender is not used but lives until this function returns, so the session runs with an
    // open request channel that has nothing in it.
    auto [sender, receiver] = channel<RemoteRequest>();
    run_external_rdp(std::move(settings), profile, shared, std::move(receiver));
    EXPECT_TRUE(std::holds_alternative<remote_status::Ended>(shared->status));
    return outcome_of(*shared);
}

// Polls every 20 ms. The condition is tested before the deadline, so it runs at least once and one
// that already holds succeeds whatever the limit. No lock is held around the call, which lets the
// condition lock the shared state itself.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool status_is_running(RemoteShared& shared) {
    std::lock_guard lock(shared.mutex);
    return std::holds_alternative<remote_status::Running>(shared.status);
}

// Signal 0 sends nothing and only asks whether the process can be signalled. A child that has
// ended but has not been waited for still counts as alive, so a false result for a child also
// means it was reaped.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ExternalRdp, FreeRdpCommandLineAndStandardInputFollowTheProfile) {
    struct Case {
        const char* what;
        void (*adjust)(SessionProfile&);
        RemoteCredentials credentials;
        std::vector<std::string> expected;
    };
    // The rows fix the order of the arguments as well as their text. In the second, " CORP\\bob "
    // is trimmed and split at the backslash into /u:bob and /d:CORP. A domain given with the login
    // comes first, and the profile's is used when the login has none.
    const std::vector<Case> cases = {
        {"fixed size, clipboard, checked certificate, port 0 means 3389",
         [](SessionProfile&) {},
         {"alice", "pw one", ""},
         {"/v:desk.example:3389", "/u:alice", "/size:1280x800", "+clipboard", "/cert:tofu", "/title:Office desk",
          "/from-stdin:force"}},
        {"domain written before the user name, profile domain empty",
         [](SessionProfile&) {},
         {" CORP\\bob ", "pw", ""},
         {"/v:desk.example:3389", "/u:bob", "/d:CORP", "/size:1280x800", "+clipboard", "/cert:tofu",
          "/title:Office desk", "/from-stdin:force"}},
        {"the profile's domain when the login has none; fit, no clipboard, certificate ignored, tab title",
         [](SessionProfile& p) {
             // Fit puts /dynamic-resolution where /size stood, and the trimmed tab title takes the
             // place of the profile's name in /title.
             p.rdp_domain = "LAB";
             p.rdp_fit = true;
             p.rdp_clipboard = false;
             p.rdp_ignore_certificate = true;
             p.tab_title = " Lab box ";
             p.port = 3390;
         },
         {"  carol  ", "", ""},
         {"/v:desk.example:3390", "/u:carol", "/d:LAB", "/dynamic-resolution", "-clipboard", "/cert:ignore",
          "/title:Lab box", "/from-stdin:force"}},
        {"the login's own domain wins over the profile's",
         [](SessionProfile& p) { p.rdp_domain = "LAB"; },
         {"dave", "x", "HQ"},
         {"/v:desk.example:3389", "/u:dave", "/d:HQ", "/size:1280x800", "+clipboard", "/cert:tofu",
          "/title:Office desk", "/from-stdin:force"}},
        {"IPv6 address in brackets, no user name",
         [](SessionProfile& p) {
             // The brackets keep the colons of the address apart from the one before the port. An
             // empty user name leaves /u: out altogether instead of passing it without a value.
             p.hostname = "fe80::1";
             p.port = 3391;
         },
         {"", "secret", ""},
         {"/v:[fe80::1]:3391", "/size:1280x800", "+clipboard", "/cert:tofu", "/title:Office desk",
          "/from-stdin:force"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto profile = rdp_profile(stand_in(dir.path(), "freerdp-stand-in", recording_body(dir.path())).string());
        c.adjust(profile);
        const auto o = run_to_end(settings_with(c.credentials), profile);
        EXPECT_EQ(lines_of(test::read_file(dir / "record.args")), c.expected);
        // The password arrives here and in none of the arguments compared above. An empty one, as
        // in the third row, still sends its newline, so the program reads a complete line.
        EXPECT_EQ(test::read_file(dir / "record.stdin"), c.credentials.password + "\n");
        // The script writes this file only when its first argument names a file, so FreeRDP was
        // given no connection file.
        EXPECT_FALSE(std::filesystem::exists(dir / "record.file"));
        EXPECT_TRUE(o.connected);
        EXPECT_EQ(o.statuses, std::vector<std::string>{"freerdp-stand-in is running in its own window"});
        ASSERT_TRUE(o.closed);
        EXPECT_EQ(o.closed->text, "The RDP program closed");
        EXPECT_TRUE(o.closed->closed);
    }
}

TEST(ExternalRdp, BlankProgramFindsXfreerdpThenWlfreerdpOnThePath) {
    TempDir dir;
    test::EnvGuard env;
    const auto both = dir / "both", wayland_only = dir / "wayland", none = dir / "none";
    for (const auto& folder : {both, wayland_only, none}) std::filesystem::create_directories(folder);
    stand_in(both, "xfreerdp", recording_body(both));
    // This one records nothing and fails, so picking it while xfreerdp is on the path too would
    // show in the status and in the absent record.
    stand_in(both, "wlfreerdp", "exit 9\n");
    stand_in(wayland_only, "wlfreerdp", recording_body(wayland_only));

    // A program name made only of blanks counts as none, which starts the search for the two known
    // clients.
    auto profile = rdp_profile("   ");
    env.set("PATH", both.string());
    auto o = run_to_end(settings_with({"u", "p", ""}), profile);
    EXPECT_EQ(o.statuses, std::vector<std::string>{"xfreerdp is running in its own window"});
    EXPECT_TRUE(std::filesystem::exists(both / "record.args"));

    env.set("PATH", wayland_only.string());
    o = run_to_end(settings_with({"u", "p", ""}), profile);
    EXPECT_EQ(o.statuses, std::vector<std::string>{"wlfreerdp is running in its own window"});
    EXPECT_EQ(test::read_file(wayland_only / "record.stdin"), "p\n");

    env.set("PATH", none.string());
    o = run_to_end(settings_with({"u", "p", ""}), profile);
    EXPECT_FALSE(o.connected);
    ASSERT_TRUE(o.closed);
    EXPECT_EQ(o.closed->text, "Cannot start xfreerdp: neither xfreerdp nor wlfreerdp is on the search path");
}

TEST(ExternalRdp, MstscGetsAPrivateConnectionFileRemovedAtTheEnd) {
    // Only the last part of the path counts, after either kind of slash, in upper or lower case
    // and with or without .exe. The whole name has to match, so a longer one on either side is
    // refused.
    EXPECT_TRUE(is_mstsc("mstsc"));
    EXPECT_TRUE(is_mstsc("/opt/rdp/MSTSC.EXE"));
    EXPECT_TRUE(is_mstsc("C:\\Windows\\System32\\mstsc.exe"));
    EXPECT_FALSE(is_mstsc("mstsc.exe.bak"));
    EXPECT_FALSE(is_mstsc("/usr/bin/mymstsc"));

    TempDir dir;
    const auto runtime = dir / "runtime";
    std::filesystem::create_directories(runtime);
    test::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.string());
    // The upper-case name still selects the mstsc way of starting, and the status below shows it
    // as it is written here.
    const auto program = stand_in(dir.path(), "MSTSC.EXE", recording_body(dir.path()));

    auto profile = rdp_profile(program.string());
    profile.username = " CORP\\erin ";
    profile.rdp_ignore_certificate = true;
    // No login is asked: mstsc asks for the password itself.
    auto o = run_to_end(RemoteSettings{}, profile);
    // The connection file is gone when the run ends, so the copy made by the script is compared.
    // The domain stays in front of the user name here, where FreeRDP gets it as an argument of its
    // own. The ignored certificate gives authentication level 0; the checked one further down
    // gives 2.
    EXPECT_EQ(test::read_file(dir / "record.file"),
              "full address:s:desk.example:3389\r\n"
              "username:s:CORP\\erin\r\n"
              "desktopwidth:i:1280\r\n"
              "desktopheight:i:800\r\n"
              "screen mode id:i:1\r\n"
              "redirectclipboard:i:1\r\n"
              "authentication level:i:0\r\n");
    // The file names the user and the host, so only its owner may read it.
    EXPECT_EQ(test::read_file(dir / "record.mode"), "600\n");
    EXPECT_EQ(test::read_file(dir / "record.dir"), runtime.string() + "\n");
    const std::string path = test::read_file(dir / "record.path");
    // The script recorded the path without a line end, so it can be compared as it stands: the
    // connection file is the one argument mstsc gets.
    EXPECT_EQ(lines_of(test::read_file(dir / "record.args")), std::vector<std::string>{path});
    // The process id in the name keeps the files of two running processes apart.
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("kelvaran-rdp-" + std::to_string(::getpid()) + "-"));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(test::read_file(dir / "record.stdin"), "");
    EXPECT_EQ(o.statuses, std::vector<std::string>{"MSTSC.EXE is running in its own window"});
    ASSERT_TRUE(o.closed);
    EXPECT_EQ(o.closed->text, "The RDP program closed");

    // Fit, IPv6, no user name; a host name that would add a line is refused.
    profile.username.clear();
    // With fit on, the two desktop size lines give way to dynamic resolution and smart sizing, and
    // the empty user name drops its line.
    profile.rdp_fit = true;
    profile.rdp_clipboard = false;
    profile.rdp_ignore_certificate = false;
    profile.hostname = "::1";
    auto text = mstsc_connection_file(profile);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "full address:s:[::1]:3389\r\ndynamic resolution:i:1\r\nsmart sizing:i:1\r\nscreen mode id:i:1\r\n"
              "redirectclipboard:i:0\r\nauthentication level:i:2\r\n");
    // The file holds one setting a line, so this line break would end the address after desk and
    // turn the rest into a setting that the profile does not have.
    profile.hostname = "desk\r\nalternate shell:s:evil";
    EXPECT_FALSE(mstsc_connection_file(profile));

    // A connection file that cannot be written ends the session before the program runs.
    std::filesystem::remove_all(dir / "record.args");
    // This folder was never created, so the file cannot be opened. The record of the first run was
    // removed just before; otherwise the last check could not show that no program ran this time.
    env.set("XDG_RUNTIME_DIR", (dir / "missing").string());
    profile.hostname = "desk.example";
    o = run_to_end(RemoteSettings{}, profile);
    ASSERT_TRUE(o.closed);
    // The rest of the file name is not known to the test, so the message is checked in two pieces
    // around it.
    EXPECT_TRUE(o.closed->text.starts_with("Cannot write " + (dir / "missing").string() + "/kelvaran-rdp-"))
        << o.closed->text;
    EXPECT_NE(o.closed->text.find(".rdp: No such file or directory"), std::string::npos) << o.closed->text;
    EXPECT_FALSE(o.closed->closed);
    EXPECT_FALSE(std::filesystem::exists(dir / "record.args"));
}

TEST(ExternalRdp, TheEndTellsTheExitCodeAndTheNewestErrorLine) {
    struct Case {
        const char* what;
        std::string body;
        std::string expected;
    };
    // Only a failing exit code gets an error line added, and the newest line that speaks of an
    // error wins: "connect error: newer" beats the older "[ERROR] old one", while the later
    // "plain" does not count. The "too old" line is followed by 20 more, which makes 21 and pushes
    // it out of the lines kept. The byte \377 is not valid UTF-8 and comes out as the replacement
    // character, whose bytes are EF BF BD.
    const std::vector<Case> cases = {
        {"exit 0 whatever the output", "echo '[ERROR] lost' >&2; exit 0\n", "The RDP program closed"},
        {"exit code without an error line", "echo 'bye' >&2; exit 3\n", "The RDP program ended (exit code: 3)"},
        {"the newest error line, trimmed",
         "echo '  [ERROR] old one' >&2; echo 'connect error: newer  ' >&2; echo 'plain' >&2; exit 1\n",
         "The RDP program ended (exit code: 1): connect error: newer"},
        {"an error line older than the last 20 is not shown",
         "echo '[ERROR] too old' >&2; i=0; while [ $i -lt 20 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 2\n",
         "The RDP program ended (exit code: 2)"},
        {"output that is not UTF-8 is read on to the end",
         "printf 'bad \\377 bytes ERROR\\r\\nmore\\n' >&2; printf 'ERROR last, no line end' >&2; exit 4\n",
         "The RDP program ended (exit code: 4): ERROR last, no line end"},
        {"a non-UTF-8 error line is shown as text", "printf 'ERROR \\377here\\n' >&2; exit 5\n",
         "The RDP program ended (exit code: 5): ERROR \xEF\xBF\xBDhere"},
        {"killed by a signal", "kill -KILL $$\n", "The RDP program ended (signal: SIGKILL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The cat first reads the password to its end, so no script exits while the session is
        // still writing to it.
        const auto o = run_to_end(settings_with({"u", "p", ""}),
                                  rdp_profile(stand_in(dir.path(), "client", "cat > /dev/null\n" + c.body).string()));
        ASSERT_TRUE(o.closed);
        EXPECT_EQ(o.closed->text, c.expected);
        // A program that ran and then failed, or was killed, still counts as closed. A failed
        // start gives false instead.
        EXPECT_TRUE(o.closed->closed);
    }
}

TEST(ExternalRdp, ProgramThatCannotStartEndsWithTheSystemsReason) {
    TempDir dir;
    // A full path is not looked up on the search path, so the message carries the system's own
    // reason and not the one for a blank program name.
    const std::string program = (dir / "missing").string();
    const auto o = run_to_end(settings_with({"u", "p", ""}), rdp_profile(program));
    EXPECT_FALSE(o.connected);
    ASSERT_TRUE(o.closed);
    EXPECT_TRUE(o.closed->text.starts_with("Cannot start " + program + ": No such file or directory")) << o.closed->text;
    EXPECT_FALSE(o.closed->closed);
}

TEST(ExternalRdp, ErrorOutputKeepsTheLastTwentyBoundedLines) {
    ProgramOutputLines lines;
    for (int i = 0; i < 25; ++i) lines.add("line " + std::to_string(i) + "\r\n");
    lines.add(std::string(5000, 'x'));
    // The y still belongs to the long line, which is cut at kMaxLineBytes, so it is lost and
    // starts no line of its own. "partial" has no line end and becomes a line through finish().
    lines.add("y\npartial");
    lines.finish();
    const auto kept = lines.lines();
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front(), "line 7");
    EXPECT_EQ(kept[17], "line 24");
    EXPECT_EQ(kept[18], std::string(ProgramOutputLines::kMaxLineBytes, 'x'));
    EXPECT_EQ(kept[19], "partial");
}

// Through the tab's handle: the login question, the program, then closing
// the tab while it runs.
TEST(ExternalRdp, TabAsksTheLoginAndClosingItEndsTheProgram) {
    TempDir dir;
    const std::string pid_file = (dir / "pid").string();
    // The process id is written to a temporary name and then renamed, so a reader that finds the
    // file finds it complete. It comes after the cat, which means the password file is complete by
    // then too. The exec lets sleep take over the shell's process id, so the number read below is
    // that of the program the tab has to end. 300 seconds outlast the 60 second waits, so it
    // cannot pass by ending on its own.
    const auto program = stand_in(dir.path(), "client",
                                  "cat > '" + (dir / "stdin").string() + "'\necho $$ > '" + pid_file +
                                      ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file + "'\nexec sleep 300\n");
    auto profile = rdp_profile(program.string());
    profile.username = "WORK\\frank";
    // No login is passed, so the session has to ask for one before it starts the program.
    auto handle = open_remote_desktop(profile, std::nullopt, dir / "certs", std::nullopt);
    ASSERT_TRUE(handle->external);

    remote_status::LoginQuestion question;
    // The status is read once per poll and the question copied from that same reading, so the
    // checks below do not depend on a later status.
    ASSERT_TRUE(wait_until([&] {
        auto status = read_remote_status(*handle);
        if (auto* q = std::get_if<remote_status::LoginQuestion>(&status)) question = *q;
        return std::holds_alternative<remote_status::LoginQuestion>(status);
    }));
    // The question is filled in from the profile, with WORK\\frank already split at its backslash.
    EXPECT_EQ(question.user, "frank");
    EXPECT_EQ(question.domain, "WORK");
    EXPECT_EQ(question.prompt, "The password is passed to FreeRDP on its standard input.");
    submit_login(*handle, RemoteCredentials{"frank", "tab password", "WORK"});

    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pid_file); }));
    const pid_t pid = std::stoi(test::read_file(pid_file));
    EXPECT_EQ(test::read_file(dir / "stdin"), "tab password\n");
    EXPECT_TRUE(std::holds_alternative<remote_status::Running>(read_remote_status(*handle)));
    // This copy keeps the events readable whatever closing does to the handle.
    auto shared = handle->shared;

    close_remote_desktop(*handle);
    ASSERT_TRUE(wait_until([&] { return outcome_of(*shared).closed.has_value(); }));
    const auto o = outcome_of(*shared);
    EXPECT_TRUE(o.connected);
    EXPECT_EQ(o.closed->text, "Disconnected");
    EXPECT_TRUE(o.closed->closed);
    // Checked without another wait, so the session must have ended and reaped the program before
    // it reports that it closed.
    EXPECT_FALSE(process_alive(pid));
}

TEST(ExternalRdp, CancelledLoginStartsNothing) {
    TempDir dir;
    auto profile = rdp_profile(stand_in(dir.path(), "client", recording_body(dir.path())).string());
    auto handle = open_remote_desktop(profile, std::nullopt, dir / "certs", std::nullopt);
    ASSERT_TRUE(wait_until([&] {
        return std::holds_alternative<remote_status::LoginQuestion>(read_remote_status(*handle));
    }));
    // No credentials at all means the question was cancelled, unlike a login with an empty
    // password, which does start the program.
    submit_login(*handle, std::nullopt);
    ASSERT_TRUE(wait_until([&] { return outcome_of(*handle->shared).closed.has_value(); }));
    const auto o = outcome_of(*handle->shared);
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.closed->text, "Login cancelled");
    EXPECT_FALSE(std::filesystem::exists(dir / "record.args"));
}

// The real FreeRDP client against the shadow server, its window on a display
// of its own; the test closes the tab once the window is up.
TEST(ExternalRdpPeers, XfreerdpConnectsToTheShadowServerAndIsClosedByTheTab) {
    if (auto missing = test::rdp_shadow_missing()) GTEST_SKIP() << *missing;
    if (!test::program_on_path("xfreerdp") || !test::program_on_path("xdotool"))
        GTEST_SKIP() << "xfreerdp (freerdp2-x11) or xdotool is not installed";
    auto server = test::RdpShadowServer::start();
    ASSERT_TRUE(server) << server.error();
    const auto& shadow = **server;
    test::XServer client({"Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, shadow.folder() / "client.log");
    ASSERT_TRUE(client.ok());
    const auto client_home = shadow.folder() / "client-home";
    std::filesystem::create_directories(client_home);
    test::EnvGuard env;
    env.set("DISPLAY", client.display());
    // With a home folder of its own, the client finds no settings or remembered certificates of
    // the user who runs the tests.
    env.set("HOME", client_home.string());
    // Cleared so that the client does not take the access file of the display the tests were
    // started from.
    env.set("XAUTHORITY", std::nullopt);

    auto profile = rdp_profile("");  // xfreerdp found on the search path
    profile.hostname = "127.0.0.1";
    profile.port = shadow.port();
    // The name goes into the window title through /title, and the search below finds the window by
    // it.
    profile.name = "Kelvaran shadow check";
    profile.username = shadow.user();
    profile.rdp_width = 800;
    profile.rdp_height = 600;
    profile.rdp_clipboard = false;
    auto handle = open_remote_desktop(profile, RemoteCredentials{shadow.user(), shadow.password(), ""},
                                      shadow.folder() / "certs", std::nullopt);
    // The client opens its window only once the server has let the user in.
    const bool window = wait_until(
        [&] {
            auto found = test::run_on_display(client.display(), {"xdotool", "search", "--name", "Kelvaran shadow check"});
            // The search has to succeed and also print a window id; until then the wait goes on.
            return found && found->exit_code == 0 && !found->out.empty();
        },
        90s);
    auto shared = handle->shared;
    EXPECT_TRUE(status_is_running(*shared));
    // Taken before the tab is closed. Afterwards a closing event is there in either case, and a
    // client that gave up by itself would look like one that was ended.
    const bool ended_early = outcome_of(*shared).closed.has_value();
    close_remote_desktop(*handle);
    ASSERT_TRUE(wait_until([&] { return outcome_of(*shared).closed.has_value(); }));
    const auto o = outcome_of(*shared);
    // Checked only after the tab is closed, so that a window that never came does not leave the
    // client running. The message then gives the client's own ending, if it had one, and the
    // server's log.
    ASSERT_TRUE(window) << (ended_early ? o.closed->text : "no window") << "\n" << shadow.log_text();
    EXPECT_TRUE(o.connected);
    EXPECT_EQ(o.statuses, std::vector<std::string>{"xfreerdp is running in its own window"});
    EXPECT_EQ(o.closed->text, "Disconnected");
}

TEST(ExternalRdpPeers, XfreerdpWithAWrongPasswordEndsWithItsErrorLine) {
    if (auto missing = test::rdp_shadow_missing()) GTEST_SKIP() << *missing;
    if (!test::program_on_path("xfreerdp")) GTEST_SKIP() << "xfreerdp (freerdp2-x11) is not installed";
    auto server = test::RdpShadowServer::start();
    ASSERT_TRUE(server) << server.error();
    const auto& shadow = **server;
    test::XServer client({"Xvfb", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, shadow.folder() / "client.log");
    ASSERT_TRUE(client.ok());
    const auto client_home = shadow.folder() / "client-home";
    std::filesystem::create_directories(client_home);
    test::EnvGuard env;
    env.set("DISPLAY", client.display());
    env.set("HOME", client_home.string());

    auto profile = rdp_profile("xfreerdp");
    profile.hostname = "127.0.0.1";
    profile.port = shadow.port();
    // The login is complete apart from the wrong password, so nothing is asked and the client
    // itself has to report the refusal.
    const auto o = run_to_end(settings_with({shadow.user(), "not the password", ""}), profile);
    EXPECT_TRUE(o.connected);  // the program ran
    ASSERT_TRUE(o.closed);
    // The exit code and the wording come from the installed FreeRDP, so they are left open. The
    // "): " checked next appears only when an error line follows the code.
    EXPECT_TRUE(o.closed->text.starts_with("The RDP program ended (exit code: ")) << o.closed->text;
    EXPECT_NE(o.closed->text.find("): "), std::string::npos) << o.closed->text;
    EXPECT_NE(o.closed->text.find("ERROR"), std::string::npos) << o.closed->text;
}

}  // namespace
}  // namespace kv
