// The Session Options window on the headless harness, through the program's
// own wiring: opened from its menu entries and buttons, its pages read back
// as data (each widget's kind, label, hint and the profile field it edits),
// every field changed through the harness and checked in settings.json on
// disk, the three editing modes, bad input, and what OK, Connect, Delete…
// and a failed save do. The page texts that depend on the session (engine
// note, protocol notices) are checked as tables.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "app/app_state.hpp"
#include "app/confirm.hpp"
#include "app/menu_bar.hpp"
#include "app/key_pair.hpp"
#include "app/session_options.hpp"
#include "app/status.hpp"
#include "config/record_writers.hpp"
#include "gui/font_atlas.hpp"
#include "gui/headless.hpp"
#include "ssh/install.hpp"
#include "store/settings_store.hpp"
#include "store/sync_identity.hpp"
#include "support/env_guard.hpp"
#include "support/form_driver.hpp"
#include "support/memory_clipboard.hpp"
#include "support/null_frame_window.hpp"
#include "support/peer_process.hpp"
#include "support/sshd_fixture.hpp"
#include "ui/frame.hpp"
#include "ui/session_options/colour_button.hpp"
#include "ui/session_options/form_widgets.hpp"
#include "ui/terminal_view/selection.hpp"
#include "ui/widgets.hpp"
#include "ui/wiring.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Modifiers kOptionsCtrl{.ctrl = true};

// The main window on the harness with settings.json in a folder of the
// test's own, a file dialog that answers what the test says, and the serial
// ports the test lists.
struct OptionsFixture : test::FormDriver {
    // Members are built in the order they are declared, and app's initializer calls environment(),
    // which reads the folder and the three shared pointers below. They therefore have to stand
    // above app. The same order keeps the folder in place until the application that saves into it
    // is gone.
    test::TempFolder folder;
    // (Before the application, whose environment holds them.) The file dialog: the requests it was given and its next answer.
    std::shared_ptr<std::vector<FileDialogRequest>> dialog_requests = std::make_shared<std::vector<FileDialogRequest>>();
    // The functions in environment() hold copies of these pointers, not of the values. A test can
    // therefore change the next answer or the list of ports at any time by writing through the
    // pointer, without installing a new function.
    std::shared_ptr<FileDialogAnswer> dialog_answer = std::make_shared<FileDialogAnswer>();
    std::shared_ptr<std::vector<std::string>> ports = std::make_shared<std::vector<std::string>>();
    UiState ui;
    test::NullFrameWindow window;
    AppState app;

    // The window services are wired before the harness exists, so the first frame already finds
    // them. When the harness cannot be made the pointer stays null, and each test that uses the
    // fixture checks it with ASSERT_TRUE(fx.harness) before it goes on.
    explicit OptionsFixture(Settings settings = plain_settings()) : app(new_app_state(std::move(settings), environment())) {
        wire_window_services(app, ui);
        auto made = HeadlessUi::create([this] { update_frame(app, ui, window); }, 1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
        frame();
    }
    // The harness belongs to the base class and would outlive app, ui and window, which its frame
    // callback uses. It is therefore reset here, while they still exist. Before that the form
    // widgets are told to stop recording, and the tabs are closed.
    ~OptionsFixture() {
        keep_form_records(nullptr);
        app.tabs.clear();
        harness.reset();
    }
    // Static because it is the default argument of the constructor, where no fixture exists yet.
    // The session list starts empty and the shell is fixed, so that results do not depend on the
    // sample sessions or on the login shell of whoever runs the tests.
    static Settings plain_settings() {
        Settings s = default_settings();
        s.sessions.clear();
        s.default_session.shell = "/bin/sh";
        s.use_wizard = false;  // New Session opens this window
        return s;
    }
    // Runs while app is still being built, so it may use only the members declared above app.
    // Reading ui, window or app here would touch objects that do not exist yet.
    AppEnvironment environment() {
        AppEnvironment env;
        // The folder's path is copied into the function, which therefore does not depend on the
        // fixture. A test that wants a save to fail puts another function in its place.
        env.save_settings = [dir = folder.path()](const Settings& s) { return save_settings_in(dir, s); };
        env.clipboard = std::make_shared<test::MemoryClipboard>();
        install_ssh_support();
        env.tabs.transports = ssh_transport_table();
        // Each request is kept for the test to look at, and the answer is whatever dialog_answer
        // holds at that moment. The dialog itself does not fail here; an empty FileDialogAnswer
        // plays the cancelled one.
        env.file_dialog = [requests = dialog_requests, answer = dialog_answer](const FileDialogRequest& request) {
            requests->push_back(request);
            return std::expected<FileDialogAnswer, std::string>(*answer);
        };
        env.list_serial_ports = [ports = ports] { return *ports; };
        return env;
    }
    // Reads settings.json again at each call, so a check made through it sees what was written and
    // not what the application holds in memory. The file has to have been saved once before.
    Settings on_disk() { return read_settings_file(folder.path()).settings; }
    SessionProfile saved_on_disk(std::uint64_t id) {
        // The loop runs over a member of a temporary Settings. Binding the loop's reference to
        // that member keeps the whole temporary alive until the loop ends, and the session found
        // is returned as a copy.
        for (const SessionProfile& s : on_disk().sessions)
            if (s.id == id) return s;
        // Marks the test as failed without stopping it. The caller goes on with an empty profile,
        // so a missing session usually brings further failures after this one; the first message
        // is the one to read.
        ADD_FAILURE() << "no session " << id << " on disk";
        return {};
    }

    // The index counts the menus from 0: the tests find New Session and Open Local Shell in menu
    // 0, Edit Default Session and Session Options in menu 3.
    void menu(std::size_t index, std::string_view label) { run_menu(app, index, label); }
    // A frame is drawn first because tests often change the profile or the page directly, and the
    // widget to be clicked may not have been drawn since. ASSERT_TRUE leaves only this function,
    // so after a failed click the calling test still runs on.
    void click(const std::string& path) {
        frame();
        auto clicked = harness->click(path);
        ASSERT_TRUE(clicked) << clicked.error();
    }
    // The row of a text choice list: its number, then "##option".
    void choose_row(std::string_view key, int row, std::string_view shown = {}) {
        // For lists whose entries are identified by row number and not by their text. Rows count
        // from 0: in the button bar list, row 0 is the global selection, row 1 no bar, and row 2
        // the first bar. The argument shown picks between two widgets with the same key, such as
        // the text field and the Detected list of device.
        click_record("choice", key, shown);
        ImGuiWindow* popup = open_list();
        ASSERT_NE(popup, nullptr) << key;
        // What PushID(row) then GetID(label) give inside the popup.
        const ImGuiID row_seed = ImHashData(&row, sizeof(row), popup->ID);
        // The label under the row's number has to be the one the list itself uses, or the computed
        // id matches nothing in the popup. Lists of suggestions name their rows differently from
        // lists of fixed options.
        const bool suggestions = key == "device" || key == "font_family";  // lists of suggested texts
        const ImGuiID id = ImHashStr(suggestions ? "##choice" : "##option", 0, row_seed);
        click_at(popup->ID, id);
    }
    // The path starts with the window's title, which changes with the mode (one session, several,
    // or the defaults). It is asked for at each press for that reason.
    void button(const std::string& label) { click(title() + "/" + label); }
    std::string title() { return session_options_title(app.session_options); }
    // The id has to be among the application's settings, since the lookup is dereferenced
    // directly. The page is set after opening and before the first frame, so the wanted page is
    // the first one drawn.
    void open_saved(std::uint64_t id, std::size_t page) {
        app.env.services.open_session_options(app, *session_by_id(app.settings, id));
        app.session_options.page = page;
        frame();
        frame();
    }
};

// A JSON object's keys whose values differ between two sessions.
std::vector<std::string> differing_keys(const SessionProfile& a, const SessionProfile& b) {
    // The profiles are compared in their JSON form, so the result holds the key names of
    // settings.json. These are the same names the form records and the page tables use, which lets
    // a test compare them directly.
    const JsonValue va = session_profile_to_value(a), vb = session_profile_to_value(b);
    std::vector<std::string> keys;
    // Walks the keys of a and looks each one up in b, so b must hold every key of a. The result
    // follows the order of a's JSON object, which is why tests may compare it with a fixed list.
    for (const JsonMember& m : va.as_object())
        if (!(*vb.as_object().find(m.key) == m.value)) keys.push_back(m.key);
    return keys;
}

// The port is 22 for every protocol that has one, Telnet and RDP included, so it is not always the
// protocol's own. A test about ports has to set the number itself. Local shells and serial lines
// get 0.
SessionProfile named_session(std::uint64_t id, Protocol protocol, std::string host = "host.example") {
    SessionProfile p = default_session_profile();
    p.id = id;
    p.uid = new_item_uid();  // else each reading of the file gives it another
    p.name = "session " + std::to_string(id);
    p.protocol = protocol;
    p.hostname = std::move(host);
    p.port = protocol == Protocol::LocalShell || protocol == Protocol::Serial ? 0 : 22;
    if (protocol == Protocol::Serial) p.device = "/dev/null";
    return p;
}

// ---- texts that follow the session -------------------------------------------

TEST(SessionOptionsTexts, EngineNoteForEachCase) {
    // The note is worked out from the profile and the table of installed transports alone. No
    // window or harness is needed, only the SSH support that supplies the table.
    install_ssh_support();
    const TransportTable& table = *ssh_transport_table();
    const std::string builtin =
        "The built-in engine asks for passwords, passphrases and new host keys in the terminal and uses "
        "~/.ssh/known_hosts like OpenSSH. SFTP sessions use the sftp program.";
    const std::string openssh = "The OpenSSH client (ssh) runs in the terminal.";
    struct Case {
        const char* what;
        SshEngine engine;
        bool agent;
        const char* options;
        std::string note;
    };
    // A setting of the built-in engine gives way when something needs OpenSSH, and the note then
    // names the reason. Compression=yes does not force this, ServerAliveCountMax=3 does, and the
    // text shows the option without its value. With OpenSSH chosen outright no reason is given,
    // even with agent forwarding on. ForwardAgent yes, written with a space, counts as the tick
    // box would.
    const Case cases[] = {
        {"built-in", SshEngine::Builtin, false, "", builtin},
        {"built-in, options it honours", SshEngine::Builtin, false, "Compression=yes", builtin},
        {"OpenSSH chosen", SshEngine::OpenSsh, false, "", openssh},
        {"OpenSSH chosen, with agent forwarding", SshEngine::OpenSsh, true, "", openssh},
        {"forced by an option", SshEngine::Builtin, false, "ServerAliveCountMax=3",
         "This session uses the OpenSSH client because it needs the OpenSSH option ServerAliveCountMax."},
        {"agent forwarding", SshEngine::Builtin, true, "",
         "This session uses the OpenSSH client because it needs agent forwarding."},
        {"agent forwarding asked in the options", SshEngine::Builtin, false, "ForwardAgent yes",
         "This session uses the OpenSSH client because it needs agent forwarding."},
    };
    for (const Case& c : cases) {
        SessionProfile p = named_session(1, Protocol::Ssh2);
        p.ssh_engine = c.engine;
        p.agent_forward = c.agent;
        p.ssh_options = c.options;
        EXPECT_EQ(ssh_engine_note(p, table), c.note) << c.what;
    }
}

TEST(SessionOptionsTexts, NoticesNotesAndTheFipsLine) {
    // A page knows the protocols it applies to and their names as a sentence needs them. The
    // notice is nullopt when the session's protocol is among them, as SFTP is here, and otherwise
    // names both sides.
    const PageProtocols ssh = page_protocols(1);
    EXPECT_EQ(protocol_notice_text(ssh.protocols, ssh.names, Protocol::Sftp), std::nullopt);
    EXPECT_EQ(protocol_notice_text(ssh.protocols, ssh.names, Protocol::Telnet),
              "These settings apply to SSH2 and SFTP sessions. This session uses Telnet.");
    const PageProtocols rdp = page_protocols(7);
    EXPECT_EQ(protocol_notice_text(rdp.protocols, rdp.names, Protocol::Raw),
              "These settings apply to RDP and VNC sessions. This session uses Raw TCP.");
    // Page 0 holds the general settings and gives no notice for any protocol tried here; its names
    // can be left empty because no sentence is built.
    EXPECT_EQ(protocol_notice_text(page_protocols(0).protocols, "", Protocol::Raw), std::nullopt);
    // The SSH2 note speaks of both engines; RDP, VNC and FTP say whether
    // they can be opened in this program.
    EXPECT_EQ(protocol_note(Protocol::Ssh2, {}).find("system OpenSSH client"), std::string_view::npos);
    // The flags of the second argument say what can be opened. With neither set RDP is refused,
    // the first one switches the RDP text to the built-in client, and the second one makes FTP
    // open in the file browser.
    EXPECT_TRUE(protocol_note(Protocol::Rdp, {}).starts_with("RDP sessions cannot be opened in this version."));
    EXPECT_TRUE(protocol_note(Protocol::Rdp, {true, false}).starts_with("Remote Desktop is built in."));
    EXPECT_TRUE(protocol_note(Protocol::Ftp, {false, true}).starts_with("FTP sessions open in the file browser"));
    EXPECT_EQ(fips_status_line(false),
              "This limits the algorithms used; Kelvaran itself is not a FIPS 140 validated module. OpenSSL's FIPS "
              "provider is not active on this computer.");
}

TEST(SessionOptionsTexts, KeyFileStatusFollowsTheHomeFolderAndRefusesFolders) {
    test::TempFolder home;
    // The contents are no key at all. The status still comes out as Found, so it tells only
    // whether a file is there, not whether it can be used as a key.
    test::write_text_file(home.path() / "id_test", "not read");
    test::EnvGuard env;
    // The home folder is taken from HOME when the status is asked for, so ~/id_test means the file
    // in the temporary folder and not one of the person running the test.
    env.set("HOME", home.path().string());
    EXPECT_EQ(key_file_status("~/id_test"), KeyFileStatus::Found);
    EXPECT_EQ(key_file_status("~/nothing"), KeyFileStatus::Missing);
    EXPECT_EQ(key_file_status(home.path().string()), KeyFileStatus::Missing);  // a folder
}

TEST(SessionOptionsLogic, ProtocolChoiceTakesThePortAlongOnlyWhenItWasTheProtocols) {
    struct Case {
        Protocol from;
        std::uint16_t port;
        Protocol to;
        std::uint16_t expected;
    };
    // Port 22 is SSH2's own, so a change to Telnet makes it 23, while 2222 was typed by someone
    // and stays. Serial has no port and gets 0. A port of 0 counts as not set: Telnet with 0
    // becomes 3389 for RDP, although Telnet's own number is 23.
    const Case cases[] = {
        {Protocol::Ssh2, 22, Protocol::Telnet, 23},   {Protocol::Ssh2, 2222, Protocol::Telnet, 2222},
        {Protocol::Ssh2, 22, Protocol::Serial, 0},    {Protocol::Serial, 0, Protocol::Ssh2, 22},
        {Protocol::Rlogin, 513, Protocol::Raw, 23},   {Protocol::Raw, 23, Protocol::Telnet, 23},
        {Protocol::Telnet, 0, Protocol::Rdp, 3389},
    };
    for (const Case& c : cases) {
        SessionProfile p;
        p.protocol = c.from;
        p.port = c.port;
        choose_protocol(p, c.to);
        EXPECT_EQ(p.protocol, c.to);
        EXPECT_EQ(p.port, c.expected) << int(c.from) << " " << c.port << " to " << int(c.to);
    }
}

TEST(SessionOptionsLogic, ChangedSettingsLeaveOutWhatNamesOneSession) {
    // The name, host name, description and id are changed first, and the list must still be empty.
    // These fields tell sessions apart, so copying them to several sessions at once would make the
    // sessions look the same.
    SessionProfile baseline = named_session(1, Protocol::Telnet);
    SessionProfile edited = baseline;
    edited.name = "other";
    edited.hostname = "other.example";
    edited.description = "other";
    edited.id = 9;
    EXPECT_TRUE(changed_settings(baseline, edited).empty());
    edited.compression = true;
    edited.terminal_type = "vt100";
    // What remains is a list of key and value pairs in JSON form. Compression comes before
    // terminal_type because of key order, although the order of the assignments above happens to
    // be the same.
    const auto changed = changed_settings(baseline, edited);
    ASSERT_EQ(changed.size(), 2U);
    EXPECT_EQ(changed[0].key, "compression");  // in key order
    EXPECT_EQ(changed[1].key, "terminal_type");
}

// ---- the pages as data ----------------------------------------------------------

struct Row {
    // The pointers own nothing. In the page tables they point to string literals, and in the
    // result of keyed_rows() into the caller's vector of texts, which therefore has to live as
    // long as the rows and must not be changed meanwhile.
    const char* widget;
    const char* label;
    const char* hint;
    const char* key;
};

// The keyed widgets of a page in drawing order (Browse… buttons left out).
std::vector<Row> keyed_rows(const std::vector<FormRecord>& records, std::vector<std::string>& texts) {
    std::vector<Row> rows;
    texts.clear();
    texts.reserve(records.size() * 3);
    for (const FormRecord& r : records) {
        // Headings, notes and plain labels have no key and are left out. Buttons are dropped even
        // when they have one, since a Browse button carries the key of the field it fills and
        // would show up as a second row for it.
        if (r.key.empty() || r.widget == "button") continue;
        texts.push_back(r.widget);
        texts.push_back(r.label);
        texts.push_back(r.hint);
        texts.push_back(r.key);
    }
    // The rows are made in a second loop, once texts has its final size. A vector that grows moves
    // its strings, and pointers taken from them earlier would no longer be valid. Each row takes
    // four neighbouring texts, in the order they were pushed above.
    for (std::size_t i = 0; i + 3 < texts.size(); i += 4)
        rows.push_back({texts[i].c_str(), texts[i + 1].c_str(), texts[i + 2].c_str(), texts[i + 3].c_str()});
    return rows;
}

// Prints the rows with the columns in the order of the page tables, one row to a line, so that the
// output of a failed comparison can be held against the table in this file.
std::string describe(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& r : rows) out += std::string("{") + r.widget + ", " + r.label + ", " + r.hint + ", " + r.key + "}\n";
    return out;
}

bool same_rows(const std::vector<Row>& a, const std::vector<Row>& b) {
    // The sizes are compared first, so the loop may index both lists with the same number.
    if (a.size() != b.size()) return false;
    // Each left side is wrapped in a string_view so that the texts are compared. Comparing the
    // bare pointers would compare addresses, and a drawn text never has the address of a literal
    // in the table.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::string_view(a[i].widget) != b[i].widget || std::string_view(a[i].label) != b[i].label ||
            std::string_view(a[i].hint) != b[i].hint || std::string_view(a[i].key) != b[i].key)
            return false;
    return true;
}

// How a row is changed through the harness, and to what.
struct Change {
    // The widget kind decides how the test drives the field, and the key is both how the widget is
    // found and the one name expected in the difference between the saved files.
    const char* widget;
    const char* key;
    const char* value;  // typed text, or the label to pick; unused for check boxes
    const char* shown = "";  // which of two widgets with the key (the label it shows)
};

// The page is an index into the window's page list, and the protocol is one for which the page
// shows the listed rows. The rows are in drawing order. The changes are applied one after another
// to the same saved session, so their order matters wherever one field hides or greys another.
struct PageCase {
    std::size_t page;
    Protocol protocol;
    std::vector<Row> rows;
    std::vector<Change> changes;
};

// The table is built once, at the first call. A row without an entry among the changes, such as
// x11_trusted or rdp_width, is checked for being drawn but is not edited. Pages 13 and 14 have no
// entry here; session_options_tables_test.cpp covers them.
const std::vector<PageCase>& page_cases() {
    static const std::vector<PageCase> cases = {
        {0,
         Protocol::Ftp,
         {
             {"text", "", "My server", "name"},
             {"choice", "FTP", "", "protocol"},
             {"text", "", "server.example.com", "hostname"},
             {"number", "", "1..65535", "port"},
             {"text", "", "blank = anonymous", "username"},
             {"choice", "Ask in the window (it can be remembered there)", "", "ftp_credential"},
             {"check", "FTP over TLS (explicit FTPS)", "", "ftp_tls"},
             {"text", "", "", "folder"},
             {"area", "Description:", "", "description"},
         },
         {
             {"text", "name", "Renamed"},
             {"text", "hostname", "elsewhere.example"},
             {"number", "port", "2121"},
             {"text", "username", "anna"},
             {"choice", "ftp_credential", "vault"},
             {"check", "ftp_tls", ""},
             {"text", "folder", "Servers"},
             {"area", "description", "two\nlines"},
             // Last: the FTP rows above go with it.
             {"choice", "protocol", "Telnet"},
         }},
        {4,
         Protocol::Serial,
         {
             {"text", "", "/dev/ttyUSB0", "device"},
             {"choice", "Detected", "", "device"},
             {"number", "", "50..4000000", "baud"},
             {"choice", "Common", "", "baud"},
             {"choice", "8", "", "data_bits"},
             {"choice", "None", "", "parity"},
             {"choice", "1", "", "stop_bits"},
             {"choice", "None", "", "flow"},
             {"number", "", "1..10000", "break_ms"},
         },
         {
             {"text", "device", "/dev/ttyS7"},
             {"choice", "device", "/dev/ttyACM0", "Detected"},
             {"number", "baud", "9600"},
             {"choice", "baud", "115200", "Common"},
             {"choice", "data_bits", "7"},
             {"choice", "parity", "Mark"},
             {"choice", "stop_bits", "1.5"},
             {"choice", "flow", "RTS/CTS"},
             {"number", "break_ms", "500"},
         }},
        {1,
         Protocol::Ssh2,
         {
             {"choice", "Built-in (libssh)", "", "ssh_engine"},
             {"file", "Known hosts file:", "", "known_hosts_file"},
             {"check", "Ignore ~/.ssh/config", "", "ssh_ignore_config"},
             {"text", "", "~/.ssh/id_ed25519", "identity_file"},
             {"file", "OpenSSH certificate:", "", "certificate_file"},
             {"text", "Authentication order:", "publickey,keyboard-interactive,password", "auth_order"},
             {"text", "Jump host:", "user@host:port, more hops separated by commas", "proxy_jump"},
             {"text", "Proxy command:", "trusted local command, e.g. nc -X 5 -x proxy:1080 %h %p", "proxy_command"},
             {"text", "Key exchange:", "blank = secure defaults", "kex"},
             {"text", "Ciphers:", "blank = secure defaults", "ciphers"},
             {"text", "MAC algorithms:", "blank = secure defaults", "macs"},
             {"text", "Host key algorithms:", "blank = secure defaults", "host_algorithms"},
             {"check", "Forward the SSH agent", "", "agent_forward"},
             {"check", "Compression", "", "compression"},
             {"check", "Use FIPS-approved algorithms only", "", "fips_algorithms"},
             {"check", "Kerberos (GSSAPI) login", "", "gssapi"},
             {"check", "Delegate Kerberos credentials", "", "gssapi_delegate"},
             {"check", "Request a terminal on the server", "", "request_pty"},
             {"area", "Additional OpenSSH options, one Key=Value per line:", "ServerAliveCountMax=3", "ssh_options"},
         },
         {
             {"file", "known_hosts_file", "/tmp/known"},
             {"check", "ssh_ignore_config", ""},
             {"text", "identity_file", "~/.ssh/id_rsa"},
             {"file", "certificate_file", "/tmp/cert.pub"},
             {"text", "auth_order", "password"},
             {"text", "proxy_jump", "jump.example"},
             {"text", "proxy_command", "nc %h %p"},
             // FIPS-approved, so that ticking FIPS below is accepted.
             {"text", "kex", "ecdh-sha2-nistp256"},
             {"text", "ciphers", "aes256-ctr"},
             {"text", "macs", "hmac-sha2-256"},
             {"text", "host_algorithms", "ecdsa-sha2-nistp256"},
             {"check", "agent_forward", ""},
             {"check", "compression", ""},
             {"check", "fips_algorithms", ""},
             {"check", "gssapi", ""},
             {"check", "request_pty", ""},
             {"area", "ssh_options", "Compression=yes"},
             // Last: some rows above are the built-in engine's only.
             {"choice", "ssh_engine", "OpenSSH client"},
         }},
        {2,
         Protocol::Ssh2,
         {
             {"area", "Forwards, one per line:", "L|8080:localhost:80\nR|0.0.0.0:2222:localhost:22\nD|1080", "forwards"},
             {"check", "Forwarding only (no remote shell)", "", "no_shell"},
             {"check", "Forward X11", "", "x11"},
             {"check", "Trust X11 clients (ssh -Y)", "", "x11_trusted"},
         },
         {
             {"area", "forwards", "L|8080:localhost:80"},
             {"check", "no_shell", ""},
             {"check", "x11", ""},
         }},
        {3,
         Protocol::LocalShell,
         {
             {"file", "Shell program:", "", "shell"},
             {"text", "Arguments:", "-l  (quote arguments with spaces)", "shell_args"},
             {"folder", "Starting folder:", "", "working_directory"},
             {"area", "Environment (NAME=value, one per line):", "EDITOR=nano", "environment"},
         },
         {
             {"file", "shell", "/bin/bash"},
             {"text", "shell_args", "-l"},
             {"folder", "working_directory", "/tmp"},
             {"area", "environment", "EDITOR=vi"},
         }},
        {5,
         Protocol::Telnet,
         {
             {"check", "Send the window size (NAWS)", "", "naws"},
             {"check", "Negotiate suppress-go-ahead", "", "telnet_sga"},
             {"check", "Send bare CR (no NUL after carriage return)", "", "bare_cr"},
         },
         {
             {"check", "naws", ""},
             {"check", "telnet_sga", ""},
             {"check", "bare_cr", ""},
         }},
        {6,
         Protocol::Rlogin,
         {
             {"choice", "None (use the fields below)", "", "rlogin_credential"},
             {"text", "", "", "rlogin_client_user"},
             {"number", "", "300..4000000", "rlogin_speed"},
         },
         {
             {"choice", "rlogin_credential", "vault"},
             {"text", "rlogin_client_user", "guest"},
             {"number", "rlogin_speed", "9600"},
         }},
        {7,
         Protocol::Rdp,
         {
             {"choice", "None (ask for the password in the tab)", "", "rdp_credential"},
             {"text", "Domain:", "optional", "rdp_domain"},
             {"radio", "Fit to the tab (the remote desktop is resized with the tab)", "", "rdp_fit"},
             {"radio", "Fixed:", "", "rdp_fit"},
             {"number", "", "200..8192", "rdp_width"},
             {"number", "", "200..8192", "rdp_height"},
             {"check", "Share the clipboard (text)", "", "rdp_clipboard"},
             {"check", "Ignore certificate errors (not recommended)", "", "rdp_ignore_certificate"},
             {"check", "Use the system RDP program instead (xfreerdp)", "", "rdp_external"},
             {"file", "Program:", "", "rdp_program"},
         },
         {
             {"choice", "rdp_credential", "vault"},
             {"text", "rdp_domain", "CORP"},
             {"radio", "rdp_fit", "", "Fixed:"},
             {"check", "rdp_clipboard", ""},
             {"check", "rdp_ignore_certificate", ""},
             {"check", "rdp_external", ""},
         }},
        {8,
         Protocol::Ssh2,
         {
             {"text", "Pre-connect command:", "trusted command run before connecting", "pre_connect"},
             {"text", "Remote command (SSH2):", "blank = interactive shell", "remote_command"},
             {"check", "Send a carriage return after connecting", "", "initial_cr"},
             {"area", "Logon pairs: expected text<TAB>response, one per line:", "login:\tbob\nPassword:\t\\c",
              "expect_send"},
             {"file", "Logon script:", "", "logon_script"},
         },
         {
             {"text", "pre_connect", "true"},
             {"text", "remote_command", "top"},
             {"check", "initial_cr", ""},
             // The Tab key types the tab between prompt and answer.
             {"area", "expect_send", "login:\tbob"},
             {"file", "logon_script", "/tmp/logon.lua"},
         }},
        {9,
         Protocol::Telnet,
         {
             {"choice", "xterm-256color", "", "terminal_type"},
             {"number", "", "10..1000", "columns"},
             {"number", "", "2..500", "rows"},
             {"number", "", "0..1000000", "scrollback"},
             {"choice", "Synchronize grid", "", "resize_mode"},
             {"check", "ANSI-BBS emulation (DOS ANSI.SYS screen: bold = bright, blink, CP437 symbols)", "", "ansi_bbs"},
             {"check", "iCE colours (blink gives a bright background)", "", "ice_colours"},
             {"check", "Allow the alternate screen", "", "allow_alternate"},
             {"check", "Wrap long terminal lines", "", "line_wrap"},
         },
         {
             {"choice", "terminal_type", "3"},  // vt100
             {"number", "columns", "132"},
             {"number", "rows", "50"},
             {"number", "scrollback", "5000"},
             {"choice", "resize_mode", "Scale font"},
             {"check", "ansi_bbs", ""},
             {"check", "allow_alternate", ""},
             {"check", "line_wrap", ""},
         }},
        {10,
         Protocol::Ssh2,
         {
             {"text", "Text color:", "", "foreground"},
             {"text", "Background color:", "", "background"},
             {"check", "Separate cursor colour", "", "cursor_color"},
             {"check", "Use the built-in VGA font (8\xC3\x97" "16 bitmap, for BBSes)", "", "vga_font"},
             {"text", "", "default monospace", "font_family"},
             {"choice", "Installed", "", "font_family"},
             {"slider", "", "6..48", "font_size"},
             {"choice", "Block", "", "cursor_shape"},
             {"check", "Blink cursor", "", "cursor_blink"},
             {"choice", "UTF-8", "", "encoding"},
             {"text", "", "blank = session name", "tab_title"},
         },
         {
             {"text", "foreground", "#112233"},
             {"text", "background", "orange"},
             {"check", "cursor_color", ""},
             {"text", "font_family", "Test Mono"},
             {"choice", "font_family", "1", "Installed"},
             {"slider", "font_size", ""},
             {"choice", "cursor_shape", "Vertical bar"},
             {"check", "cursor_blink", ""},
             {"choice", "encoding", "1"},  // CP437
             {"text", "tab_title", "My tab"},
             // Last: it greys the font family.
             {"check", "vga_font", ""},
         }},
        {12,
         Protocol::Ssh2,
         {
             {"check", "Audio bell", "", "audio_bell"},
             {"check", "Visual bell (flash)", "", "visual_bell"},
             {"check", "Reconnect automatically after the connection drops", "", "auto_reconnect"},
             {"number", "", "1..3600", "reconnect_seconds"},
             {"check", "Close the tab when the connection closes", "", "close_on_disconnect"},
             {"check", "Clear the terminal when the connection closes", "", "clear_on_disconnect"},
             {"number", "", "0..3600", "keepalive_seconds"},
             {"text", "Anti-idle text:", "blank = off; e.g. \\x00 or \\r", "idle_string"},
             {"number", "", "1..86400", "idle_seconds"},
         },
         {
             {"check", "audio_bell", ""},
             {"check", "visual_bell", ""},
             {"check", "auto_reconnect", ""},
             {"number", "reconnect_seconds", "30"},
             {"check", "close_on_disconnect", ""},
             {"check", "clear_on_disconnect", ""},
             {"number", "keepalive_seconds", "0"},
             {"text", "idle_string", "\\r"},
             {"number", "idle_seconds", "60"},
         }},
        {11,
         Protocol::Telnet,
         {
             {"check", "Local echo", "", "local_echo"},
             {"check", "Backspace sends Delete (0x7F)", "", "backspace_delete"},
             {"check", "Delete sends Backspace (0x08)", "", "delete_backspace"},
             {"check", "BBS keys: Backspace sends 0x08, Delete sends 0x7F, PC keys for Home/End/PgUp/PgDn", "",
              "bbs_keys"},
             {"check", "Use Ctrl+C / Ctrl+V to copy and paste (Ctrl+C sends an interrupt when nothing is selected)",
              "", "copy_hotkeys"},
             {"check", "Function keys go to the remote program", "", "fn_keys_remote"},
             {"check", "on a key press", "", "scroll_on_key"},
             {"check", "follow new output", "", "scroll_on_output"},
             {"check", "Translate incoming CR to CR/LF", "", "translate_cr"},
             {"check", "Strip the high bit (7-bit data)", "", "strip_high_bit"},
             {"check", "Ignore remote title requests", "", "ignore_title"},
             {"check", "Allow the remote system to write to the clipboard (OSC 52)", "", "allow_osc52"},
             {"check", "Ignore bracketed paste mode", "", "ignore_bracketed"},
             {"text", "", "blank = disabled", "answerback"},
             {"check", "Copy on selection", "", "copy_on_select"},
             {"choice", "Middle button", "", "mouse_paste"},
             {"text", "", "", "word_delimiters"},
             {"number", "", "0..10000", "line_delay_ms"},
             {"number", "", "0..10000", "char_delay_ms"},
             {"text", "Wait for prompt:", "e.g. $ or >", "paste_prompt"},
             {"number", "", "0..600000", "paste_wait_ms"},
         },
         {
             {"check", "local_echo", ""},
             {"check", "backspace_delete", ""},
             {"check", "delete_backspace", ""},
             {"check", "bbs_keys", ""},
             {"check", "copy_hotkeys", ""},
             {"check", "fn_keys_remote", ""},
             {"check", "scroll_on_key", ""},
             {"check", "scroll_on_output", ""},
             {"check", "translate_cr", ""},
             {"check", "strip_high_bit", ""},
             {"check", "ignore_title", ""},
             {"check", "allow_osc52", ""},
             {"check", "ignore_bracketed", ""},
             {"text", "answerback", "kelvaran"},
             {"check", "copy_on_select", ""},
             {"choice", "mouse_paste", "Right button"},
             {"text", "word_delimiters", " ,;"},
             {"number", "line_delay_ms", "250"},
             {"number", "char_delay_ms", "5"},
             {"text", "paste_prompt", "$ "},
             {"number", "paste_wait_ms", "0"},
         }},
        {15,
         Protocol::Ssh2,
         {
             {"check", "Start logging when this session connects", "", "log_on_connect"},
             {"save-file", "Log file:", "", "log_path"},
             {"check", "Raw log (bytes exactly as received)", "", "log_raw"},
             {"check", "Append to an existing log (instead of replacing it)", "", "log_append"},
             {"check", "Timestamp each line", "", "log_timestamp"},
             {"check", "Start a new log at midnight", "", "log_rotate"},
             {"text", "Line prefix:", "", "log_line_prefix"},
             {"text", "Connect message:", "e.g. === %S connected %Y-%M-%D %h:%m ===", "log_connect"},
             {"text", "Disconnect message:", "", "log_disconnect"},
         },
         {
             // The path first: automatic logging needs one.
             {"save-file", "log_path", "/tmp/%S-%Y.log"},
             {"check", "log_on_connect", ""},
             {"check", "log_append", ""},
             // Before raw, which greys it.
             {"check", "log_timestamp", ""},
             {"check", "log_raw", ""},
             {"check", "log_rotate", ""},
             {"text", "log_line_prefix", "> "},
             {"text", "log_connect", "=== %S up ==="},
             {"text", "log_disconnect", "=== down ==="},
         }},
        {16,
         Protocol::Ssh2,
         {
             {"choice", "Use the global selection", "", "button_bar"},
         },
         {
             {"choice", "button_bar", "ops"},
         }},
        {17,
         Protocol::Ssh2,
         {
             {"folder", "Upload folder:", "", "upload_dir"},
             {"folder", "Download folder:", "", "download_dir"},
             {"text", "SFTP starting folder:", "remote path", "sftp_remote"},
             {"check", "Do not start Zmodem downloads automatically", "", "disable_zmodem"},
             {"choice", "Rename", "", "zmodem_existing"},
             {"choice", "1024 bytes", "", "modem_packet"},
         },
         {
             {"folder", "upload_dir", "/srv/up"},
             {"folder", "download_dir", "/srv/down"},
             {"text", "sftp_remote", "/var/www"},
             {"check", "disable_zmodem", ""},
             {"choice", "zmodem_existing", "Skip"},
             {"choice", "modem_packet", "128 bytes"},
         }},
    };
    return cases;
}

// The credential and the button bar are there so that the lists have something to pick besides
// their fixed entries. The next id is 2, which suits a session with id 1; a test that passes
// another id has to set next_id as well.
Settings settings_with(SessionProfile session) {
    Settings s = OptionsFixture::plain_settings();
    s.sessions.push_back(std::move(session));
    s.next_id = 2;
    s.credentials.push_back(Credential{"vault", "anna", "", 0});
    s.button_bars.push_back(ButtonBar{"bar-ops", "ops", {BarButton{"uptime", "sendline", "uptime"}}, "", 0});
    return s;
}

// Every page gets a fixture of its own. The drawn rows are compared with the table first, then
// each change goes through a full round: open, edit, OK, read the file back, and compare it with
// the file before.
TEST(SessionOptionsPages, EachPageIsItsTableAndEachFieldWritesOnlyItsKey) {
    for (const PageCase& c : page_cases()) {
        SCOPED_TRACE("page " + std::to_string(c.page));
        SessionProfile session = named_session(1, c.protocol);
        OptionsFixture fx(settings_with(session));
        ASSERT_TRUE(fx.harness);
        *fx.ports = {"/dev/ttyACM0"};
        // The ports and font families are fixed so that the Detected and Installed lists are
        // drawn, with known rows, whatever hardware and fonts the computer has. The row numbers
        // used below count into these lists.
        fx.app.env.list_font_families = [] { return std::vector<std::string>{"Fixed Test Mono", "Other Mono"}; };
        // Saved once up front because the loop reads the session from disk before its first
        // change.
        ASSERT_TRUE(save_settings_now(fx.app));
        fx.open_saved(1, c.page);
        ASSERT_TRUE(fx.window_shown("Session Options"));
        std::vector<std::string> texts;
        const std::vector<Row> rows = keyed_rows(fx.drawn(), texts);
        EXPECT_TRUE(same_rows(rows, c.rows)) << "drawn:\n" << describe(rows);

        for (const Change& change : c.changes) {
            SCOPED_TRACE(change.key);
            // Read again for each change, since the changes add up in the file. The comparison
            // then shows what this one change did and nothing of the earlier ones.
            const SessionProfile before = fx.saved_on_disk(1);
            fx.open_saved(1, c.page);
            // The comparisons below need text, and the table holds a bare pointer.
            const std::string widget = change.widget;
            if (widget == "check") {
                fx.click_record("check", change.key);
            } else if (widget == "radio") {
                fx.click_record("radio", change.key, change.shown);
            } else if (widget == "choice") {
                const std::string_view key = change.key;
                // These lists are picked by row. For credentials row 0 is the entry for none and
                // row 1 the vault entry from settings_with(). For device, row 0 is already the
                // first detected port.
                if (key == "device" || key.ends_with("credential"))
                    fx.choose_row(change.key, key == "device" ? 0 : 1, change.shown);
                else if (key == "terminal_type" || key == "encoding" || key == "font_family")
                    fx.choose_row(change.key, std::stoi(change.value), change.shown);  // lists of texts
                else if (key == "button_bar")
                    fx.choose_row(change.key, 2, change.shown);  // the first bar, after the two fixed rows
                else
                    fx.choose(change.key, change.value, change.shown);
            } else if (widget == "slider") {
                // A click sets the size to about the middle of 6 to 48, near 27. The exact number
                // is not checked; it only has to differ from the saved size, or no key would be
                // reported as changed.
                fx.click_record("slider", change.key);  // the middle of the range
            } else {
                fx.fill(widget, change.key, change.value);
            }
            fx.button("OK");
            // A refused OK leaves the dialog open with its reason, which is printed here. The next
            // change opens the window anew, so nothing half edited may be carried over.
            ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
            EXPECT_EQ(visible_status(fx.app), "Session settings saved");
            const SessionProfile after = fx.saved_on_disk(1);
            std::vector<std::string> keys = differing_keys(before, after);
            // A protocol change takes the port along.
            if (std::string_view(change.key) == "protocol") std::erase(keys, "port");
            // Exactly one key has to differ. An empty list means the edit did not reach the file,
            // and a longer one means the page wrote a setting it was not asked to write.
            EXPECT_EQ(keys, std::vector<std::string>{change.key});
        }
    }
}

// ---- terminal, appearance and behaviour ------------------------------------------

TEST(SessionOptionsLookPages, TerminalPageLineFollowsTheProtocolAndTheBbsPresetWaitsForOk) {
    OptionsFixture fx(settings_with(named_session(1, Protocol::Telnet)));
    ASSERT_TRUE(fx.harness);
    ASSERT_TRUE(save_settings_now(fx.app));
    // The whole text of the file is kept, not a parsed profile. After Cancel it must be the same
    // byte for byte, which also rules out a save that writes equal settings again.
    const std::string before = test::read_text_file(fx.folder.path() / "settings.json");
    fx.open_saved(1, 9);
    const std::string terminal_label = "Terminal type:";
    struct Case {
        Protocol protocol;
        const char* line;  // empty: none above the grid
    };
    const Case cases[] = {
        {Protocol::Telnet, ""},
        {Protocol::LocalShell, ""},
        {Protocol::Sftp, "SFTP sessions run the sftp program; these settings change only its window."},
        {Protocol::Ftp, "FTP sessions open in the file browser; the terminal settings do not apply to them."},
        {Protocol::Rdp, "RDP and VNC sessions show a remote desktop; the terminal settings do not apply to them."},
        {Protocol::Vnc, "RDP and VNC sessions show a remote desktop; the terminal settings do not apply to them."},
    };
    for (const Case& c : cases) {
        // The protocol is set straight in the edited copy, and the next drawing follows it. This
        // leaves the port and the page as they are, which a choice on the first page would not.
        fx.app.session_options.profile.protocol = c.protocol;
        const std::vector<FormRecord> drawn = fx.drawn();
        // The first label after the heading.
        std::string first;
        for (const FormRecord& r : drawn)
            if (r.widget == "label") {
                first = r.label;
                break;
            }
        // An empty text in the table means that no line stands above the grid, so the first label
        // must then be the one of the terminal type.
        EXPECT_EQ(first, *c.line ? c.line : terminal_label) << int(c.protocol);
    }
    fx.app.session_options.profile.protocol = Protocol::Telnet;

    // iCE colours can be switched on only with ANSI-BBS, and always off.
    auto ice = [&] { return fx.find("check", "ice_colours"); };
    // A record describes a widget as it was drawn, and does not follow later changes. The lambda
    // looks the box up again each time, so every check sees the present state.
    ASSERT_TRUE(ice());
    EXPECT_FALSE(ice()->enabled);
    // This state cannot be reached by clicking, because the box is greyed while ANSI-BBS is off. A
    // file edited by hand can hold it, and the box then has to be usable so that the setting can
    // be switched off. Once off, it is greyed again.
    fx.app.session_options.profile.ice_colours = true;
    ASSERT_TRUE(ice()->enabled);
    fx.click_record("check", "ice_colours");
    EXPECT_FALSE(fx.app.session_options.profile.ice_colours);
    EXPECT_FALSE(ice()->enabled);
    fx.click_record("check", "ansi_bbs");
    EXPECT_TRUE(ice()->enabled);
    // The resize hint follows the choice in the same window.
    fx.choose("resize_mode", "Retain grid");
    EXPECT_TRUE(fx.find("note", "", "The rows and columns and the font size stay fixed."));

    // The BBS preset lands in the edited copy at once; Cancel drops it.
    fx.click_record("button", "", "Use BBS settings");
    // Starts from the saved session and not from the edited copy, which by now holds the choices
    // made above. The preset is applied to it by the program's own function, so the comparison at
    // the end follows the preset if its values change.
    SessionProfile expected = fx.app.settings.sessions[0];
    apply_bbs_settings(expected);
    const SessionProfile& edited = fx.app.session_options.profile;
    EXPECT_EQ(edited.encoding, "CP437");
    EXPECT_TRUE(edited.vga_font);
    EXPECT_EQ(edited.resize_mode, ResizeMode::ScaleFont);
    EXPECT_EQ(edited.scrollback, 2000U);
    EXPECT_EQ(fx.find("choice", "terminal_type")->label, "ansi-bbs");
    fx.button("Cancel");
    EXPECT_EQ(test::read_text_file(fx.folder.path() / "settings.json"), before);
    // With OK the preset is saved, and nothing else changes.
    fx.open_saved(1, 9);
    fx.click_record("button", "", "Use BBS settings");
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
    EXPECT_TRUE(differing_keys(expected, fx.saved_on_disk(1)).empty());
}

// The open colour picker of the page, by the start of its title.
ImGuiWindow* picker_window(OptionsFixture& fx, std::string_view title) {
    // Picker titles carry an ImGui id after ###. Requiring ### right after the title keeps a
    // longer title with the same beginning from matching. Windows that were closed remain in the
    // context's list, so only active ones count.
    ImGui::SetCurrentContext(fx.harness->context());
    for (ImGuiWindow* w : fx.harness->context()->Windows)
        if (w->Active && std::string_view(w->Name).starts_with(std::string(title) + "###")) return w;
    return nullptr;
}

TEST(SessionOptionsLookPages, AppearanceColoursCursorColourThemeAndPicker) {
    OptionsFixture fx(settings_with(named_session(1, Protocol::Ssh2)));
    ASSERT_TRUE(fx.harness);
    ASSERT_TRUE(save_settings_now(fx.app));
    fx.open_saved(1, 10);
    // Refers to the profile the window edits. Direct assignments show up at the next frame, and
    // what the clicks do can be read here before anything is saved.
    SessionProfile& edited = fx.app.session_options.profile;

    // The separate cursor colour starts as the text colour and goes with its row.
    edited.foreground = Rgb{24, 24, 28};
    EXPECT_FALSE(fx.find("text", "cursor_color"));
    fx.click_record("check", "cursor_color");
    // The new cursor colour is a copy of the text colour at the moment of the tick. Unticking
    // empties the optional instead of keeping the value for later.
    EXPECT_EQ(edited.cursor_color, std::optional<Rgb>(Rgb{24, 24, 28}));
    EXPECT_TRUE(fx.find("text", "cursor_color", "Cursor color:"));
    fx.click_record("check", "cursor_color");
    EXPECT_EQ(edited.cursor_color, std::nullopt);
    EXPECT_FALSE(fx.find("text", "cursor_color"));

    // A colour text that is no colour keeps the colour and says so while it
    // is typed; leaving the field shows the colour again.
    // (Texts without a colour on the way: each text typed that is one is taken.)
    for (const char* bad : {"xyz", "#g0", "#12"}) {
        SCOPED_TRACE(bad);
        fx.fill("text", "foreground", bad);
        // Half typed or wrong text leaves the last good colour in the profile, so OK could not
        // save a broken one. The complaint is drawn as an error next to the field and does not
        // come from the window's own check.
        EXPECT_EQ(edited.foreground, (Rgb{24, 24, 28}));
        EXPECT_TRUE(fx.find("error", "", "Unknown colour"));
    }
    fx.harness->press_key(Key::Escape);
    fx.frame();
    EXPECT_FALSE(fx.find("error", "", "Unknown colour"));
    fx.fill("text", "foreground", "#ABC");
    // In the short form every digit is doubled: A, B and C become AA, BB and CC.
    EXPECT_EQ(edited.foreground, (Rgb{0xAA, 0xBB, 0xCC}));
    EXPECT_FALSE(fx.find("error", "", "Unknown colour"));

    // The light and dark sets, and the window theme's pair.
    fx.click_record("button", "", "Use dark terminal colors");
    EXPECT_EQ(edited.foreground, (Rgb{220, 223, 228}));
    EXPECT_EQ(edited.background, (Rgb{30, 32, 36}));
    // With true as the second argument the digits come out in capitals: 30, 32 and 36 are 1E, 20
    // and 24.
    EXPECT_EQ(colour_hex(edited.background, true), "#1E2024");
    fx.click_record("button", "", "Use light terminal colors");
    EXPECT_EQ(edited.foreground, (Rgb{0, 0, 0}));
    EXPECT_EQ(edited.background, (Rgb{255, 255, 255}));
    // (The window takes the theme of the settings each frame.)
    choose_theme(fx.app.settings, ThemeChoice::HighContrast);
    fx.click_record("button", "", "Use the Midnight (high contrast) theme's colours");
    // The theme is switched back before the colours are checked. They are still the high contrast
    // pair, so the button copied them and did not tie the session to the window theme.
    choose_theme(fx.app.settings, ThemeChoice::Light);
    EXPECT_EQ(edited.foreground, (Rgb{255, 255, 255}));
    EXPECT_EQ(edited.background, (Rgb{0, 0, 0}));

    // Each swatch opens its own picker, titled after its row; its Hex field
    // sets the colour as it is typed.
    std::vector<FormRecord> swatches;
    for (const FormRecord& r : fx.drawn())
        if (r.widget == "button" && r.label == "Choose a colour") swatches.push_back(r);
    // There are two swatches, text first and background second. The one for the cursor is missing
    // because its row went away when the box was unticked above.
    ASSERT_EQ(swatches.size(), 2U);
    fx.click_at(swatches[1].window, swatches[1].id);
    fx.frame();
    ImGuiWindow* picker = picker_window(fx, "Choose background color");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker_window(fx, "Choose text color"), nullptr);
    // The picker is a window of its own, and its field is not looked up through the form records.
    // The id is computed as ImGui does it, from the label with the window's id as the seed.
    fx.click_at(picker->ID, ImHashStr("##hex", 0, picker->ID));
    // The field already holds the present colour, so it is selected and deleted before typing. On
    // the way to #00ff00 the text passes #00f, which is a colour in the short form as well; the
    // check looks only at the final text.
    fx.harness->press_key(Key::A, kOptionsCtrl);
    fx.harness->press_key(Key::Delete);
    fx.harness->type_text("#00ff00");
    fx.frame();
    EXPECT_EQ(edited.background, (Rgb{0, 255, 0}));
    fx.click_at(picker->ID, ImHashStr("Close", 0, picker->ID));
    fx.frame();
    EXPECT_EQ(picker_window(fx, "Choose background color"), nullptr);
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
    EXPECT_EQ(fx.saved_on_disk(1).background, (Rgb{0, 255, 0}));
    // The white text colour taken from the theme is saved along with the green background, so the
    // picker for one row left the other alone.
    EXPECT_EQ(fx.saved_on_disk(1).foreground, (Rgb{255, 255, 255}));
}

TEST(SessionOptionsLookPages, PreviewDrawsWithTheTerminalsFontAtItsSize) {
    OptionsFixture fx(settings_with(named_session(1, Protocol::Ssh2)));
    ASSERT_TRUE(fx.harness);
    fx.app.env.list_font_families = [] { return std::vector<std::string>{"Fixed Test Mono", "Other Mono"}; };
    // The font the terminal would draw with: a font of the atlas named for the test.
    ImGui::SetCurrentContext(fx.harness->context());
    // Any font of the atlas other than the monospace one will do. The preview falls back to the
    // monospace font, so a different one is needed to tell from the label which of the two was
    // drawn.
    ImFont* terminal = nullptr;
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts)
        if (font != text_font(TextStyle::Monospace)) terminal = font;
    ASSERT_NE(terminal, nullptr);
    std::vector<std::pair<std::string, float>> asked;
    // Stands in for the service that loads terminal fonts. It records the family and size it was
    // asked for and hands back the marked font.
    fx.app.env.services.terminal_font = [&](AppState&, const SessionProfile& p, float size) {
        asked.emplace_back(p.font_family, size);
        return terminal;
    };
    fx.open_saved(1, 10);
    SessionProfile& edited = fx.app.session_options.profile;
    auto preview = [&] { return fx.find("preview", ""); };

    fx.fill("text", "font_family", "Other Mono");
    edited.font_size = 40;
    // Typing the family letter by letter can already have led to requests. They are dropped so
    // that the last entry belongs to the finished name and the new size.
    asked.clear();
    ASSERT_TRUE(preview());
    EXPECT_EQ(preview()->label, terminal->GetDebugName());
    EXPECT_EQ(preview()->hint, "40");
    ASSERT_FALSE(asked.empty());
    // The size reaches the service as the profile has it, 40, so the preview loads the font at the
    // terminal's own size and does not scale a smaller one.
    EXPECT_EQ(asked.back(), (std::pair<std::string, float>{"Other Mono", 40.0F}));
    EXPECT_FALSE(fx.find("note", "", "This is not an installed monospace font; the terminal uses the default font if it "
                                     "cannot find it."));

    // A family that is not installed: the note, and the toolkit's monospace.
    fx.fill("text", "font_family", "No Such Mono");
    asked.clear();
    EXPECT_TRUE(fx.find("note", "", "This is not an installed monospace font; the terminal uses the default font if it "
                                    "cannot find it."));
    EXPECT_NE(preview()->label, terminal->GetDebugName());
    // For a family that is not in the installed list the service is not even asked. The preview
    // must not show a font the terminal might not find.
    EXPECT_TRUE(asked.empty());

    // The VGA font greys the family, which keeps its text.
    fx.click_record("check", "vga_font");
    auto family = fx.find("text", "font_family");
    ASSERT_TRUE(family);
    EXPECT_FALSE(family->enabled);
    // Greying the field does not clear it, so unticking the VGA font brings the earlier family
    // back.
    EXPECT_EQ(edited.font_family, "No Such Mono");
    edited.font_size = 10;
    // The size still counts with the VGA font on: the preview's hint follows the new value.
    EXPECT_EQ(preview()->hint, "10");
}

TEST(SessionOptionsLookPages, NumberFieldsKeepTheirRanges) {
    OptionsFixture fx(settings_with(named_session(1, Protocol::Ssh2)));
    ASSERT_TRUE(fx.harness);
    struct Typed {
        std::size_t page;
        const char* key;
        const char* text;
        std::uint64_t value;
    };
    // Values outside a range go to the nearer end and are not refused. For columns, 5 gives 10 and
    // 5000 gives 1000; for idle_seconds, 0 gives 1 and 100000 gives 86400.
    const Typed cases[] = {
        {9, "columns", "5", 10},          {9, "columns", "5000", 1000},       {9, "rows", "1", 2},
        {9, "rows", "900", 500},          {9, "scrollback", "2000000", 1'000'000}, {12, "reconnect_seconds", "0", 1},
        {12, "keepalive_seconds", "9999", 3600}, {12, "idle_seconds", "0", 1},  {12, "idle_seconds", "100000", 86400},
    };
    for (const Typed& t : cases) {
        SCOPED_TRACE(std::string(t.key) + " " + t.text);
        fx.open_saved(1, t.page);
        fx.fill("number", t.key, t.text);
        // The value is read through the JSON form by its key. One loop can then check fields of
        // different integer types without naming each member.
        const JsonValue saved = session_profile_to_value(fx.app.session_options.profile);
        EXPECT_EQ(saved.as_object().find(t.key)->as_number().unsigned_value(), t.value);
        // Nothing is saved, so each case starts from the same session.
        fx.button("Cancel");
    }
}

// ---- the three modes -------------------------------------------------------------

TEST(SessionOptionsModes, NewSessionFromTheMenuTakesTheNextIdAndIsSelected) {
    Settings settings = settings_with(named_session(3, Protocol::Telnet));
    // The saved session has id 3 and the next id is 7. With this gap the test can tell an id taken
    // from next_id from one worked out from the number of sessions or the highest id.
    settings.next_id = 7;
    OptionsFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    fx.menu(0, "New Session\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    // No saved id marks the profile as a new session. OK then appends it, where a set id would
    // make it replace the saved one.
    EXPECT_EQ(fx.app.session_options.saved_id, std::nullopt);
    EXPECT_TRUE(fx.window_shown("Session Options"));
    // Without a name OK refuses; the window stays with the sentence.
    fx.fill("text", "hostname", "new.example");
    // The refusal must not lose what was typed. The host name is entered before it and not again,
    // and it is expected in the saved session further down.
    fx.button("OK");
    EXPECT_EQ(fx.app.session_options.error, "Enter a session name.");
    EXPECT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    fx.fill("text", "name", "New one");
    fx.fill("text", "username", "anna");
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
    const Settings disk = fx.on_disk();
    ASSERT_EQ(disk.sessions.size(), 2U);
    EXPECT_EQ(disk.sessions[1].id, 7U);
    EXPECT_EQ(disk.sessions[1].name, "New one");
    EXPECT_EQ(disk.sessions[1].hostname, "new.example");
    EXPECT_EQ(disk.sessions[1].username, "anna");
    // The counter moves on together with the new session in one save, so the id 7 cannot be given
    // out twice.
    EXPECT_EQ(disk.next_id, 8U);
    EXPECT_EQ(fx.app.selected_sessions, std::vector<std::uint64_t>{7});

    // The manager's Edit… opens the selected session; its Delete… asks, and
    // the window stays open behind the question.
    fx.click("sessions/Edit\xE2\x80\xA6");
    ASSERT_EQ(fx.app.session_options.saved_id, std::optional<std::uint64_t>(7));
    fx.button("Delete\xE2\x80\xA6");
    // The button only raises the question. The session is removed when the answer comes, which the
    // next line gives in place of a click.
    ASSERT_TRUE(fx.app.pending_confirm);
    answer_confirmation(fx.app, true);
    EXPECT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    EXPECT_EQ(fx.on_disk().sessions.size(), 1U);
    // OK then saves nothing for the deleted session.
    fx.button("OK");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_EQ(visible_status(fx.app), "Session settings saved");
    // The window still holds a copy of the deleted session and its id. OK must not bring it back,
    // neither under the old id nor as a new session.
    EXPECT_EQ(fx.on_disk().sessions.size(), 1U);
}

TEST(SessionOptionsModes, SeveralSessionsGetOnlyTheChangedSetting) {
    Settings settings = OptionsFixture::plain_settings();
    // Three sessions that differ in the fields left alone.
    const char* users[] = {"ann", "bob", "cy"};
    const char* types[] = {"xterm", "vt100", "linux"};
    for (std::uint64_t id = 1; id <= 3; ++id) {
        SessionProfile p = named_session(id, Protocol::Ssh2, "host" + std::to_string(id));
        p.username = users[id - 1];
        p.terminal_type = types[id - 1];
        p.description = "about " + std::to_string(id);
        p.port = static_cast<std::uint16_t>(2200 + id);
        settings.sessions.push_back(p);
    }
    OptionsFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    ASSERT_TRUE(save_settings_now(fx.app));
    // Ctrl-clicks select all three; Properties… opens them together.
    fx.app.selected_sessions = {1, 2, 3};
    fx.click("sessions/Edit\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    const std::string title = "Edit 3 Sessions \xE2\x80\x94 only changed settings apply";
    EXPECT_EQ(fx.title(), title);
    // The rows that name one session are not there.
    EXPECT_FALSE(fx.find("text", "name"));
    EXPECT_FALSE(fx.find("text", "hostname"));
    EXPECT_FALSE(fx.find("area", "description"));
    EXPECT_FALSE(fx.harness->locate(title + "/Connect"));
    EXPECT_FALSE(fx.harness->locate(title + "/Delete\xE2\x80\xA6"));

    // OK with nothing changed.
    fx.button("OK");
    // The window compares the profile with the one it started from. Without a difference nothing
    // has to be written, and the message says so.
    EXPECT_EQ(visible_status(fx.app), "Nothing was changed");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);

    fx.click("sessions/Edit\xE2\x80\xA6");
    fx.app.session_options.page = 1;
    fx.click_record("check", "compression");
    fx.button("OK");
    EXPECT_EQ(visible_status(fx.app), "1 setting(s) changed in 3 sessions");
    const Settings disk = fx.on_disk();
    ASSERT_EQ(disk.sessions.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(disk.sessions[i].compression);
        EXPECT_EQ(disk.sessions[i].username, users[i]);
        EXPECT_EQ(disk.sessions[i].terminal_type, types[i]);
        EXPECT_EQ(disk.sessions[i].hostname, "host" + std::to_string(i + 1));
        EXPECT_EQ(disk.sessions[i].description, "about " + std::to_string(i + 1));
        // The ports were made as 2200 plus the id, and the id is the index plus one: index 0 has
        // 2201.
        EXPECT_EQ(disk.sessions[i].port, 2201 + i);
        // The fixture received a copy of settings, so the local one still holds the sessions as
        // they were before the edit and can serve as the starting point.
        EXPECT_EQ(differing_keys(settings.sessions[i], disk.sessions[i]), std::vector<std::string>{"compression"});
    }
}

TEST(SessionOptionsModes, AProtocolChangeOfSeveralSessionsMovesOnlyTheirOwnPorts) {
    Settings settings = OptionsFixture::plain_settings();
    // The three cases of a port: Telnet's own 23, a number someone chose, and 0 for not set. After
    // the change to SSH2 they are expected as 22, 2323 and 22.
    const std::uint16_t ports[] = {23, 2323, 0};
    for (std::uint64_t id = 1; id <= 3; ++id) {
        SessionProfile p = named_session(id, Protocol::Telnet);
        p.port = ports[id - 1];
        settings.sessions.push_back(p);
    }
    OptionsFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    fx.app.env.services.menus.edit_several_sessions(fx.app, {1, 2, 3});
    fx.frame();
    fx.choose("protocol", "SSH2");
    EXPECT_EQ(fx.app.session_options.profile.port, 22);  // followed on the page
    fx.button("OK");
    // The protocol and the port both count as changed, since the page's port went from 23 to 22.
    // For the port each session is still looked at by itself, so the second one keeps its 2323.
    EXPECT_EQ(visible_status(fx.app), "2 setting(s) changed in 3 sessions");
    const Settings disk = fx.on_disk();
    EXPECT_EQ(disk.sessions[0].port, 22);
    EXPECT_EQ(disk.sessions[1].port, 2323);
    EXPECT_EQ(disk.sessions[2].port, 22);
    for (const SessionProfile& s : disk.sessions) EXPECT_EQ(s.protocol, Protocol::Ssh2);
}

TEST(SessionOptionsModes, TheDefaultSessionTakesNoHostAndNewSessionsStartFromIt) {
    OptionsFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.menu(3, "Edit Default Session\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    EXPECT_EQ(fx.title(), "Default Session Options");
    EXPECT_FALSE(fx.harness->locate("Default Session Options/Connect"));
    EXPECT_FALSE(fx.harness->locate("Default Session Options/Delete\xE2\x80\xA6"));
    fx.choose("protocol", "SSH2");
    fx.fill("text", "folder", "Lab");
    // The page has no host name here; one kept in the file is still checked,
    // and the checks after it (the user name) are made only with a host name.
    EXPECT_FALSE(fx.find("text", "hostname"));
    // Set in the profile directly, because the page offers no field for it in this mode.
    fx.app.session_options.profile.hostname = "gw.example";
    fx.fill("text", "username", "-bad");
    fx.button("OK");
    // A user name that begins with a dash could be taken for an option by a command line client,
    // so it is refused before anything is saved.
    EXPECT_EQ(fx.app.session_options.error, "The username must not start with '-' or contain '@'.");
    fx.fill("text", "username", "root");
    // With the host name gone the defaults can be saved: unlike a session, they do not need one.
    fx.app.session_options.profile.hostname.clear();
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
    EXPECT_EQ(visible_status(fx.app), "Default session saved");
    EXPECT_EQ(fx.on_disk().default_session.folder, "Lab");

    fx.menu(0, "New Session\xE2\x80\xA6");
    // The folder shows that the saved defaults are the starting point. The user name root was
    // saved with them and is still not passed on.
    EXPECT_EQ(fx.app.session_options.profile.folder, "Lab");
    EXPECT_EQ(fx.app.session_options.profile.username, "");  // emptied for each new session
}

// The settings of a tab that is no saved session (Open Local Shell, beside a
// saved session of the same name): OK gives them to the tab and asks for the
// name to save them under, as Save Session As does; nothing is saved unasked.
TEST(SessionOptionsModes, TheSettingsOfAnUnsavedTabGoToTheTabAndAreSavedUnderTheNameAskedFor) {
    Settings settings = OptionsFixture::plain_settings();
    // Has the same name as the tab opened below. If the window found a tab's session by name and
    // not by id, it would edit this one by mistake.
    SessionProfile sample = named_session(1, Protocol::LocalShell, "");
    sample.name = "Local Shell";
    settings.sessions.push_back(sample);
    OptionsFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    fx.menu(0, "Open Local Shell");
    ASSERT_EQ(fx.app.tabs.size(), 1U);
    // Id 0 marks a tab that belongs to no saved session. The steps below rely on it to see when
    // the tab becomes one.
    ASSERT_EQ(fx.app.tabs[0].tab.profile.id, 0U);
    // New Session while the tab is active does not touch the tab.
    fx.menu(0, "New Session\xE2\x80\xA6");
    fx.choose("protocol", "Local Shell");
    fx.fill("text", "name", "Another");
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
    // The new session named Another was saved while this tab was in front. The tab keeps id 0 and
    // its name, so a new session is not taken for the settings of the active tab.
    EXPECT_EQ(fx.app.tabs[0].tab.profile.id, 0U);
    EXPECT_EQ(fx.app.tabs[0].tab.profile.name, "Local Shell");
    ASSERT_EQ(fx.on_disk().sessions.size(), 2U);

    // Session Options on the tab edits its settings; OK applies them to the
    // tab and asks for a name, proposing the tab's.
    fx.menu(3, "Session Options\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    // As with a new session there is no saved id, so the window has to remember in another way
    // that the profile came from a tab.
    EXPECT_EQ(fx.app.session_options.saved_id, std::nullopt);
    EXPECT_EQ(fx.app.session_options.profile.name, "Local Shell");
    fx.fill("text", "folder", "Mine");
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SaveSessionAs) << fx.app.session_options.error;
    EXPECT_EQ(fx.app.save_as_name, "Local Shell");
    // The tab has the new folder already while the name is still being asked for. Applying and
    // saving are separate steps, which is why Cancel below can drop the second and keep the first.
    EXPECT_EQ(fx.app.tabs[0].tab.profile.folder, "Mine");
    EXPECT_EQ(fx.app.tabs[0].tab.profile.id, 0U);
    EXPECT_EQ(fx.app.settings.sessions.size(), 2U) << "nothing saved before the name is given";

    // Cancel: the tab keeps its new settings, no session is added.
    fx.click("Save Session As/Cancel");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_EQ(fx.on_disk().sessions.size(), 2U);
    EXPECT_EQ(fx.app.tabs[0].tab.profile.folder, "Mine");

    // Again, and saved under the name typed: the tab is that session now.
    fx.menu(3, "Session Options\xE2\x80\xA6");
    // Nothing is edited this time. OK still asks for the name, since the tab has not been saved
    // yet.
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::SaveSessionAs);
    fx.click("Save Session As/##save-as-name");
    // The field holds the proposed name, so the text is replaced and not added to it.
    fx.replace_text("My shell");
    fx.click("Save Session As/Save");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    const Settings disk = fx.on_disk();
    ASSERT_EQ(disk.sessions.size(), 3U);
    // The older session of the same name is still first and unchanged; the tab was added as a
    // third one and did not replace it.
    EXPECT_EQ(disk.sessions[0].name, "Local Shell");
    EXPECT_EQ(disk.sessions[2].name, "My shell");
    EXPECT_EQ(disk.sessions[2].folder, "Mine");
    // The tab takes over the id of the new session, so from here on its settings belong to a saved
    // session.
    EXPECT_EQ(fx.app.tabs[0].tab.profile.id, disk.sessions[2].id);
    EXPECT_EQ(fx.app.tabs[0].tab.profile.name, "My shell");
}

TEST(SessionOptionsModes, AFailedSaveKeepsTheWindowAndChangesNothing) {
    Settings settings = settings_with(named_session(1, Protocol::Telnet));
    OptionsFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    // Replaces the function that writes into the temporary folder. Every later save in this test
    // fails with a fixed sentence, which the window has to show unchanged.
    fx.app.env.save_settings = [](const Settings&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Could not save the settings: disk full"));
    };
    fx.open_saved(1, 0);
    fx.fill("text", "folder", "Moved");
    fx.button("OK");
    EXPECT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    EXPECT_EQ(fx.app.session_options.error, "Could not save the settings: disk full");
    // The settings in memory must go back to, or stay at, their old value when the write fails.
    // Otherwise the program would show a change that is gone after the next start.
    EXPECT_EQ(fx.app.settings.sessions[0].folder, "Sessions");
    EXPECT_NE(visible_status(fx.app), "Session settings saved");
    // Several sessions and the defaults keep theirs as well.
    fx.app.env.services.menus.edit_default_session(fx.app);
    fx.frame();
    fx.fill("text", "folder", "Moved");
    fx.button("OK");
    EXPECT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    EXPECT_EQ(fx.app.settings.default_session.folder, "Sessions");
}

// ---- bad input ----------------------------------------------------------------------

TEST(SessionOptionsBadInput, NumberFieldsKeepTheirRangeAndChecksStopOkAndConnect) {
    test::TempFolder files;
    Settings settings = settings_with(named_session(1, Protocol::Ssh2));
    OptionsFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    ASSERT_TRUE(save_settings_now(fx.app));
    const std::string before = test::read_text_file(fx.folder.path() / "settings.json");

    struct Typed {
        const char* text;
        std::uint16_t port;
    };
    // 0 is raised to 1, and 70000 is lowered to 65535; it does not wrap round to 4464, as it would
    // if cut to 16 bits. Letters are not taken, so abc leaves the 22 that was there.
    for (const Typed& t : {Typed{"0", 1}, Typed{"70000", 65535}, Typed{"abc", 22}}) {
        fx.open_saved(1, 0);
        fx.fill("number", "port", t.text);
        EXPECT_EQ(fx.app.session_options.profile.port, t.port) << t.text;
        fx.button("Cancel");
    }

    // Each case puts a bad value straight into the edited profile, because the fields would not
    // let some of them through. An empty error means that only the beginning of the sentence is
    // checked.
    struct Refused {
        const char* what;
        std::function<void(SessionProfile&)> edit;
        const char* button;
        std::string error;
    };
    // Some checks stop OK already, such as the port and the host, where a single blank counts as
    // empty. A missing key file and a missing serial device are tried with Connect, where they are
    // needed at once.
    const std::vector<Refused> cases = {
        {"port 0 from the file", [](SessionProfile& p) { p.port = 0; }, "OK", "Port must be between 1 and 65535."},
        {"empty host", [](SessionProfile& p) { p.hostname = " "; }, "OK", "Enter a hostname or IP address."},
        {"forward line", [](SessionProfile& p) { p.forwards = "L|nonsense"; }, "OK", ""},
        {"key file", [&](SessionProfile& p) { p.identity_file = (files.path() / "absent").string(); }, "Connect",
         "The selected SSH private-key file does not exist."},
        {"serial port gone",
         [](SessionProfile& p) {
             p.protocol = Protocol::Serial;
             p.device = "/dev/ttyKV-gone";
         },
         "Connect", "Cannot open /dev/ttyKV-gone: No such file or directory (os error 2)"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        fx.open_saved(1, 0);
        c.edit(fx.app.session_options.profile);
        fx.button(c.button);
        EXPECT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
        if (c.error.empty())
            EXPECT_TRUE(fx.app.session_options.error.starts_with("Forward")) << fx.app.session_options.error;
        else
            EXPECT_EQ(fx.app.session_options.error, c.error);
        // A refused Connect must leave no tab behind, and the unchanged file below shows that the
        // session was not saved on the way either.
        EXPECT_TRUE(fx.app.tabs.empty());
        EXPECT_EQ(test::read_text_file(fx.folder.path() / "settings.json"), before);
        // The error shows in the window, in its own line.
        EXPECT_TRUE(fx.window_shown("Session Options"));
        fx.button("Cancel");
    }
}

// ---- the window ----------------------------------------------------------------------

TEST(SessionOptionsWindow, PageListNoticesAndGreyedPages) {
    OptionsFixture fx(settings_with(named_session(1, Protocol::Ssh2)));
    ASSERT_TRUE(fx.harness);
    fx.open_saved(1, 0);
    // The eighth row: RDP / VNC, with its notice for an SSH2 session.
    fx.click_record("button", "", "RDP / VNC");
    EXPECT_EQ(fx.app.session_options.page, 7U);
    EXPECT_TRUE(fx.find("notice", "", "These settings apply to RDP and VNC sessions. This session uses SSH2."));
    // Pages that are not in this version cannot be chosen.
    for (std::size_t page = 0; page < kOptionsPageCount; ++page) {
        // Looks for the first page without a drawing function, tries it and stops. Its button has
        // to be drawn and greyed, and a click on its place must leave the window on page 7.
        if (kOptionsPages[page].draw) continue;
        auto greyed = fx.find("button", "", kOptionsPageLooks[page].label);
        ASSERT_TRUE(greyed);
        EXPECT_FALSE(greyed->enabled);
        fx.click_at(greyed->window, greyed->id);
        EXPECT_EQ(fx.app.session_options.page, 7U);
        break;
    }
    // The connection page of an SSH2 session: no notice; the Forwarding page
    // of a Telnet session has one, and its fields stay editable.
    fx.app.session_options.profile.protocol = Protocol::Telnet;
    fx.app.session_options.page = 2;
    EXPECT_TRUE(fx.find("notice", "", "These settings apply to SSH2 sessions. This session uses Telnet."));
    auto forwards = fx.find("area", "forwards");
    ASSERT_TRUE(forwards);
    // The notice is only advice. The fields stay usable, so a session can be prepared for another
    // protocol before it is switched.
    EXPECT_TRUE(forwards->enabled);
}

TEST(SessionOptionsWindow, SshPageRowsFollowTheSession) {
    OptionsFixture fx(settings_with(named_session(1, Protocol::Telnet)));
    ASSERT_TRUE(fx.harness);
    fx.open_saved(1, 1);
    EXPECT_TRUE(fx.find("notice", "", "These settings apply to SSH2 and SFTP sessions. This session uses Telnet."));
    auto generate = fx.find("button", "", "Generate SSH key pair\xE2\x80\xA6");
    ASSERT_TRUE(generate);
    // A Telnet session has no use for a key pair, so the button is greyed. It becomes usable when
    // the protocol is set to SFTP below.
    EXPECT_FALSE(generate->enabled);
    fx.app.session_options.profile.protocol = Protocol::Sftp;
    fx.app.session_options.profile.name = "  box  ";
    // The key-pair window opens for the session being edited, named after it.
    fx.click_record("button", "", "Generate SSH key pair\xE2\x80\xA6");
    fx.frame();
    ASSERT_TRUE(fx.app.key_gen);
    // The comment is made from the name with the blanks at both ends removed: two blanks, box and
    // two blanks give just box after the prefix.
    EXPECT_EQ(fx.app.key_gen->comment, "kelvaran-box");
    // Closed again so that the key-pair window does not stand over the rows clicked next.
    close_key_gen_window(fx.app);

    // Agent forwarding keeps the known-hosts rows; the OpenSSH client hides them.
    fx.click_record("check", "agent_forward");
    // The engine setting is still the built-in one here; agent forwarding alone makes the session
    // use OpenSSH. The rows follow the setting and not the engine that will run, so they stay
    // until OpenSSH is chosen.
    EXPECT_TRUE(fx.find("note", "", "This session uses the OpenSSH client because it needs agent forwarding."));
    EXPECT_TRUE(fx.find("file", "known_hosts_file"));
    fx.choose("ssh_engine", "OpenSSH client");
    EXPECT_TRUE(fx.find("note", "", "The OpenSSH client (ssh) runs in the terminal."));
    EXPECT_FALSE(fx.find("file", "known_hosts_file"));
    // Delegation keeps its value while Kerberos is off, but cannot change.
    fx.app.session_options.profile.gssapi_delegate = true;
    auto delegate = fx.find("check", "gssapi_delegate");
    ASSERT_TRUE(delegate);
    EXPECT_FALSE(delegate->enabled);
    // Clicks on the greyed box. The value must survive, so that switching Kerberos on again finds
    // the earlier choice.
    fx.click_at(delegate->window, delegate->id);
    EXPECT_TRUE(fx.app.session_options.profile.gssapi_delegate);
    // The FIPS line shows at once when ticked.
    EXPECT_FALSE(fx.find("note", "", fips_status_line(false)) || fx.find("note", "", fips_status_line(true)));
    fx.click_record("check", "fips_algorithms");
    EXPECT_TRUE(fx.find("note", "", fips_status_line(false)) || fx.find("note", "", fips_status_line(true)));
}

TEST(SessionOptionsWindow, BrowseAsksOnAWorkerAndAnAnswerFillsTheFieldLater) {
    SessionProfile shell = named_session(1, Protocol::LocalShell);
    shell.shell = "/bin/sh";
    OptionsFixture fx(settings_with(shell));
    ASSERT_TRUE(fx.harness);
    fx.open_saved(1, 3);
    *fx.dialog_answer = FileDialogAnswer{std::vector<std::string>{"/srv/work"}};
    fx.click_record("button", "working_directory");
    // The answer does not come in the frame of the click. Frames are drawn until it has reached
    // the profile, so a missing answer ends in a failed wait.
    ASSERT_TRUE(fx.frames_until([&] { return fx.app.session_options.profile.working_directory == "/srv/work"; }));
    ASSERT_EQ(fx.dialog_requests->size(), 1U);
    EXPECT_EQ(fx.dialog_requests->back().mode, FileDialogRequest::Mode::Folder);
    EXPECT_EQ(fx.dialog_requests->back().title, "Starting folder");
    // A cancelled dialog leaves the field as it was.
    *fx.dialog_answer = FileDialogAnswer{};
    fx.click_record("button", "shell");
    // A cancelled dialog changes no field that could be waited for. The list of pending dialogs
    // becoming empty shows that its answer has been dealt with.
    ASSERT_TRUE(fx.frames_until([&] { return fx.app.file_dialogs.pending.empty(); }));
    EXPECT_EQ(fx.dialog_requests->back().mode, FileDialogRequest::Mode::Open);
    EXPECT_EQ(fx.dialog_requests->back().title, "Shell program");
    EXPECT_EQ(fx.app.session_options.profile.shell, "/bin/sh");
    // An answer for a window that was closed and opened again is dropped.
    *fx.dialog_answer = FileDialogAnswer{std::vector<std::string>{"/bin/zsh"}};
    fx.click_record("button", "shell");
    // The window is closed and opened while the answer may still be on its way. Should it arrive
    // before Cancel, it is dropped together with the edited copy, so the expected shell is the
    // same in both cases.
    fx.button("Cancel");
    fx.open_saved(1, 3);
    ASSERT_TRUE(fx.frames_until([&] { return fx.app.file_dialogs.pending.empty(); }));
    // The field looks the same as when the dialog was asked for, but the window is another one. An
    // answer must not fill a window that did not ask.
    EXPECT_EQ(fx.app.session_options.profile.shell, "/bin/sh");
}

// ---- Connect opens the tab --------------------------------------------------------

bool screen_holds(const AppState& app, std::size_t index, std::string_view text) {
    // An index beyond the open tabs gives false, so the function can be polled while a tab may be
    // missing.
    return index < app.tabs.size() && screen_text_all(app.tabs[index].tab.screen).find(text) != std::string::npos;
}

void type_into(AppState& app, std::size_t index, std::string_view text) {
    // The bytes go straight to the tab's connection, past the keyboard and its shortcuts. The tab
    // has to exist; the index is not checked here.
    send_to_connection(app.tabs[index].tab, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(SessionOptionsConnect, LocalShellSshTelnetAndSerialOpenFromTheWindow) {
    // SSH: a throwaway sshd, the test user's password typed in the terminal,
    // the server's host key known beforehand.
    auto started = test::SshdServer::start();
    ASSERT_TRUE(started) << started.error();
    auto& server = **started;
    const fs::path known_hosts = server.home() / ".ssh" / "known_hosts";
    test::write_text_file(known_hosts, server.known_hosts_line("ed25519") + "\n");
    test::EnvGuard env;
    // The home folder is the server's own, so no known hosts, keys or configuration of the person
    // running the test are used. The guard is declared before the fixture and is still in force
    // while the tabs close.
    env.set("HOME", server.home().string());
    // Without an agent socket no key from a running agent can log in, and the server has to ask
    // for the password that the test waits for.
    env.set("SSH_AUTH_SOCK", std::nullopt);
    // Telnet: busybox telnetd with a shell; serial: a socat pty pair.
    test::TempFolder peers;
    const std::uint16_t telnet_port = test::free_loopback_port();
    // The server stays in the foreground so that the test holds the process itself. It listens on
    // the loopback address only and starts a shell directly, without a login.
    test::PeerProcess telnetd({"busybox", "telnetd", "-F", "-p", std::to_string(telnet_port), "-b", "127.0.0.1", "-l",
                               "/bin/sh"},
                              peers.path() / "telnetd.log");
    // The two links give the pseudo terminals names that are known beforehand. Their real names
    // are chosen by the system when socat starts.
    const std::string pty_a = (peers.path() / "ttyA").string(), pty_b = (peers.path() / "ttyB").string();
    test::PeerProcess socat({"socat", "-d", "-d", "pty,raw,echo=0,link=" + pty_a, "pty,raw,echo=0,link=" + pty_b},
                            peers.path() / "socat.log");

    OptionsFixture fx;
    ASSERT_TRUE(fx.harness);
    // Opens a new session, picks the protocol, lets the caller fill in the rest and connects. The
    // protocol comes first because the rows on the page depend on it. The result is the index of
    // the new tab, which equals the number of tabs before. The lambda returns a value, so it uses
    // EXPECT, as ASSERT works only in functions returning void.
    auto connect_new = [&](Protocol protocol, const std::function<void()>& fill) {
        fx.menu(0, "New Session\xE2\x80\xA6");
        fx.choose("protocol", std::string(enum_label(protocol)));
        fill();
        const std::size_t tabs = fx.app.tabs.size();
        fx.button("Connect");
        EXPECT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
        EXPECT_EQ(fx.app.tabs.size(), tabs + 1) << visible_status(fx.app);
        return tabs;
    };

    // A local shell, unnamed: nothing is added to the saved sessions.
    const std::size_t shell = connect_new(Protocol::LocalShell, [] {});
    ASSERT_TRUE(fx.frames_until([&] { return fx.app.tabs[shell].tab.state == TabState::Connected; }));
    // The terminal may echo the typed line, but that holds $((6*7)) and not 42. The text shell-42
    // can therefore come only from a shell that ran the command. The SSH and Telnet parts below
    // use the same means.
    type_into(fx.app, shell, "echo shell-$((6*7))\r");
    EXPECT_TRUE(fx.frames_until([&] { return screen_holds(fx.app, shell, "shell-42"); }));
    // A session without a name is connected but not added to the list. The SSH session below has a
    // name and is saved.
    EXPECT_TRUE(fx.on_disk().sessions.empty());

    // SSH2, named: saved, then connected; the password is typed in the terminal.
    const std::size_t ssh = connect_new(Protocol::Ssh2, [&] {
        fx.fill("text", "name", "sshd");
        fx.fill("text", "hostname", "127.0.0.1");
        fx.fill("number", "port", std::to_string(server.port()));
        fx.fill("text", "username", test::login_user());
        // The fields of the first page are filled before the switch, since a field can be filled
        // only while its page is drawn. Both pages edit the same profile.
        fx.app.session_options.page = 1;
        fx.fill("file", "known_hosts_file", known_hosts.string());
        fx.click_record("check", "ssh_ignore_config");
    });
    // The first letter is left out so that Password and password both match.
    ASSERT_TRUE(fx.frames_until([&] { return screen_holds(fx.app, ssh, "assword"); }))
        << screen_text_all(fx.app.tabs[ssh].tab.screen) << server.log_text();
    type_into(fx.app, ssh, std::string(test::kTestUserPassword) + "\r");
    // Sent right behind the password without waiting for a prompt. The line waits in the
    // connection until the remote shell reads it.
    type_into(fx.app, ssh, "echo ssh-$((6*7))\r");
    EXPECT_TRUE(fx.frames_until([&] { return screen_holds(fx.app, ssh, "ssh-42"); }))
        << screen_text_all(fx.app.tabs[ssh].tab.screen);
    ASSERT_EQ(fx.on_disk().sessions.size(), 1U);
    EXPECT_EQ(fx.on_disk().sessions[0].port, server.port());

    // Telnet to telnetd.
    ASSERT_TRUE(telnetd.started());
    // The process may be running before it listens, so the port is tried until it accepts a
    // connection. Connecting earlier could be refused.
    ASSERT_TRUE(fx.frames_until([&] { return test::loopback_port_accepts(telnet_port); })) << telnetd.output();
    const std::size_t telnet = connect_new(Protocol::Telnet, [&] {
        fx.fill("text", "hostname", "127.0.0.1");
        fx.fill("number", "port", std::to_string(telnet_port));
    });
    ASSERT_TRUE(fx.frames_until([&] { return fx.app.tabs[telnet].tab.state == TabState::Connected; }));
    type_into(fx.app, telnet, "echo telnet-$((6*7))\r");
    EXPECT_TRUE(fx.frames_until([&] { return screen_holds(fx.app, telnet, "telnet-42"); }))
        << screen_text_all(fx.app.tabs[telnet].tab.screen);

    // A serial port on one end of the pair; the other end answers.
    ASSERT_TRUE(fx.frames_until([&] {
        // The link alone is not enough: socat makes the two ends one after the other, and its
        // message about the transfer loop says that both are joined.
        return fs::exists(pty_a) && socat.output().find("starting data transfer loop") != std::string::npos;
    })) << socat.output();
    const std::size_t serial = connect_new(Protocol::Serial, [&] { fx.fill("text", "device", pty_a); });
    ASSERT_TRUE(fx.frames_until([&] { return fx.app.tabs[serial].tab.state == TabState::Connected; }))
        << fx.app.tabs[serial].tab.status_text;
    {
        // Written at the far end of the pair, so the text reaches the tab as if a device had sent
        // it. The stream is flushed and then closed at the end of the block.
        std::ofstream other(pty_b);
        other << "serial-hello" << std::flush;
    }
    EXPECT_TRUE(fx.frames_until([&] { return screen_holds(fx.app, serial, "serial-hello"); }));
}

// ---- keyboard, logging, button bar and transfer pages ------------------------------

TEST(SessionOptionsLogic, ButtonBarChoicesListTheBarsAndADeletedOneLast) {
    using Choices = std::vector<std::pair<std::string, std::string>>;
    // Each pair holds the value that is saved and the label that is shown. The bars are saved by
    // id, so renaming one does not break the sessions that use it.
    const Choices bars = {{"bar-a", "Admin"}, {"bar-b", "BBS"}};
    const Choices fixed = {{"", "Use the global selection"}, {"none", "No button bar"}};
    struct Case {
        Choices bars;
        const char* current;
        Choices expected;
    };
    // The two fixed entries come first, then the bars in their own order. An id that matches none
    // of them is added at the end, so the list has an entry for the present value and the
    // session's setting is not lost merely by looking at it. The empty value and none are known
    // and add nothing.
    const Case cases[] = {
        {bars, "", {fixed[0], fixed[1], bars[0], bars[1]}},
        {bars, "none", {fixed[0], fixed[1], bars[0], bars[1]}},
        {bars, "bar-b", {fixed[0], fixed[1], bars[0], bars[1]}},
        {bars, "bar-gone", {fixed[0], fixed[1], bars[0], bars[1], {"bar-gone", "(deleted bar: global selection)"}}},
        {{}, "", fixed},
        {{}, "bar-gone", {fixed[0], fixed[1], {"bar-gone", "(deleted bar: global selection)"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(button_bar_choices(c.bars, c.current), c.expected) << c.current;
}

// The date of now in local time, as the log names write it.
std::string local_date(const char* format) {
    // The format is the one of strftime, where %m is the month and %M the minute. The log
    // templates of the program use %M for the month, so the two kinds of text must not be
    // exchanged. The 32 characters are enough for the formats used here; the longest result has
    // ten.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

TEST(SessionOptionsWindow, InputLoggingButtonsAndTransferRowsFollowTheProfile) {
    test::TempFolder logs;
    // The colon in the host name cannot stay in a file name the way it is; the log name checked
    // below has db_01.
    SessionProfile session = named_session(1, Protocol::Ssh2, "db:01");
    OptionsFixture fx(settings_with(session));
    ASSERT_TRUE(fx.harness);
    // Taken before the window is opened. Opening fills this same object, so the reference stays
    // good through the whole test and through every change of page.
    SessionProfile& edited = fx.app.session_options.profile;

    // Input: the note under the function keys follows the box at once.
    fx.open_saved(1, 11);
    // The literal is split after the dash on purpose. A hexadecimal escape takes every hex digit
    // that follows, so an F straight after \x93 would become part of the number.
    const std::string own_keys =
        "Kelvaran uses F1\xE2\x80\x93" "F9, F11 and F12 (see Help, Keyboard Shortcuts); F10 goes to the remote program, "
        "and Alt+F1 \xE2\x80\xA6 Alt+F12 send the plain key.";
    const std::string remote_keys = "F1\xE2\x80\x93" "F10 and F12 are sent to the remote program; F11 is still full screen.";
    EXPECT_TRUE(fx.find("note", "", own_keys));
    fx.click_record("check", "fn_keys_remote");
    EXPECT_TRUE(fx.find("note", "", remote_keys));
    EXPECT_FALSE(fx.find("note", "", own_keys));
    // Typed numbers beyond a range stop at its bound.
    fx.fill("number", "line_delay_ms", "20000");
    fx.fill("number", "paste_wait_ms", "700000");
    EXPECT_EQ(edited.line_delay_ms, 10000U);
    EXPECT_EQ(edited.paste_wait_ms, 600000U);

    // Logging: a raw log greys the time stamps but keeps their tick.
    fx.app.session_options.page = 15;
    fx.click_record("check", "log_timestamp");
    fx.click_record("check", "log_raw");
    auto stamp = fx.find("check", "log_timestamp");
    ASSERT_TRUE(stamp);
    EXPECT_FALSE(stamp->enabled);
    // A click on the greyed box has to do nothing. The tick is kept for the time when the raw log
    // is switched off again.
    fx.click_at(stamp->window, stamp->id);
    EXPECT_TRUE(edited.log_timestamp);
    fx.click_record("check", "log_raw");
    stamp = fx.find("check", "log_timestamp");
    ASSERT_TRUE(stamp && stamp->enabled);
    EXPECT_TRUE(edited.log_timestamp);
    // A name with placeholders shows the file it names now; a plain one does not.
    fx.fill("save-file", "log_path", (logs.path() / "%H" / "%Y-%M.log").string());
    // The expected name is worked out after the path is entered: %H gives the cleaned host name as
    // a folder, and the year and month give the file. The second attempt below asks for the date
    // again.
    const std::string before = local_date("%Y-%m"), now_note = "Now this is " + (logs.path() / "db_01").string() + "/";
    auto preview = fx.find("note", "", now_note + before + ".log");
    if (!preview) preview = fx.find("note", "", now_note + local_date("%Y-%m") + ".log");  // a month turned meanwhile
    EXPECT_TRUE(preview);
    fx.fill("save-file", "log_path", "/var/log/plain.log");
    // No label at all may begin this way. A path without placeholders is its own name, and
    // repeating it would tell nothing.
    for (const FormRecord& r : fx.drawn()) EXPECT_FALSE(r.label.starts_with("Now this is")) << r.label;
    // Browse… proposes session.log; a cancelled dialog keeps the field.
    *fx.dialog_answer = FileDialogAnswer{};
    fx.click_record("button", "log_path");
    // Both conditions are needed. Before the request has gone out the pending list can be empty
    // too, and the checks below read the last request.
    ASSERT_TRUE(fx.frames_until([&] { return !fx.dialog_requests->empty() && fx.app.file_dialogs.pending.empty(); }));
    EXPECT_EQ(fx.dialog_requests->back().mode, FileDialogRequest::Mode::Save);
    EXPECT_EQ(fx.dialog_requests->back().file_name, "session.log");
    EXPECT_EQ(edited.log_path, "/var/log/plain.log");

    // Buttons: the value's label, a bar deleted since shown as such.
    fx.app.session_options.page = 16;
    struct Shown {
        const char* value;
        const char* label;
    };
    for (const Shown& c : {Shown{"", "Use the global selection"}, Shown{"none", "No button bar"},
                           Shown{"bar-ops", "ops"}, Shown{"bar-gone", "(deleted bar: global selection)"}}) {
        // The values are set directly, since a deleted bar cannot be picked from the list. The
        // label has to follow at the next drawing.
        edited.button_bar = c.value;
        EXPECT_TRUE(fx.find("choice", "button_bar", c.label)) << c.value;
    }
    // Row 1 is the entry for no bar. Once it is chosen, the entry for the deleted bar is no longer
    // the value shown.
    fx.choose_row("button_bar", 1, "(deleted bar: global selection)");
    EXPECT_EQ(edited.button_bar, "none");
    EXPECT_TRUE(fx.find("choice", "button_bar", "No button bar"));

    // File Transfer: a packet size from a hand-edited file shows nothing
    // until a size is picked; the folders ask for a folder.
    fx.app.session_options.page = 17;
    // 512 is not among the sizes offered. The box shows an empty label instead of a wrong size,
    // and the profile keeps the number until something is picked.
    edited.modem_packet = 512;
    EXPECT_TRUE(fx.find("choice", "modem_packet", ""));
    fx.choose("modem_packet", "1024 bytes", "");
    EXPECT_EQ(edited.modem_packet, 1024U);
    *fx.dialog_answer = FileDialogAnswer{std::vector<std::string>{"/srv/incoming"}};
    fx.click_record("button", "download_dir");
    ASSERT_TRUE(fx.frames_until([&] { return edited.download_dir == "/srv/incoming"; }));
    EXPECT_EQ(fx.dialog_requests->back().mode, FileDialogRequest::Mode::Folder);
    // Any page past the last draws File Transfer.
    fx.app.session_options.page = 20;
    EXPECT_TRUE(fx.find("heading", "", "File Transfer"));

    // The edits of the four pages visited are all in one profile, so a single OK saves them
    // together, even from a page number beyond the list.
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
    const SessionProfile saved = fx.saved_on_disk(1);
    EXPECT_EQ(saved.line_delay_ms, 10000U);
    EXPECT_EQ(saved.paste_wait_ms, 600000U);
    EXPECT_TRUE(saved.fn_keys_remote);
    EXPECT_TRUE(saved.log_timestamp);
    EXPECT_FALSE(saved.log_raw);
    EXPECT_EQ(saved.button_bar, "none");
    EXPECT_EQ(saved.modem_packet, 1024U);
    EXPECT_EQ(saved.download_dir, "/srv/incoming");
}

// While it lives, the process acts as the unprivileged user when the test
// runs as root, so that a folder's mode stops it as it stops any user.
class ActingAsNobody {
public:
    // The group is changed first: once the user is no longer root, the process may not change its
    // group. Root ignores the mode of a folder, so without this switch the locked folder would not
    // stop a write. When the test does not run as root nothing is changed.
    ActingAsNobody() {
        if (::geteuid() != 0) return;
        acting_ = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
    }
    ~ActingAsNobody() {
        if (!acting_) return;
        // The reverse order: the user becomes root again first, which gives back the right to
        // restore the group. This works because only the effective ids were changed.
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
    }
    // A copy would restore the ids a second time, and the first of the two to end would do it too
    // early.
    ActingAsNobody(const ActingAsNobody&) = delete;
    ActingAsNobody& operator=(const ActingAsNobody&) = delete;

private:
    // True only after both ids were changed. Otherwise the destructor has nothing to undo.
    bool acting_ = false;
};

TEST(SessionOptionsBadInput, AutomaticLoggingWhereNoLogCanBeWrittenStopsOkAndConnect) {
    test::TempFolder files;
    // The folder is opened to others so that the unprivileged user can pass through it. The
    // refusal then comes from the place each case is about, not from the folder above.
    fs::permissions(files.path(), fs::perms(0755));
    test::write_text_file(files.path() / "plain.txt", "a file, not a folder");
    fs::create_directories(files.path() / "locked");
    // Reading and entering are allowed, creating is not. The folder for the host name cannot be
    // made inside it.
    fs::permissions(files.path() / "locked", fs::perms(0555));
    SessionProfile session = named_session(1, Protocol::Telnet, "db:01");
    OptionsFixture fx(settings_with(session));
    ASSERT_TRUE(fx.harness);
    ASSERT_TRUE(save_settings_now(fx.app));
    const std::string before = test::read_text_file(fx.folder.path() / "settings.json");
    const std::string year = local_date("%Y");

    struct Case {
        const char* what;
        std::string path;  // typed on the Logging page
        // The message names the path after the placeholders are filled in, for example db_01 in
        // place of %H, so the user sees which file could not be opened.
        std::string error;
    };
    const std::string cannot = "Cannot open session log ";
    // Each case leads to another system error: no right to write, a plain file in the middle of
    // the path, and a folder where the file should be. The first one is found without touching the
    // disk, since there is no path at all.
    const std::vector<Case> cases = {
        {"no file", "", "Choose a log file or disable automatic logging."},
        {"a folder without write permission", (files.path() / "locked" / "%H" / "%Y.log").string(),
         cannot + (files.path() / "locked" / "db_01" / year).string() + ".log: " + os_error_text(EACCES)},
        {"a file where a folder is needed", (files.path() / "plain.txt" / "%H.log").string(),
         cannot + (files.path() / "plain.txt" / "db_01.log").string() + ": " + os_error_text(ENOTDIR)},
        {"a folder as the file", files.path().string(), cannot + files.path().string() + ": " + os_error_text(EISDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // OK and Connect must refuse with the same sentence. The window is opened again for each,
        // so the second does not profit from anything the first left in the profile.
        for (const char* button : {"OK", "Connect"}) {
            fx.open_saved(1, 15);
            fx.click_record("check", "log_on_connect");
            if (!c.path.empty()) fx.fill("save-file", "log_path", c.path);
            {
                // The other identity lasts only for the press of the button. The checks afterwards
                // read files of the test's own user and need the first one back.
                ActingAsNobody nobody;
                fx.button(button);
            }
            EXPECT_EQ(fx.app.open_dialog, DialogKind::SessionOptions) << button;
            EXPECT_EQ(fx.app.session_options.error, c.error) << button;
            EXPECT_TRUE(fx.app.tabs.empty());
            EXPECT_EQ(test::read_text_file(fx.folder.path() / "settings.json"), before);
            // Nothing was made on the way.
            EXPECT_FALSE(fs::exists(files.path() / "locked" / "db_01"));
            fx.button("Cancel");
        }
    }
    // Several sessions given automatic logging are checked the same way.
    fx.app.settings.sessions.push_back(named_session(2, Protocol::Telnet, "db:01"));
    fx.app.env.services.menus.edit_several_sessions(fx.app, {1, 2});
    fx.app.session_options.page = 15;
    fx.frame();
    fx.frame();
    fx.click_record("check", "log_on_connect");
    fx.fill("save-file", "log_path", cases[1].path);
    {
        ActingAsNobody nobody;
        fx.button("OK");
    }
    EXPECT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    EXPECT_EQ(fx.app.session_options.error, cases[1].error);
    EXPECT_EQ(test::read_text_file(fx.folder.path() / "settings.json"), before);
    fx.button("Cancel");
    // Without automatic logging the path is kept as typed, for the Start
    // Logging command to report on.
    fx.open_saved(1, 15);
    // The same path as in the refused case. With automatic logging off it is not tried, and it is
    // saved with its placeholders.
    fx.fill("save-file", "log_path", cases[1].path);
    fx.button("OK");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
    EXPECT_EQ(fx.saved_on_disk(1).log_path, cases[1].path);
}

TEST(SessionOptionsConnect, ALogPathWithPlaceholdersNamesTheLogOfALocalShell) {
    test::TempFolder logs;
    OptionsFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.menu(0, "New Session\xE2\x80\xA6");
    fx.choose("protocol", "Local Shell");
    fx.fill("text", "name", "lab");
    fx.app.session_options.page = 15;
    fx.click_record("check", "log_on_connect");
    // %S gives the session's name and %U the user name. A local shell has none here, so nothing
    // stands between the underscore and the ending, as in 2024-05-01_.log.
    const std::string log_path = (logs.path() / "%S" / "%Y-%M-%D_%U.log").string();
    fx.fill("save-file", "log_path", log_path);
    // The folder named after the session does not exist yet: it is made.
    const std::string day = local_date("%Y-%m-%d");
    const fs::path expected = logs.path() / "lab" / (day + "_.log");
    // The date is asked for a second time in the other branch, so a test that runs across midnight
    // still finds the name shown.
    EXPECT_TRUE(fx.find("note", "", "Now this is " + expected.string()) ||
                fx.find("note", "", "Now this is " + (logs.path() / "lab" / (local_date("%Y-%m-%d") + "_.log")).string()));
    fx.button("Connect");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.session_options.error;
    ASSERT_EQ(fx.app.tabs.size(), 1U) << visible_status(fx.app);
    ASSERT_TRUE(fx.frames_until([&] { return fx.app.tabs[0].tab.state == TabState::Connected; }));
    type_into(fx.app, 0, "echo logged-$((6*7))\r");
    ASSERT_TRUE(fx.frames_until([&] { return screen_holds(fx.app, 0, "logged-42"); }));
    // The day may have turned between the name shown and the connection.
    fs::path written = expected;
    // Looks for the name of the day on which the test began, then for today's. Whichever exists is
    // the file that the connection opened.
    if (!fs::exists(written)) written = logs.path() / "lab" / (local_date("%Y-%m-%d") + "_.log");
    ASSERT_TRUE(fs::exists(written)) << written;
    // The text can be on the screen before it is in the file, so the file is read again until it
    // is there.
    EXPECT_TRUE(fx.frames_until([&] { return test::read_text_file(written).find("logged-42") != std::string::npos; }));
    // A log can hold whatever appeared in the terminal. It is made for its owner alone, with
    // reading and writing and no rights for the group or others.
    EXPECT_EQ(fs::status(written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The saved session keeps the template, not the name it gave.
    ASSERT_EQ(fx.on_disk().sessions.size(), 1U);
    // If the filled-in name were saved, every later connection would go on writing to the file of
    // this day.
    EXPECT_EQ(fx.on_disk().sessions[0].log_path, log_path);
}

}  // namespace
}  // namespace kv
