// The connect action's checks and defaults, and the session manager's list,
// order and selection.
#include "app/connect.hpp"
#include "app/terminal_fonts.hpp"
#include "platform/font_lookup.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include "app/status.hpp"
#include "app/support.hpp"
#include "support/gated_keeper.hpp"
#include "transport/peer_io.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

using test::AppFixture;

// Builds a saved session on the default profile. Raw with a fixed port needs no key, credential or
// user name, so it passes the connect checks as it is; tests that need another protocol change it
// afterwards.
SessionProfile session(std::uint64_t id, std::string name, std::string folder, std::string host = "h.example",
                       std::string description = {}) {
    SessionProfile p = default_session_profile();
    p.id = id;
    p.name = std::move(name);
    p.folder = std::move(folder);
    p.hostname = std::move(host);
    p.description = std::move(description);
    p.protocol = Protocol::Raw;
    p.port = 2323;
    return p;
}

TEST(Connect, ChecksStopTheConnectionWithTheirSentence) {
    struct Case {
        std::function<void(SessionProfile&)> change;
        std::string status;
        bool quick_connect;
    };
    // "/" exists but is a directory, so it does not count as a key file. The padded path and the
    // padded credential name are trimmed before the check, and the sentence quotes the trimmed
    // name. An empty status means that the exact wording is not compared.
    const Case cases[] = {
        {[](SessionProfile& p) {
             p.protocol = Protocol::Ssh2;
             p.identity_file = "/";
         },
         "The selected SSH private-key file does not exist.", false},
        {[](SessionProfile& p) {
             p.protocol = Protocol::Ssh2;
             p.identity_file = "  /nonexistent/id_ed25519 ";
         },
         "The selected SSH private-key file does not exist.", false},
        {[](SessionProfile& p) {
             p.protocol = Protocol::Rlogin;
             p.rlogin_credential = " gone ";
         },
         "The credential \"gone\" no longer exists.", false},
        {[](SessionProfile& p) {
             p.protocol = Protocol::Ftp;
             p.hostname = "  ";
         },
         "", false},  // the profile check names the missing host first
    };
    for (const Case& c : cases) {
        AppFixture f;
        SessionProfile p = session(7, "box", "Sessions");
        c.change(p);
        connect_profile(f.app, p);
        EXPECT_TRUE(f.app.tabs.empty());
        if (!c.status.empty()) {
            EXPECT_EQ(visible_status(f.app), c.status);
        }
        EXPECT_FALSE(visible_status(f.app).empty());
        // A connection stopped by a check opens no tab and must not become the last used profile,
        // although session 7 has an id.
        EXPECT_EQ(f.app.settings.last_profile, std::nullopt);
    }
}

// The password of an RLogin session's credential is read by the tab's own
// connect thread: the tab opens at once and says in its terminal that it
// waits for the password store, then logs in with the password; without a
// stored password it fails with the sentence.
TEST(Connect, RloginReadsItsCredentialsPasswordOnTheConnectThread) {
    using namespace std::string_literals;
    // This store holds its callers until open() is called, which lets the test look at the tab
    // while the password is still being fetched.
    test::GatedKeeper store;
    // Passwords are filed under "Kelvaran/" and the credential's name. "Empty" below exists as a
    // credential but has no entry here, which is the failing case.
    store->memory.entries["Kelvaran/Board"] = "s3cret";
    AppFixture f;
    f.app.env.tabs.start_connect = nullptr;  // the real connect thread and RLogin transport
    f.app.settings.credentials = {Credential{"Board", "sysop", "", 0}, Credential{"Empty", "guest", "", 0}};
    std::uint16_t port = 0;
    UniqueFd listener = test::loopback_socket(port, true);
    // The listening socket becomes readable when a client is waiting to be accepted, so this sees
    // a connection without taking it. Zero milliseconds asks about this moment; a larger value
    // returns as soon as one arrives.
    auto connection_waits = [&](int ms) {
        pollfd pfd{listener.get(), POLLIN, 0};
        return ::poll(&pfd, 1, ms) == 1;
    };
    SessionProfile p = session(3, "bbs", "Sessions", "127.0.0.1");
    p.protocol = Protocol::Rlogin;
    p.port = port;
    // The spaces must not keep the credential from being found.
    p.rlogin_credential = " Board ";

    connect_profile(f.app, p);
    ASSERT_EQ(f.app.tabs.size(), 1U) << visible_status(f.app);
    // From here on the connect thread is known to be held in the store, so the checks that follow
    // are not a race against it.
    ASSERT_TRUE(store->call_waits());
    TerminalTab& tab = f.app.tabs[0].tab;
    // The thread's messages reach the screen through poll_tab, so it has to run again on each try.
    EXPECT_TRUE(test::wait_until([&] {
        poll_tab(tab);
        return test::visible_text(tab.screen).find("[Waiting for the desktop password store...]") != std::string::npos;
    }));
    // The server is not contacted before the password is there, so a long unlock prompt does not
    // leave it with an idle connection.
    EXPECT_FALSE(connection_waits(0));
    store->open();
    ASSERT_TRUE(connection_waits(20000));
    UniqueFd peer = test::accept_one(listener);
    // An RLogin client opens with a zero byte and then sends fields that each end in one. The
    // password takes the place of the local user name: 3 zero bytes, 6 for s3cret and 5 for sysop
    // make 14. The s suffix keeps the zero bytes, where a plain C string would end at the first.
    const std::string logon = "\0s3cret\0sysop\0"s;
    EXPECT_EQ(test::hex(test::read_exactly(peer.get(), logon.size())), test::hex(logon));

    // The store is still open, so this read is answered at once, with no password.
    p.rlogin_credential = "Empty";
    connect_profile(f.app, p);
    ASSERT_EQ(f.app.tabs.size(), 2U);
    TerminalTab& failed = f.app.tabs[1].tab;
    EXPECT_TRUE(test::wait_until([&] {
        poll_tab(failed);
        return failed.state == TabState::Closed;
    }));
    EXPECT_EQ(failed.status_text, "No password is stored for the credential \"Empty\". Set it in Tools > Credentials.");
    // The first connection was accepted above, so one waiting now could only come from the second
    // tab, which must fail before it dials.
    EXPECT_FALSE(connection_waits(0));
}

TEST(Connect, DefaultsNamesAndSizes) {
    struct Case {
        Protocol protocol;
        std::string name, user;
        std::uint16_t rows, columns;
        std::uint16_t port;
        std::string tab_name;
        std::uint16_t want_rows, want_columns;
    };
    // Port 0 becomes the protocol's port, here 23. A blank name is replaced by user@host, or by
    // the host alone without a user. A size of 2 by 10 is raised to the smallest allowed, 4 rows
    // by 20 columns; larger sizes pass unchanged.
    const Case cases[] = {
        {Protocol::Raw, "box", "", 24, 80, 0, "box", 24, 80},
        {Protocol::Raw, "  ", "ann", 2, 10, 2323, "ann@h.example", 4, 20},
        {Protocol::Raw, "", "", 30, 100, 2323, "h.example", 30, 100},
    };
    for (const Case& c : cases) {
        AppFixture f;
        SessionProfile p = session(9, c.name, "Sessions");
        p.protocol = c.protocol;
        p.username = c.user;
        p.rows = c.rows;
        p.columns = c.columns;
        p.port = c.port;
        connect_profile(f.app, p);
        ASSERT_EQ(f.app.tabs.size(), 1U) << visible_status(f.app);
        EXPECT_EQ(f.app.tabs[0].tab.profile.name, c.tab_name);
        EXPECT_EQ(f.app.tabs[0].tab.profile.port, c.port == 0 ? 23 : c.port);
        // The size is read from the request handed to the connector, since that is what the
        // transport is started with.
        const ConnectRequest& request = (*f.connector.attempts)[0].request;
        EXPECT_EQ(request.rows, c.want_rows);
        EXPECT_EQ(request.columns, c.want_columns);
        EXPECT_EQ(visible_status(f.app), "Opening " + c.tab_name);
        EXPECT_EQ(f.app.settings.last_profile, 9U);
    }
    // The first element spells out the pair type and the braced ones follow it. A local shell and
    // a serial line have no network port, hence 0.
    for (auto [protocol, port] : {std::pair{Protocol::Ssh2, 22}, {Protocol::Telnet, 23}, {Protocol::Rlogin, 513},
                                  {Protocol::LocalShell, 0}, {Protocol::Serial, 0}, {Protocol::Rdp, 3389},
                                  {Protocol::Vnc, 5900}, {Protocol::Ftp, 21}, {Protocol::Raw, 23}})
        EXPECT_EQ(default_port(protocol), port);
}

TEST(Connect, LocalShellLeavesLastProfileAlone) {
    AppFixture f;
    // A value set beforehand shows that the local shell, which is opened without a saved session,
    // neither replaces nor clears it.
    f.app.settings.last_profile = 2;
    open_local_shell(f.app);
    ASSERT_EQ(f.app.tabs.size(), 1U);
    EXPECT_EQ(f.app.tabs[0].tab.profile.name, "Local Shell");
    EXPECT_EQ(f.app.tabs[0].tab.profile.port, 0);
    EXPECT_EQ(f.app.settings.last_profile, 2U);
}

TEST(Connect, SftpTabOnTheActiveSshServer) {
    struct Case {
        const char* name;
        std::optional<Protocol> active;  // none: no tab
        std::string host;
        bool opens;
    };
    const Case cases[] = {
        {"no tab", std::nullopt, "h.example", false},
        {"telnet tab", Protocol::Telnet, "h.example", false},
        {"ssh tab", Protocol::Ssh2, "h.example", true},
        {"sftp tab", Protocol::Sftp, "files.example", true},
    };
    for (const Case& c : cases) {
        AppFixture f;
        if (c.active) {
            SessionProfile p = session(7, "saved", "Sessions", c.host);
            p.protocol = *c.active;
            p.port = 0;
            // The tab is opened directly and not through connect_profile, so last_profile stays
            // empty and the check at the end speaks for the SFTP tab alone.
            auto tab = open_session_tab(p, SessionLogin{}, 80, 24, f.app.env.tabs);
            ASSERT_TRUE(tab) << c.name << ": " << tab.error();
            add_tab(f.app, std::move(*tab));
            f.app.tabs.back().tab.profile.log_on_connect = true;  // not taken over by the SFTP tab
        }
        const std::size_t before = f.app.tabs.size();
        // Some other window is open beforehand, so both outcomes show: without a usable server
        // Quick Connect takes its place, and with one it is closed.
        f.app.open_dialog = DialogKind::About;
        open_sftp_tab(f.app);
        if (!c.opens) {
            EXPECT_EQ(f.app.tabs.size(), before) << c.name;
            EXPECT_EQ(f.app.open_dialog, DialogKind::QuickConnect) << c.name;
            EXPECT_TRUE(f.app.quick_connect.open_sftp) << c.name;
            EXPECT_EQ(f.app.quick_connect.error_text, "Choose the SSH server to open with SFTP.") << c.name;
            continue;
        }
        ASSERT_EQ(f.app.tabs.size(), before + 1) << c.name;
        // The new tab takes the host from the active one but gets SFTP's port, its own name and id
        // 0, so it is not mistaken for the saved session 7 it came from.
        const SessionProfile& opened = f.app.tabs.back().tab.profile;
        EXPECT_EQ(opened.protocol, Protocol::Sftp) << c.name;
        EXPECT_EQ(opened.port, 22) << c.name;
        EXPECT_EQ(opened.name, "SFTP - " + c.host) << c.name;
        EXPECT_EQ(opened.id, 0U) << c.name;
        EXPECT_FALSE(opened.log_on_connect) << c.name;
        EXPECT_EQ(f.app.open_dialog, std::nullopt) << c.name;
        EXPECT_EQ(f.app.settings.last_profile, std::nullopt) << c.name;  // an SFTP tab is no saved session
    }
}

TEST(Connect, SerialPortsAreReadAtMostEveryThreeSeconds) {
    AppFixture f;
    int reads = 0;
    std::vector<std::string> ports = {"/dev/ttyS0"};
    // Counts the real reads and returns whatever the current step has put in ports, so a cached
    // answer can be told from a new one.
    f.app.env.list_serial_ports = [&] {
        ++reads;
        return ports;
    };
    using std::chrono::milliseconds;
    struct Step {
        milliseconds advance;  // before the call
        std::vector<std::string> now_present;
        std::vector<std::string> expected;
        int reads;
    };
    // The first call reads at 0 ms. At 3000 ms the old list is still returned although the device
    // changed; at 3001 ms it is read again. After the clock goes back a minute the elapsed time is
    // negative, which counts as recent, so the second list stays.
    const Step steps[] = {
        {milliseconds(0), {"/dev/ttyS0"}, {"/dev/ttyS0"}, 1},
        {milliseconds(3000), {"/dev/ttyUSB0"}, {"/dev/ttyS0"}, 1},  // exactly 3 s: still cached
        {milliseconds(1), {"/dev/ttyUSB0"}, {"/dev/ttyUSB0"}, 2},
        {milliseconds(-60000), {"/dev/ttyACM0"}, {"/dev/ttyUSB0"}, 2},  // the clock went back
    };
    for (const Step& step : steps) {
        f.clock.advance(step.advance);
        ports = step.now_present;
        EXPECT_EQ(cached_serial_ports(f.app), step.expected) << step.advance.count();
        EXPECT_EQ(reads, step.reads) << step.advance.count();
    }
}

// Five sessions chosen for the sorting and filtering rules: folders that differ in case, two
// sessions with the same name, and one description with a capital letter outside ASCII.
class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        f.app.settings.sessions = {
            session(1, "web", "Sessions/Network", "web.example"),
            session(2, "Zeta", "sessions", "z.example"),
            session(3, "alpha", "Sessions", "a.example", "Backup ÉTAGE server"),
            session(4, "Beta", "Sessions/Network", "b.example"),
            session(5, "alpha", "Sessions", "second.example"),
        };
    }
    // The ids in the order the manager shows them, which is enough to check filter and order
    // together.
    std::vector<std::uint64_t> listed() {
        std::vector<std::uint64_t> ids;
        for (const auto& p : visible_sessions(f.app)) ids.push_back(p.id);
        return ids;
    }
    AppFixture f;
};

TEST_F(Manager, FilterAndOrder) {
    struct Case {
        std::string filter;
        std::vector<std::uint64_t> ids;
    };
    // The filter looks in folder, host and description as well as the name, and ignores case
    // beyond ASCII, so étage finds ÉTAGE. It is not trimmed: a single space matches session 3, the
    // one whose description contains spaces.
    const Case cases[] = {
        // Folders differing only in case sort as equal keys; the names decide,
        // and equal names keep their stored order.
        {"", {3, 5, 2, 4, 1}},
        {"NETWORK", {4, 1}},
        {"étage", {3}},
        {"ÉTAGE", {3}},
        {"SECOND.", {5}},
        {" ", {3}},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        f.app.session_filter = c.filter;
        EXPECT_EQ(listed(), c.ids) << c.filter;
    }
}

TEST_F(Manager, SelectionAndConnect) {
    // A plain click selects one session and makes it the last used profile; clicking it again does
    // not clear the selection.
    click_session(f.app, 4, false);
    EXPECT_EQ(f.app.selected_sessions, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(f.app.settings.last_profile, 4U);
    click_session(f.app, 4, false);
    EXPECT_EQ(f.app.selected_sessions, (std::vector<std::uint64_t>{4}));
    // With true the click adds the session, or removes it when it is already selected. The
    // selection is kept in id order, so clicking 4, 2 and 1 gives {1, 2, 4}.
    click_session(f.app, 2, true);
    click_session(f.app, 1, true);
    EXPECT_EQ(f.app.selected_sessions, (std::vector<std::uint64_t>{1, 2, 4}));
    click_session(f.app, 2, true);
    EXPECT_EQ(f.app.selected_sessions, (std::vector<std::uint64_t>{1, 4}));

    connect_selected(f.app);
    ASSERT_EQ(f.app.tabs.size(), 2U);
    // The tabs open in the order of the selection, 1 then 4, although the manager lists 4 before
    // 1. The last one opened becomes active.
    EXPECT_EQ(f.app.tabs[0].tab.profile.id, 1U);
    EXPECT_EQ(f.app.tabs[1].tab.profile.id, 4U);
    EXPECT_EQ(f.app.active_tab, 1U);

    // With an empty selection: last_profile when listed, else the first listed.
    f.app.selected_sessions.clear();
    f.app.settings.last_profile = 2;
    EXPECT_EQ(selected_profile(f.app)->id, 2U);
    // The filter hides session 2, so the last used profile no longer counts and the first listed
    // one, 3, is taken.
    f.app.session_filter = "alpha";
    EXPECT_EQ(selected_profile(f.app)->id, 3U);
    f.app.session_filter = "nothing";
    EXPECT_FALSE(selected_profile(f.app));
    // With nothing listed there is no profile to fall back on, so connecting leaves the two tabs
    // as they are.
    connect_selected(f.app);
    EXPECT_EQ(f.app.tabs.size(), 2U);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(TerminalFonts, LookedUpOnceTrimmedAndReportedOnce) {
    test::AppFixture f;
    int lookups = 0;
    std::vector<std::string> installed;
    // Passes one family on to the real lookup, so that there is a real file to read, and reports
    // the others as missing whatever the machine has installed.
    f.app.env.find_font_file = [&](std::string_view family) -> std::optional<std::filesystem::path> {
        ++lookups;
        if (family == "DejaVu Sans Mono") return find_font_file(family);
        return std::nullopt;
    };
    // Records the family as it arrives, which shows that the spaces were removed before
    // installing, and accepts it when the file had any content.
    f.app.env.install_terminal_font = [&](const std::string& family, std::vector<std::uint8_t> bytes) {
        installed.push_back(family);
        return !bytes.empty();
    };
    // A blank name means that no font is chosen, so it neither costs a lookup nor reports a
    // missing font.
    EXPECT_EQ(terminal_font_family(f.app, "   "), std::nullopt);
    EXPECT_EQ(lookups, 0);

    // Found: none this frame, the family from the next one on.
    EXPECT_EQ(terminal_font_family(f.app, "  DejaVu Sans Mono "), std::nullopt);
    EXPECT_EQ(installed, (std::vector<std::string>{"DejaVu Sans Mono"}));
    EXPECT_EQ(terminal_font_family(f.app, "DejaVu Sans Mono"), "DejaVu Sans Mono");
    // The padded and the plain spelling share one entry, so the second call does not search again.
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(visible_status(f.app), "");

    EXPECT_EQ(terminal_font_family(f.app, " No Such Font "), std::nullopt);
    EXPECT_EQ(visible_status(f.app), "Font \"No Such Font\" was not found; using the default font");
    // Long enough for the status message to expire, so a repeated report would be visible. The
    // failed lookup is remembered too, which keeps the count at 2: one for each family.
    f.clock.advance(std::chrono::seconds(7));
    EXPECT_EQ(terminal_font_family(f.app, "No Such Font"), std::nullopt);
    EXPECT_EQ(visible_status(f.app), "");  // said once
    EXPECT_EQ(lookups, 2);
}

TEST(TerminalFonts, FontconfigFindsInstalledFamiliesOnly) {
    // Needs DejaVu Sans Mono on the machine that runs the tests.
    const auto mono = find_font_file("DejaVu Sans Mono");
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->filename(), "DejaVuSansMono.ttf");
    // Fontconfig by itself offers the closest match for an unknown family, so the lookup has to
    // reject a font whose family is not the one asked for.
    EXPECT_FALSE(find_font_file("Kelvaran No Such Family"));
    // The key drops case, spaces and hyphens, so different spellings of a family name compare
    // equal.
    EXPECT_EQ(font_family_key("Cascadia Code-Regular"), "cascadiacoderegular");
}

}  // namespace
}  // namespace kv
