// The operations behind the dialog windows, without a window: the Quick
// Connect profile and its port rule, the script arguments, the palette's
// filter, Save Session As, and the BBS-list import and credentials on a
// password store kept in memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/app_start.hpp"
#include "app/bbs_import.hpp"
#include "app/connect.hpp"
#include "app/credentials.hpp"
#include "app/menu_commands.hpp"
#include "app/new_session_wizard.hpp"
#include "app/palette.hpp"
#include "app/quick_connect.hpp"
#include "app/run_script.hpp"
#include "app/status.hpp"
#include "app/support.hpp"
#include "app/tab_commands.hpp"
#include "store/password_store.hpp"
#include "support/env_guard.hpp"
#include "support/gated_keeper.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

TEST(QuickConnect, PortTextFallsBackToTheProtocolsPort) {
    struct Case {
        const char* text;
        Protocol protocol;
        std::uint16_t port;
    };
    const Case cases[] = {
        {" +2222 ", Protocol::Ssh2, 2222}, {"65535", Protocol::Telnet, 65535}, {"0", Protocol::Ssh2, 0},
        {"65536", Protocol::Ssh2, 22},     {"70000", Protocol::Rdp, 3389},     {"-1", Protocol::Telnet, 23},
        {"abc", Protocol::Vnc, 5900},      {"+", Protocol::Ftp, 21},           {"-", Protocol::Rlogin, 513},
        {"", Protocol::Raw, 23},           {"22x", Protocol::Ssh2, 22},        {"2 2", Protocol::Ssh2, 22},
        {"++22", Protocol::Ssh2, 22},      {"99999999999999999999", Protocol::Ssh2, 22},
    };
    for (const Case& c : cases) EXPECT_EQ(quick_connect_port(c.text, c.protocol), c.port) << c.text;
}

TEST(QuickConnect, FormDefaultsProtocolChangesAndTheProfile) {
    test::EnvGuard env;
    env.set("USER", "ops");
    QuickConnectDialog form = new_quick_connect_dialog();
    EXPECT_EQ(form.user_text, "ops");
    EXPECT_EQ(form.port_text, "22");
    EXPECT_TRUE(form.save_session);
    env.set("USER", "bad\xff");
    EXPECT_EQ(new_quick_connect_dialog().user_text, "");

    // A typed port is lost on every change; SFTP ticks the SFTP box.
    form.port_text = "2200";
    choose_quick_connect_protocol(form, Protocol::Rdp);
    EXPECT_EQ(form.port_text, "3389");
    choose_quick_connect_protocol(form, Protocol::Sftp);
    EXPECT_EQ(form.port_text, "22");
    EXPECT_TRUE(form.open_sftp);
    choose_quick_connect_protocol(form, Protocol::Ssh2);
    EXPECT_FALSE(form.open_sftp);

    // The profile: the default session's settings, the form's trimmed texts;
    // a local shell keeps neither host nor port.
    test::AppFixture f;
    f.app.settings.default_session.font_size = 17;
    f.app.settings.default_session.id = 99;
    f.app.quick_connect = form;
    f.app.quick_connect.host_text = "  host.example ";
    f.app.quick_connect.user_text = " me ";
    SessionProfile p = quick_connect_profile(f.app);
    EXPECT_EQ(p.id, 0U);
    EXPECT_EQ(p.font_size, 17);
    EXPECT_EQ(p.hostname, "host.example");
    EXPECT_EQ(p.username, "me");
    EXPECT_EQ(p.port, 22);
    f.app.quick_connect.protocol = Protocol::LocalShell;
    p = quick_connect_profile(f.app);
    EXPECT_EQ(p.hostname, "");
    EXPECT_EQ(p.port, 0);
}

TEST(QuickConnect, CancelSaveAndStartUpBox) {
    test::AppFixture f;
    f.app.settings.sessions.clear();
    reset_quick_connect(f.app);
    f.app.quick_connect.show_at_startup = true;
    apply_quick_connect(f.app, QuickConnectAction::None);
    EXPECT_FALSE(f.app.settings.quick_at_startup);  // nothing happens without a button
    apply_quick_connect(f.app, QuickConnectAction::Cancel);
    EXPECT_EQ(f.app.open_dialog, std::nullopt);
    ASSERT_FALSE(f.saved->empty());
    EXPECT_TRUE(f.saved->back().quick_at_startup);

    // Save always saves, even unticked, and connects nothing; names follow
    // the protocol.
    struct Case {
        Protocol protocol;
        const char* host;
        const char* user;
        const char* device;
        const char* name;
        const char* status = "Session saved";
    };
    const Case cases[] = {
        {Protocol::Ssh2, "h.example", "me", "", "me@h.example"},
        {Protocol::Telnet, "h.example", "me", "", "h.example"},
        // The name is taken in the folder.
        {Protocol::Ssh2, "h.example", "", "", "h.example (2)", "Session saved as \"h.example (2)\""},
        {Protocol::Serial, "", "", "/dev/ttyS3", "/dev/ttyS3"},
        {Protocol::LocalShell, "ignored", "", "", "Local Shell"},
    };
    for (const Case& c : cases) {
        reset_quick_connect(f.app);
        f.app.quick_connect.save_session = false;
        choose_quick_connect_protocol(f.app.quick_connect, c.protocol);
        f.app.quick_connect.host_text = c.host;
        f.app.quick_connect.user_text = quick_connect_shows_user(c.protocol) ? c.user : "";
        f.app.quick_connect.serial_device = c.device;
        apply_quick_connect(f.app, QuickConnectAction::Save);
        ASSERT_FALSE(f.app.settings.sessions.empty());
        EXPECT_EQ(f.app.settings.sessions.back().name, c.name);
        EXPECT_EQ(f.app.open_dialog, std::nullopt) << c.name;
        EXPECT_EQ(visible_status(f.app), c.status);
    }
    EXPECT_TRUE(f.app.tabs.empty());
    EXPECT_NE(f.app.settings.sessions[0].id, f.app.settings.sessions[1].id);

    // A problem stays in the window with what was typed.
    reset_quick_connect(f.app);
    f.app.quick_connect.host_text = "-oProxyCommand=x";
    apply_quick_connect(f.app, QuickConnectAction::Connect);
    EXPECT_EQ(f.app.open_dialog, DialogKind::QuickConnect);
    EXPECT_EQ(f.app.quick_connect.error_text, "The hostname must not start with '-' or contain spaces.");
    EXPECT_EQ(f.app.quick_connect.host_text, "-oProxyCommand=x");
}

TEST(QuickConnect, SftpConnectOpensAnSftpTabAndAFailureStaysInTheWindow) {
    test::AppFixture f;
    reset_quick_connect(f.app);
    f.app.quick_connect.save_session = false;
    choose_quick_connect_protocol(f.app.quick_connect, Protocol::Sftp);
    f.app.quick_connect.host_text = "files.example";
    apply_quick_connect(f.app, QuickConnectAction::Connect);
    ASSERT_EQ(f.app.tabs.size(), 1U);
    EXPECT_EQ(f.app.tabs[0].tab.profile.protocol, Protocol::Sftp);
    EXPECT_EQ(f.app.tabs[0].tab.profile.name, "SFTP - files.example");
    EXPECT_EQ(f.app.open_dialog, std::nullopt);

    reset_quick_connect(f.app);
    f.app.quick_connect.open_sftp = true;  // SSH2 with the SFTP box
    apply_quick_connect(f.app, QuickConnectAction::Connect);
    EXPECT_EQ(f.app.tabs.size(), 1U);
    EXPECT_EQ(f.app.open_dialog, DialogKind::QuickConnect);
    EXPECT_EQ(f.app.quick_connect.error_text, "Enter a hostname or IP address.");
}

TEST(RunScriptArguments, ShellWordsWithComments) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> words;
    };
    const Case cases[] = {
        {"plain \"two words\" 'two more'", std::vector<std::string>{"plain", "two words", "two more"}},
        {"a #rest of line\nb", std::vector<std::string>{"a", "b"}},
        {"a#b c", std::vector<std::string>{"a#b", "c"}},
        {"\"#x\" \\#y", std::vector<std::string>{"#x", "#y"}},
        {"'' x", std::vector<std::string>{"", "x"}},
        {"end\\", std::vector<std::string>{"end\\"}},
        {"'open", std::nullopt},
        {"\"a\\\"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(split_script_arguments(c.text), c.words) << c.text;
}

TEST(RunScriptDialog, ChecksArgumentsThenPathAndRemembersTheScript) {
    test::AppFixture f;
    test::TempFolder home;
    std::filesystem::create_directories(home.path() / "scripts");
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    std::vector<std::string> started;
    f.app.env.services.start_script = [&](AppState&, std::string script, std::vector<std::string> args) {
        started.push_back(script + " " + std::to_string(args.size()));
    };
    f.open_tab();
    open_run_script_dialog(f.app);
    ASSERT_EQ(f.app.open_dialog, DialogKind::RunScript);

    f.app.run_script.script_args = "x 'open";
    run_script_from_dialog(f.app);
    EXPECT_EQ(f.app.run_script.script_error, "The arguments have an unmatched quote.");
    f.app.run_script.script_args = "one \"two three\"";
    run_script_from_dialog(f.app);
    EXPECT_EQ(f.app.run_script.script_error, "Choose a script.");
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(f.app.open_dialog, DialogKind::RunScript);

    f.app.run_script.script_path = " ~/scripts/go.lua ";
    run_script_from_dialog(f.app);
    EXPECT_EQ(started, (std::vector<std::string>{"~/scripts/go.lua 2"}));
    EXPECT_EQ(f.app.open_dialog, std::nullopt);
    EXPECT_TRUE(f.app.activity().activity_show);
    ASSERT_FALSE(f.saved->empty());
    EXPECT_EQ(f.saved->back().last_script, "~/scripts/go.lua");
    EXPECT_EQ(f.saved->back().last_script_dir, (home.path() / "scripts").string());
    EXPECT_EQ(f.saved->back().last_script_args, "one \"two three\"");

    // Reopening keeps the typed path; a fresh start fills it from the settings.
    open_run_script_dialog(f.app);
    EXPECT_EQ(f.app.run_script.script_path, " ~/scripts/go.lua ");
    EXPECT_EQ(f.app.run_script.script_error, "");
}

TEST(CommandPalette, FilterIsACaseFreeSubstringInTheFixedOrder) {
    auto labels = [](std::string_view filter) {
        std::vector<std::string> out;
        for (const PaletteEntry& e : palette_matches(filter)) out.push_back(e.label);
        return out;
    };
    EXPECT_EQ(palette_entries().size(), 37U);
    EXPECT_EQ(labels("find"), (std::vector<std::string>{"Find", "Find Next", "Find Previous"}));
    EXPECT_EQ(labels("TAB"),
              (std::vector<std::string>{"Close Tab", "Move Tab to New Window", "Dock Tab to Main Window"}));
    EXPECT_EQ(labels("script"), (std::vector<std::string>{"Run Script", "Run Last Script Again", "Cancel Script"}));
    EXPECT_TRUE(labels("zzz").empty());
    EXPECT_EQ(labels("modem"), (std::vector<std::string>{"Send File with Zmodem", "Upload with Ymodem",
                                                         "Upload with Xmodem", "Download with Ymodem",
                                                         "Download with Xmodem"}));
    EXPECT_EQ(labels("").size(), 37U);
    const auto entries = palette_entries();
    EXPECT_EQ(entries[10], (PaletteEntry{"Find Previous", "Shift+F3"}));
    EXPECT_EQ(entries[24], (PaletteEntry{"Run Last Script Again", "Ctrl+F12"}));
    EXPECT_EQ(entries[2], (PaletteEntry{"New BBS Session", ""}));
}

TEST(CommandPalette, RunningEmptiesTheFilterAndClosesFirst) {
    test::AppFixture f;
    f.app.open_dialog = DialogKind::CommandPalette;
    f.app.palette_filter = "dock";
    run_palette_command(f.app, "Dock Tab to Main Window");
    EXPECT_EQ(f.app.palette_filter, "");
    EXPECT_EQ(f.app.open_dialog, std::nullopt);
    EXPECT_EQ(visible_status(f.app), "No tabs are in separate windows");

    // A command that opens a dialog replaces the palette; an unknown label runs nothing.
    f.app.open_dialog = DialogKind::CommandPalette;
    run_palette_command(f.app, "Credentials");
    EXPECT_EQ(f.app.open_dialog, DialogKind::Credentials);
    f.app.open_dialog = DialogKind::CommandPalette;
    run_palette_command(f.app, "find");
    EXPECT_EQ(f.app.open_dialog, std::nullopt);
    run_palette_command(f.app, "Disconnect");  // no tab: nothing
    run_palette_command(f.app, "Toggle Command Window");
    EXPECT_TRUE(f.app.settings.show_command);
}

// The palette greys nothing: a transfer it cannot start, or a cancel with
// nothing to cancel, says why.
TEST(CommandPalette, TransfersItCannotStartSayWhy) {
    test::AppFixture f;
    run_palette_command(f.app, "Upload with Kermit");
    EXPECT_EQ(visible_status(f.app), "Open a session first");
    f.open_tab("box");
    auto [handle, link] = test::fake_connection();
    f.sender_of(0).send(ConnectionEvent::Connected{std::move(handle)});
    poll_tab(f.app.tabs[0].tab);
    run_palette_command(f.app, "Cancel Transfer");
    EXPECT_EQ(visible_status(f.app), "No file transfer is running");
    run_palette_command(f.app, "Download with Ymodem");
    ASSERT_NE(f.app.tabs[0].tab.transfer, nullptr);
    run_palette_command(f.app, "Download with Kermit");
    EXPECT_EQ(visible_status(f.app), "A file transfer is already running");
    run_palette_command(f.app, "Cancel Transfer");
    EXPECT_EQ(f.app.tabs[0].tab.transfer, nullptr);
    disconnect_tab(f.app.tabs[0].tab);
    run_palette_command(f.app, "Download with Kermit");
    EXPECT_EQ(visible_status(f.app), "Connect first");
}

TEST(SaveSessionAs, TheNameOfferedIsTheFirstFreeOneInTheFolder) {
    Settings settings;
    for (const auto& [name, folder] : {std::pair("Local Shell", ""), std::pair(" Local Shell (2)", " "),
                                       std::pair("Room (01)", ""), std::pair("x ()", ""), std::pair("Lab shell", "Lab"),
                                       std::pair("Box (4)", ""), std::pair("Box (5)", "")}) {
        SessionProfile p;
        p.name = name;
        p.folder = folder;
        settings.sessions.push_back(p);
    }
    const struct {
        const char* name;
        const char* folder;
        const char* offered;
    } cases[] = {
        {"Local Shell", "", "Local Shell (3)"},   // (2) is taken too, spaces around it or not
        {"Local Shell (2)", "", "Local Shell (3)"},
        {"Box (4)", "", "Box (6)"},               // counts on from its number
        {"Room (01)", "", "Room (01) (2)"},       // no number of ours
        {"x ()", "", "x () (2)"},
        {"Lab shell", "", "Lab shell"},           // taken in another folder only
        {"Lab shell", " Lab ", "Lab shell (2)"},
        {" free ", "", " free "},                  // free: as it was
    };
    for (const auto& c : cases)
        EXPECT_EQ(free_session_name(settings, c.name, c.folder), c.offered) << c.name << " in " << c.folder;

    // A name of thousands of characters is quoted cut, so that the sentence
    // fits its window.
    SessionProfile long_one;
    long_one.name = std::string(3000, 'N') + "\xC3\xA9";
    long_one.folder = "";
    settings.sessions.push_back(long_one);
    EXPECT_EQ(session_name_taken(settings, long_one.name, ""),
              "There is already a session named \"" + std::string(80, 'N') +
                  "\xE2\x80\xA6\" in the folder \"\". Choose another name.");
    EXPECT_TRUE(free_session_name(settings, long_one.name, "") == long_one.name + " (2)");
}

TEST(SaveSessionAs, NewSavedSessionThatTheTabCarriesFromThenOn) {
    test::AppFixture f;
    f.app.settings.sessions.clear();
    f.open_tab("box");
    save_active_session(f.app);  // not saved yet: the window asks for a name
    ASSERT_EQ(f.app.open_dialog, DialogKind::SaveSessionAs);
    EXPECT_EQ(f.app.save_as_name, "box");
    f.app.save_as_name = "   ";
    save_session_as(f.app);
    EXPECT_EQ(f.app.open_dialog, DialogKind::SaveSessionAs);
    EXPECT_EQ(visible_status(f.app), "Enter a session name");

    f.app.save_as_name = " router ";
    save_session_as(f.app);
    EXPECT_EQ(f.app.open_dialog, std::nullopt);
    // Saved again under the same name in its folder: refused, nothing added.
    open_save_session_as(f.app);
    EXPECT_EQ(f.app.save_as_name, "router (2)");
    f.app.save_as_name = "router";
    save_session_as(f.app);
    EXPECT_EQ(f.app.open_dialog, DialogKind::SaveSessionAs);
    EXPECT_EQ(f.app.save_as_error, "There is already a session named \"router\" in the folder \"Sessions\". Choose another name.");
    ASSERT_EQ(f.app.settings.sessions.size(), 1U);
    f.app.save_as_name = "router (2)";
    save_session_as(f.app);
    ASSERT_EQ(f.app.settings.sessions.size(), 2U);
    EXPECT_NE(f.app.settings.sessions[0].id, f.app.settings.sessions[1].id);
    EXPECT_EQ(f.app.settings.sessions[0].name, "router");
    const TerminalTab& tab = f.app.tabs[0].tab;
    EXPECT_EQ(tab.profile.id, f.app.settings.sessions[1].id);
    EXPECT_EQ(tab.title, "router (2)");

    // Save Session now overwrites the session the tab carries.
    f.app.tabs[0].tab.profile.font_size = 20;
    save_active_session(f.app);
    EXPECT_EQ(f.app.settings.sessions[1].font_size, 20);
    EXPECT_NE(f.app.settings.sessions[0].font_size, 20);
    EXPECT_EQ(f.app.settings.sessions.size(), 2U);
}

// A password store in memory for the operations that store passwords.
struct MemoryKeeper {
    std::shared_ptr<MemorySecretKeeper> keeper = std::make_shared<MemorySecretKeeper>();
    MemoryKeeper() { set_password_keeper(keeper); }
    ~MemoryKeeper() { set_password_keeper(nullptr); }
};

TEST(Credentials, AddTrimsRefusesDuplicatesAndKeepsPasswordsOutOfTheForm) {
    MemoryKeeper store;
    test::AppFixture f;
    reset_dialog_form(f.app);
    CredentialsForm& form = f.app.credentials_form;

    form.new_password = "pw";
    add_credential(f.app);
    EXPECT_EQ(form.message, "Enter a name for the credential.");
    EXPECT_EQ(form.new_password, "pw");  // kept while the name is corrected

    form.new_name = "  Board  ";
    form.new_user = " sysop ";
    add_credential(f.app);
    EXPECT_EQ(form.new_password, "");  // gone from the form at once
    test::settle_password_jobs(f.app);
    EXPECT_EQ(form.message, "");
    EXPECT_EQ(form.new_password, "");
    ASSERT_EQ(f.app.settings.credentials.size(), 1U);
    EXPECT_EQ(f.app.settings.credentials[0].name, "Board");
    EXPECT_EQ(f.app.settings.credentials[0].username, "sysop");
    EXPECT_EQ(store.keeper->entries.at("Kelvaran/Board"), "pw");

    form.new_name = "Board";
    add_credential(f.app);
    EXPECT_EQ(form.message, "A credential with that name already exists.");
    form.new_name = "board";  // differs in case: allowed, and no password stored
    add_credential(f.app);
    EXPECT_EQ(f.app.settings.credentials.size(), 2U);
    EXPECT_FALSE(store.keeper->entries.contains("Kelvaran/board"));

    // A refused password adds nothing and says why.
    store.keeper->fail_with = "The desktop password store refused the password: locked";
    form.new_name = "Third";
    form.new_password = "x";
    add_credential(f.app);
    test::settle_password_jobs(f.app);
    EXPECT_EQ(form.new_name, "Third");  // kept to try again
    EXPECT_EQ(form.message, "The desktop password store refused the password: locked");
    EXPECT_EQ(f.app.settings.credentials.size(), 2U);
    store.keeper->fail_with.reset();

    // One password edit at a time; saving drops the typed text.
    start_password_edit(f.app, 0);
    form.pending_password->password = "first";
    start_password_edit(f.app, 1);
    ASSERT_TRUE(form.pending_password);
    EXPECT_EQ(form.pending_password->name, "board");
    EXPECT_EQ(form.pending_password->password, "");
    form.pending_password->password = "new";
    save_pending_password(f.app);
    EXPECT_FALSE(form.pending_password);
    test::settle_password_jobs(f.app);
    EXPECT_EQ(store.keeper->entries.at("Kelvaran/board"), "new");
    EXPECT_EQ(visible_status(f.app), "Password stored for board");

    // Nothing typed as a password reaches the settings.
    for (const Settings& saved : *f.saved)
        for (const Credential& c : saved.credentials) EXPECT_TRUE(c.name == "Board" || c.name == "board");

    // Deleting the credential whose password is being set ends that edit, so
    // Save cannot store a password under a name nothing has any more.
    start_password_edit(f.app, 1);
    form.pending_password->password = "orphan";
    delete_credential(f.app, 1);
    EXPECT_FALSE(form.pending_password);
    save_pending_password(f.app);
    test::settle_password_jobs(f.app);
    EXPECT_FALSE(store.keeper->entries.contains("Kelvaran/board"));

    // Closing drops a typed password; deleting removes the stored one.
    form.new_password = "typed";
    close_credentials(f.app);
    EXPECT_EQ(form.new_password, "");
    delete_credential(f.app, 0);
    test::settle_password_jobs(f.app);
    EXPECT_TRUE(f.app.settings.credentials.empty());
    EXPECT_TRUE(store.keeper->entries.empty());
    EXPECT_TRUE(f.saved->back().credentials.empty());
}

constexpr const char* kDiallingDirectory =
    "[Night Owl]\nConnectionType=RLogin\nAddress=owl.example\nUserName=guest\nPassword=hoot\n\n"
    "[Night Owl]\nConnectionType=RLogin\nAddress=owl2.example\nUserName=guest\nPassword=hoot2\n\n"
    "[Harbour]\nConnectionType=Telnet\nAddress=harbour.example\nPort=2323\nPassword=secret\n\n"
    "[Modem Line]\nConnectionType=Modem\nAddress=5551234\n";

TEST(ImportBbsList, FindsTheListImportsAndKeepsRloginPasswords) {
    MemoryKeeper store;
    test::TempFolder home;
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    test::AppFixture f;
    f.app.settings.sessions.clear();

    // The list under .config/syncterm is found when .syncterm has none.
    std::filesystem::create_directories(home.path() / ".config/syncterm");
    std::ofstream(home.path() / ".config/syncterm/syncterm.lst") << kDiallingDirectory;
    open_import_bbs_list(f.app);
    EXPECT_EQ(f.app.import_list.file_path, (home.path() / ".config/syncterm/syncterm.lst").string());
    std::filesystem::create_directories(home.path() / ".syncterm/syncterm.lst");  // a folder does not count
    open_import_bbs_list(f.app);
    EXPECT_EQ(f.app.import_list.file_path, (home.path() / ".config/syncterm/syncterm.lst").string());
    std::filesystem::remove_all(home.path() / ".syncterm");
    std::filesystem::create_directories(home.path() / ".syncterm");
    std::ofstream(home.path() / ".syncterm/syncterm.lst") << kDiallingDirectory;
    open_import_bbs_list(f.app);
    EXPECT_EQ(f.app.import_list.file_path, (home.path() / ".syncterm/syncterm.lst").string());
    EXPECT_FALSE(f.app.import_list.loaded);

    read_bbs_list_file(f.app);
    ASSERT_TRUE(f.app.import_list.loaded);
    ASSERT_EQ(f.app.import_list.entries.size(), 3U);
    EXPECT_EQ(f.app.import_list.notes, (std::vector<std::string>{"Modem Line: Modem connections are not supported; skipped."}));

    // Skipping off: both RLogin boards keep their passwords under two names.
    f.app.import_list.skip_existing = false;
    import_bbs_entries(f.app);
    test::settle_password_jobs(f.app);
    EXPECT_EQ(f.app.open_dialog, std::nullopt);
    EXPECT_EQ(visible_status(f.app),
              "Imported 3 BBS session(s); Harbour: auto-login passwords are not imported for Telnet");
    const auto& sessions = f.app.settings.sessions;
    ASSERT_EQ(sessions.size(), 3U);
    EXPECT_EQ(sessions[0].folder, "Imported BBSes");
    EXPECT_EQ(sessions[0].rlogin_credential, "Night Owl");
    EXPECT_EQ(sessions[1].rlogin_credential, "Night Owl (2)");
    EXPECT_EQ(store.keeper->entries.at("Kelvaran/Night Owl"), "hoot");
    EXPECT_EQ(store.keeper->entries.at("Kelvaran/Night Owl (2)"), "hoot2");
    EXPECT_EQ(f.saved->back().sessions.size(), 3U);

    // Skipping on: the same file again imports nothing.
    open_import_bbs_list(f.app);
    read_bbs_list_file(f.app);
    import_bbs_entries(f.app);
    EXPECT_EQ(visible_status(f.app), "Imported 0 BBS session(s), skipped 3 already saved");
    EXPECT_EQ(f.app.settings.sessions.size(), 3U);

    // A refused password does not stop the import; the note says which.
    store.keeper->fail_with = "locked";
    open_import_bbs_list(f.app);
    read_bbs_list_file(f.app);
    f.app.import_list.skip_existing = false;
    f.app.import_list.keep_passwords = true;
    import_bbs_entries(f.app);
    test::settle_password_jobs(f.app);
    EXPECT_EQ(f.app.settings.sessions.size(), 6U);
    EXPECT_NE(visible_status(f.app).find("Night Owl: password not kept (locked)"), std::string::npos)
        << visible_status(f.app);
}

// A keyring that keeps its callers waiting (its unlock prompt is up): the
// windows go on, greyed, and take the answer in a later frame.
// The Credentials window opened and a credential with a password added in it.
void add_typed_credential(AppState& app, std::string name, std::string user, std::string password) {
    reset_dialog_form(app);
    CredentialsForm& form = app.credentials_form;
    form.new_name = std::move(name);
    form.new_user = std::move(user);
    form.new_password = std::move(password);
    add_credential(app);
}

TEST(Credentials, TheWindowsTakeThePasswordStoresAnswerInALaterFrame) {
    test::GatedKeeper store;
    test::AppFixture f;
    add_typed_credential(f.app, "Board", "sysop", "pw");
    CredentialsForm& form = f.app.credentials_form;
    ASSERT_TRUE(store->call_waits());
    EXPECT_TRUE(credentials_waiting(f.app));
    EXPECT_EQ(form.new_password, "");
    EXPECT_EQ(form.new_name, "Board");
    apply_password_answers(f.app);  // a frame while the store still waits
    EXPECT_TRUE(f.app.settings.credentials.empty());
    EXPECT_TRUE(f.saved->empty());

    // Cancelled: the store's sentence; with the window closed meanwhile it
    // shows in the status line too. Nothing is added or saved.
    close_credentials(f.app);
    store->memory.fail_with =
        "The desktop password store refused the password: Cannot create an item in a locked collection";
    store->open();
    test::settle_password_jobs(f.app);
    EXPECT_FALSE(credentials_waiting(f.app));
    EXPECT_EQ(form.message, *store->memory.fail_with);
    EXPECT_EQ(visible_status(f.app), *store->memory.fail_with);
    EXPECT_TRUE(f.app.settings.credentials.empty());
    EXPECT_TRUE(f.saved->empty());
    EXPECT_EQ(form.new_name, "Board");  // kept to try again

    // Unlocked: added and saved once the password is in the store.
    store->memory.fail_with.reset();
    store->close();
    reset_dialog_form(f.app);
    form.new_name = "Board";
    form.new_password = "pw";
    add_credential(f.app);
    ASSERT_TRUE(store->call_waits());
    EXPECT_TRUE(f.app.settings.credentials.empty());
    store->open();
    test::settle_password_jobs(f.app);
    ASSERT_EQ(f.app.settings.credentials.size(), 1U);
    EXPECT_EQ(f.saved->back().credentials.size(), 1U);
    EXPECT_EQ(store->memory.entries.at("Kelvaran/Board"), "pw");
    EXPECT_EQ(form.new_name, "");

    // The Import BBS List window waits the same way, its list still shown.
    store->close();
    f.app.open_dialog = DialogKind::ImportBbsList;
    f.app.import_list.loaded = true;
    ImportedSession owl;
    owl.profile = default_session_profile();
    owl.profile.name = "Night Owl";
    owl.profile.protocol = Protocol::Rlogin;
    owl.password = "hoot";
    f.app.import_list.entries = {owl};
    const std::size_t sessions = f.app.settings.sessions.size();
    import_bbs_entries(f.app);
    ASSERT_TRUE(store->call_waits());
    EXPECT_TRUE(bbs_import_waiting(f.app));
    EXPECT_EQ(f.app.open_dialog, DialogKind::ImportBbsList);
    EXPECT_EQ(f.app.import_list.entries.size(), 1U);
    EXPECT_EQ(f.app.settings.sessions.size(), sessions);
    store->open();
    test::settle_password_jobs(f.app);
    EXPECT_EQ(f.app.open_dialog, std::nullopt);
    EXPECT_EQ(f.app.settings.sessions.size(), sessions + 1);
    EXPECT_EQ(f.app.settings.sessions.back().rlogin_credential, "Night Owl");
    EXPECT_EQ(store->memory.entries.at("Kelvaran/Night Owl"), "hoot");
}

// Quit while the keyring's unlock prompt is up: after its wait the program
// keeps every credential whose password was on its way to the store, and
// the next start names them so that their passwords can be set again.
TEST(Credentials, PasswordsTheStoreHasNotTakenAtQuitKeepTheirCredentialsAndAreNamedAtTheNextStart) {
    test::GatedKeeper store;
    test::AppFixture f;
    ensure_credential(f.app.settings, "Old", "admin");
    add_typed_credential(f.app, "Board", "sysop", "pw");
    ASSERT_TRUE(store->call_waits());
    CredentialsForm& form = f.app.credentials_form;
    start_password_edit(f.app, 0);
    form.pending_password->password = "new";
    save_pending_password(f.app);
    bool pointed = false;
    remember_credential_password(
        f.app, "FTP box", "bob", "secret", [&](AppState&, const std::string&, const std::string&) { pointed = true; },
        std::chrono::seconds(6));

    app_exit(f.app);
    ASSERT_FALSE(f.saved->empty());
    const Settings saved = f.saved->back();  // a copy: later saves grow the list
    std::vector<std::pair<std::string, std::string>> kept;
    for (const Credential& c : saved.credentials) kept.emplace_back(c.name, c.username);
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{{"Old", "admin"}, {"Board", "sysop"}, {"FTP box", "bob"}}));
    EXPECT_EQ(saved.unstored_passwords, (std::vector<std::string>{"Board", "Old", "FTP box"}));
    EXPECT_TRUE(pointed);  // the remembered login's session names its credential
    EXPECT_TRUE(store->memory.entries.empty());

    const std::string all_three =
        "The passwords of the credentials \"Board\", \"Old\" and \"FTP box\" were not stored: Kelvaran quit "
        "before the desktop password store took them. Set them again in Tools > Credentials.";
    AppState next = build_app_state(LoadedSettings{saved, std::nullopt}, StartOptions{}, f.app.env);
    EXPECT_EQ(visible_status(next), all_three);
    EXPECT_EQ(unstored_passwords_notice({"Board"}),
              "The password of the credential \"Board\" was not stored: Kelvaran quit before the desktop password "
              "store took it. Set it again in Tools > Credentials.");

    // The names stay on the list, and are said again at the next start,
    // until each password is set again or its credential deleted.
    EXPECT_EQ(next.settings.unstored_passwords, saved.unstored_passwords);
    (void)save_settings_now(next);
    EXPECT_EQ(f.saved->back().unstored_passwords, saved.unstored_passwords);
    EXPECT_EQ(visible_status(build_app_state(LoadedSettings{f.saved->back(), std::nullopt}, StartOptions{}, f.app.env)),
              all_three);
    store->open();
    // The calls the first program left behind go through now; they run in
    // order, so once a read behind them is answered none is still writing
    // when the test ends.
    (void)f.app.password_jobs.worker->read("nobody", std::chrono::seconds(20), {});
    start_password_edit(next, 1);  // Board
    ASSERT_TRUE(next.credentials_form.pending_password);
    EXPECT_EQ(next.credentials_form.pending_password->name, "Board");
    next.credentials_form.pending_password->password = "again";
    save_pending_password(next);
    test::settle_password_jobs(next);
    EXPECT_EQ(next.settings.unstored_passwords, (std::vector<std::string>{"Old", "FTP box"}));
    EXPECT_EQ(f.saved->back().unstored_passwords, next.settings.unstored_passwords) << "saved at once";
    delete_credential(next, 0);  // Old
    test::settle_password_jobs(next);
    EXPECT_EQ(f.saved->back().unstored_passwords, (std::vector<std::string>{"FTP box"}));
    remember_credential_password(next, "FTP box", "bob", "secret", {}, std::chrono::seconds(6));
    test::settle_password_jobs(next);
    EXPECT_TRUE(next.settings.unstored_passwords.empty());
    EXPECT_TRUE(f.saved->back().unstored_passwords.empty());
    EXPECT_EQ(visible_status(build_app_state(LoadedSettings{f.saved->back(), std::nullopt}, StartOptions{}, f.app.env)),
              "");

    // A name whose credential went (a sync deleted it) is dropped at start.
    Settings gone = f.saved->back();
    gone.unstored_passwords = {"Nobody", "Board"};
    AppState later = build_app_state(LoadedSettings{gone, std::nullopt}, StartOptions{}, f.app.env);
    EXPECT_EQ(later.settings.unstored_passwords, (std::vector<std::string>{"Board"}));
    EXPECT_EQ(visible_status(later), unstored_passwords_notice({"Board"}).value_or(""));
}

TEST(ImportBbsList, UnreadableFileKeepsTheListShownBefore) {
    test::TempFolder dir;
    test::AppFixture f;
    open_import_bbs_list(f.app);
    f.app.import_list.file_path = (dir.path() / "syncterm.lst").string();
    std::ofstream(dir.path() / "syncterm.lst") << "[Board]\nAddress=bbs.example\n";
    read_bbs_list_file(f.app);
    ASSERT_EQ(f.app.import_list.entries.size(), 1U);

    f.app.import_list.file_path = (dir.path() / "missing.lst").string();
    read_bbs_list_file(f.app);
    EXPECT_EQ(f.app.import_list.error, "Cannot read " + (dir.path() / "missing.lst").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(f.app.import_list.entries.size(), 1U);
    f.app.import_list.file_path = dir.path().string();
    read_bbs_list_file(f.app);
    EXPECT_EQ(f.app.import_list.error, "Cannot read " + dir.path().string() + ": Is a directory (os error 21)");
    // Read on the GUI thread: a pipe, whose reading would never end, and a
    // file over the limit are not read at all.
    const std::filesystem::path pipe = dir.path() / "pipe.lst", large = dir.path() / "large.lst";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    f.app.import_list.file_path = pipe.string();
    read_bbs_list_file(f.app);
    EXPECT_EQ(f.app.import_list.error, "Cannot read " + pipe.string() + ": it is not a regular file");
    std::ofstream(large).close();
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kDiallingDirectoryLimit + 1)), 0);
    f.app.import_list.file_path = large.string();
    read_bbs_list_file(f.app);
    EXPECT_EQ(f.app.import_list.error, "Cannot read " + large.string() + ": it is larger than 16 MiB");
    EXPECT_EQ(f.app.import_list.entries.size(), 1U);
    EXPECT_TRUE(f.saved->empty());
}

}  // namespace
}  // namespace kv
