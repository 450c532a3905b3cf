// The New Session wizard on the headless harness, through the program's own
// wiring: opened from New Session, New BBS Session and a folder's "New
// Session in This Folder…", each protocol's detail rows read back as data
// and filled through the harness, the saved session checked in
// settings.json, the BBS settings, the checks of each step and a name that
// is already taken in its folder.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_state.hpp"
#include "app/menu_bar.hpp"
#include "app/connect.hpp"
#include "app/menu_commands.hpp"
#include "app/status.hpp"
#include "gui/headless.hpp"
#include "store/settings_store.hpp"
#include "support/form_driver.hpp"
#include "support/memory_clipboard.hpp"
#include "support/null_frame_window.hpp"
#include "support/sshd_fixture.hpp"
#include "ui/frame.hpp"
#include "ui/session_options/form_widgets.hpp"
#include "ui/wiring.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// The main window on the harness with settings.json in a folder of the
// test's own and the serial ports the test lists.
struct WizardFixture : test::FormDriver {
    // Members are built in declaration order, and app's initializer calls environment(), which
    // reads folder and ports. Both must therefore stay declared above app.
    test::TempFolder folder;
    // Shared with the list_serial_ports callback, so a test can change the list after the app is
    // built and the next query sees it. It starts empty, meaning no ports are found.
    std::shared_ptr<std::vector<std::string>> ports = std::make_shared<std::vector<std::string>>();
    UiState ui;
    test::NullFrameWindow window;
    AppState app;

    // Builds the app, wires the window services and only then draws a first frame. A harness that
    // can't be created is reported with EXPECT, because ASSERT can't return from a constructor;
    // each test therefore starts with ASSERT_TRUE(fx.harness).
    explicit WizardFixture(Settings settings = plain_settings())
        : app(new_app_state(std::move(settings), environment())) {
        wire_window_services(app, ui);
        // The callback holds this, so the fixture must stay at one address and outlive the
        // harness. The height of 760 is what the placement test takes its centre of 380 from.
        auto made = HeadlessUi::create([this] { update_frame(app, ui, window); }, 1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
        frame();
    }
    // The harness belongs to the base class, so by default it would be destroyed after app, ui and
    // window, which its frame callback uses. Resetting it here ends it while they still exist, and
    // the tabs go first, while the harness is still there.
    ~WizardFixture() {
        keep_form_records(nullptr);
        app.tabs.clear();
        harness.reset();
    }
    // Clearing the sessions lets tests count saved ones from zero, and the fixed shell gives a
    // Local Shell session a valid value without typing.
    static Settings plain_settings() {
        Settings s = default_settings();
        s.sessions.clear();
        s.default_session.shell = "/bin/sh";
        return s;
    }
    AppEnvironment environment() {
        AppEnvironment env;
        // Saves into the test's own folder. The path is copied into the callback, so it doesn't
        // depend on the fixture's address.
        env.save_settings = [dir = folder.path()](const Settings& s) { return save_settings_in(dir, s); };
        env.clipboard = std::make_shared<test::MemoryClipboard>();
        env.list_serial_ports = [ports = ports] { return *ports; };
        return env;
    }
    // Reads the file afresh on each call, so checks on it prove what was written and not just what
    // app.settings holds in memory.
    Settings on_disk() { return read_settings_file(folder.path()).settings; }
    // The raw text of settings.json, for showing that nothing was written between two moments. A
    // missing file gives an empty string, so the comparison also works before the first save.
    std::string file_text() {
        std::ifstream in(folder.path() / "settings.json");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void menu(std::size_t index, std::string_view label) { run_menu(app, index, label); }
    // Follows the bbs flag of the wizard's current state, so the button helpers find their widgets
    // in either variant of the window.
    std::string title() const { return app.new_session_wizard.bbs ? "New BBS Session" : "New Session"; }
    // Draws a frame first so that the click meets the widgets of the current step and not those of
    // the step before. A failed ASSERT leaves only this helper; callers check the step or the open
    // dialog afterwards to stop the test.
    void button(const std::string& label) {
        frame();
        auto clicked = harness->click(title() + "/" + label);
        ASSERT_TRUE(clicked) << label << ": " << clicked.error();
    }
    // Looks at what is already drawn and runs no frame itself, so call it after something that has
    // drawn the current step.
    bool has_button(const std::string& label) { return harness->locate(title() + "/" + label).has_value(); }
    // The step's fields as "widget key" (radio buttons with their label).
    std::vector<std::string> fields() {
        std::vector<std::string> out;
        for (const FormRecord& r : drawn()) {
            // Headings, labels and error lines are recorded with an empty key; skipping them
            // leaves just the fields a user can fill.
            if (r.key.empty()) continue;
            // Radio buttons of one choice share a key, so the label tells them apart: "radio
            // rdp_fit Fixed" next to "radio rdp_fit Fit to the tab".
            out.push_back(r.widget + " " + r.key + (r.widget == "radio" ? " " + r.label : ""));
        }
        return out;
    }
};

// ---- each protocol: the detail rows and the saved session ----------------------

struct ProtocolCase {
    Protocol protocol;
    std::vector<std::string> fields;  // of the details step
    // Runs with the details step on screen, after its rows were compared and before Next is
    // clicked.
    std::function<void(WizardFixture&)> fill;
    // Gets the session as read back from settings.json, so it covers saving and loading as well as
    // the form.
    std::function<void(const SessionProfile&)> check;
};

// Most cases leave the port alone and expect the one that came with the protocol, such as 22 for
// SFTP or 5900 for VNC. The SSH2 case types 2200 over it, to show that a typed port is kept.
std::vector<ProtocolCase> protocol_cases() {
    const std::vector<std::string> host_port = {"text hostname", "number port"};
    const std::vector<std::string> host_port_user = {"text hostname", "number port", "text username"};
    // Makes a fill step for the plain host protocols. A null user means the protocol has no
    // username row to type into. The returned lambda keeps the bare pointers, so pass string
    // literals.
    auto address = [](const char* host, const char* user) {
        return [host, user](WizardFixture& fx) {
            fx.fill("text", "hostname", host);
            if (user) fx.fill("text", "username", user);
        };
    };
    // Makes the matching check. Here user must not be null: protocols without a username row pass
    // "" and expect the field to be saved empty.
    auto at = [](const char* host, std::uint16_t port, const char* user) {
        return [host, port, user](const SessionProfile& p) {
            EXPECT_EQ(p.hostname, host);
            EXPECT_EQ(p.port, port);
            EXPECT_EQ(p.username, user);
        };
    };
    return {
        {Protocol::Ssh2, host_port_user,
         [](WizardFixture& fx) {
             fx.fill("text", "hostname", "ssh.example");
             fx.fill("number", "port", "2200");
             fx.fill("text", "username", "anna");
         },
         at("ssh.example", 2200, "anna")},
        {Protocol::Sftp, host_port_user, address("files.example", "bob"), at("files.example", 22, "bob")},
        {Protocol::Telnet, host_port, address("telnet.example", nullptr), at("telnet.example", 23, "")},
        {Protocol::Rlogin, host_port_user, address("rlogin.example", "cy"), at("rlogin.example", 513, "cy")},
        {Protocol::Raw, host_port, address("raw.example", nullptr), at("raw.example", 23, "")},
        {Protocol::Vnc, host_port, address("vnc.example", nullptr), at("vnc.example", 5900, "")},
        {Protocol::Ftp, host_port_user, address("ftp.example", "dee"), at("ftp.example", 21, "dee")},
        {Protocol::Rdp,
         {"text hostname", "number port", "text username", "text rdp_domain", "radio rdp_fit Fit to the tab",
          "radio rdp_fit Fixed"},
         [](WizardFixture& fx) {
             fx.fill("text", "hostname", "rdp.example");
             fx.fill("text", "username", "eve");
             fx.fill("text", "rdp_domain", "CORP");
             // Has to come before the width and height are filled, since those fields are drawn
             // only once Fixed is chosen; that is also why the expected rows above don't list
             // them.
             fx.click_record("radio", "rdp_fit", "Fixed");
             // The size fields follow the choice of a fixed size.
             EXPECT_TRUE(fx.find("number", "rdp_height"));
             fx.fill("number", "rdp_width", "1024");
             fx.fill("number", "rdp_height", "100");  // kept within its range
         },
         [](const SessionProfile& p) {
             EXPECT_EQ(p.hostname, "rdp.example");
             EXPECT_EQ(p.port, 3389);
             EXPECT_EQ(p.username, "eve");
             EXPECT_EQ(p.rdp_domain, "CORP");
             EXPECT_FALSE(p.rdp_fit);
             EXPECT_EQ(p.rdp_width, 1024);
             // 100 was typed and 200 is saved: a height below the range is raised to its lower
             // bound.
             EXPECT_EQ(p.rdp_height, 200);
         }},
        {Protocol::LocalShell, {"text shell"}, [](WizardFixture& fx) { fx.fill("text", "shell", "/bin/bash"); },
         [](const SessionProfile& p) {
             EXPECT_EQ(p.shell, "/bin/bash");
             EXPECT_EQ(p.port, 0);
         }},
        {Protocol::Serial, {"text device", "choice device", "number baud"},
         [](WizardFixture& fx) {
             fx.click_record("choice", "device");
             ImGuiWindow* list = fx.open_list();
             ASSERT_NE(list, nullptr);
             // What PushID(row) then GetID("##choice") give inside the list.
             const int row = 1;
             // ImGui hashes each ID with the enclosing one as seed: the bytes of the row number
             // seeded with the list's ID, then "##choice" seeded with that result. The row must be
             // an int, as PushID(int) hashes exactly those bytes. Row 1 is the second port,
             // /dev/ttyUSB1.
             fx.click_at(list->ID, ImHashStr("##choice", 0, ImHashData(&row, sizeof row, list->ID)));
             fx.fill("number", "baud", "115200");
         },
         [](const SessionProfile& p) {
             EXPECT_EQ(p.device, "/dev/ttyUSB1");
             EXPECT_EQ(p.baud, 115200U);
         }},
    };
}

TEST(NewSessionWizard, EachProtocolShowsItsRowsAndSavesWhatWasTyped) {
    // One fixture serves all the protocols, so the sessions pile up in the same file. Names carry
    // the protocol's label, which keeps them unique within the folder.
    WizardFixture fx;
    ASSERT_TRUE(fx.harness);
    *fx.ports = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    std::size_t saved = 0;
    for (const ProtocolCase& c : protocol_cases()) {
        const std::string label(protocol_display_name(c.protocol));
        SCOPED_TRACE(label);
        fx.menu(0, "New Session\xE2\x80\xA6");
        ASSERT_EQ(fx.app.open_dialog, DialogKind::NewSession);
        ASSERT_TRUE(fx.window_shown("New Session"));
        fx.choose("protocol", label);
        ASSERT_EQ(fx.app.new_session_wizard.profile.protocol, c.protocol);
        fx.button("Next >");
        ASSERT_EQ(fx.app.new_session_wizard.step, 1U);
        // Compares the order as well as the set, so moving a row on the details step also means
        // changing the case table.
        EXPECT_EQ(fx.fields(), c.fields);
        c.fill(fx);
        fx.button("Next >");
        ASSERT_EQ(fx.app.new_session_wizard.step, 2U) << fx.app.new_session_wizard.error;
        EXPECT_EQ(fx.fields(), (std::vector<std::string>{"text name", "text folder", "area description",
                                                          "check connect_when_finished"}));
        fx.fill("text", "name", label + " box");
        fx.fill("area", "description", "made by the wizard");
        fx.button("Finish");
        ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.new_session_wizard.error;
        EXPECT_EQ(visible_status(fx.app), "Session \"" + label + " box\" saved");
        const Settings disk = fx.on_disk();
        // The counter goes up inside the check: the first round expects 1 session on disk, the
        // second 2. A new session is appended, so back() is the one just made.
        ASSERT_EQ(disk.sessions.size(), ++saved);
        const SessionProfile& p = disk.sessions.back();
        EXPECT_EQ(p.name, label + " box");
        EXPECT_EQ(p.protocol, c.protocol);
        // The first round takes this folder from the default session. Later rounds start with the
        // previous session selected, which is in the same folder, so the value holds throughout.
        EXPECT_EQ(p.folder, "Sessions");
        EXPECT_EQ(p.description, "made by the wizard");
        EXPECT_FALSE(p.uid.empty());
        EXPECT_FALSE(p.vga_font);  // no BBS settings
        c.check(p);
        // After Finish the new session is the whole selection, and no tab has opened because
        // connect_when_finished was left off.
        EXPECT_EQ(fx.app.selected_sessions, std::vector<std::uint64_t>{p.id});
        EXPECT_TRUE(fx.app.tabs.empty());
    }
}

// ---- opening, moving between the steps, the checks ----------------------------

TEST(NewSessionWizard, OpensFromTheDefaultSessionInTheSelectedFolderAndChecksEachStep) {
    Settings settings = WizardFixture::plain_settings();
    settings.default_session.protocol = Protocol::Telnet;
    settings.default_session.port = 2323;
    settings.default_session.hostname = "default.example";
    settings.default_session.terminal_type = "vt220";
    SessionProfile lab = default_session_profile();
    // The id 4 and the next_id of 9 below are deliberately apart: the new session must take its id
    // from next_id, not from the highest id in use.
    lab.id = 4;
    lab.name = "Router";
    lab.folder = "Lab";
    lab.hostname = "router.example";
    settings.sessions.push_back(lab);
    settings.next_id = 9;
    WizardFixture fx(settings);
    ASSERT_TRUE(fx.harness);

    // Nothing selected: the default session's folder.
    fx.menu(0, "New Session\xE2\x80\xA6");
    EXPECT_EQ(fx.app.new_session_wizard.profile.folder, "Sessions");
    // A selected session gives its folder, and nothing else.
    fx.app.selected_sessions = {4};
    fx.menu(0, "New Session\xE2\x80\xA6");
    // A reference into the app's state, so it shows each later change without being fetched again.
    // Opening from the menu a second time has started the wizard over with the new selection.
    const NewSessionWizard& w = fx.app.new_session_wizard;
    EXPECT_EQ(w.profile.folder, "Lab");
    EXPECT_EQ(w.profile.name, "New session");
    EXPECT_EQ(w.profile.protocol, Protocol::Telnet);
    // The default session's own port survives opening; Telnet's usual 23 would come in only if the
    // protocol were picked in the wizard.
    EXPECT_EQ(w.profile.port, 2323);
    // The host is not taken over from either side: neither default.example nor the selected
    // session's router.example appears.
    EXPECT_EQ(w.profile.hostname, "");
    EXPECT_EQ(w.profile.terminal_type, "vt220");
    EXPECT_FALSE(w.connect_when_finished);
    EXPECT_TRUE(fx.find("heading", "", "Choose a connection"));
    EXPECT_TRUE(fx.find("label", "", "Step 1 of 3"));
    EXPECT_FALSE(fx.has_button("< Back"));

    // Step 1 refuses an empty host; Back clears the sentence.
    fx.button("Next >");
    // The label counts from 1 and the step field from 0, so "Step 2 of 3" is step 1.
    EXPECT_TRUE(fx.find("label", "", "Step 2 of 3"));
    fx.button("Next >");
    EXPECT_EQ(w.step, 1U);
    EXPECT_EQ(w.error, "Enter a hostname or IP address.");
    EXPECT_TRUE(fx.find("error", "", "Enter a hostname or IP address."));
    fx.button("< Back");
    EXPECT_EQ(w.step, 0U);
    EXPECT_EQ(w.error, "");
    // A protocol picked in the wizard always brings its port, even over one typed.
    fx.button("Next >");
    fx.fill("number", "port", "2222");
    fx.fill("text", "hostname", "-bad");
    fx.button("Next >");
    EXPECT_EQ(w.error, "The hostname must not start with '-' or contain spaces.");
    fx.fill("text", "hostname", "  ");
    // Back runs no checks: it leaves the step although the hostname is just spaces, which Next
    // would refuse.
    fx.button("< Back");
    fx.choose("protocol", "RLogin");
    // The port went from 2323 to the typed 2222, and picking RLogin replaces that with 513.
    EXPECT_EQ(w.profile.port, 513);
    fx.button("Next >");
    fx.fill("text", "hostname", "router.example");
    fx.fill("text", "username", "-root");
    fx.button("Next >");
    EXPECT_EQ(w.error, "The username must not start with '-' or contain '@'.");
    fx.fill("text", "username", "root");
    fx.button("Next >");
    ASSERT_EQ(w.step, 2U) << w.error;
    EXPECT_TRUE(fx.find("label", "", "Step 3 of 3"));

    // Finish: a name of spaces, then a name already used in the folder.
    const std::string before = fx.file_text();
    struct Refused {
        const char* name;
        const char* folder;
        std::string error;
    };
    const Refused refused[] = {
        {"   ", "Lab", "Enter a session name."},
        {" Router ", " Lab", "There is already a session named \"Router\" in the folder \"Lab\". Choose another name."},
    };
    for (const Refused& r : refused) {
        fx.fill("text", "name", r.name);
        fx.fill("text", "folder", r.folder);
        fx.button("Finish");
        EXPECT_EQ(fx.app.open_dialog, DialogKind::NewSession);
        EXPECT_EQ(w.error, r.error);
        EXPECT_EQ(w.profile.name, r.name);  // left as typed
        // Only the Router session from the setup is there, so a refused Finish adds nothing in
        // memory, and the file comparison after the loop shows the same for the disk.
        EXPECT_EQ(fx.app.settings.sessions.size(), 1U);
    }
    EXPECT_EQ(fx.file_text(), before);
    fx.button("< Back");
    EXPECT_EQ(w.error, "");
    fx.button("Next >");
    // The same name in another folder is a different session; spaces around it go.
    fx.fill("text", "folder", "Lab/Spare");
    // The name field still holds " Router " from the last refusal, through Back and Next. It is
    // saved as "Router", so the trimming is done on Finish.
    fx.button("Finish");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << w.error;
    const Settings disk = fx.on_disk();
    ASSERT_EQ(disk.sessions.size(), 2U);
    EXPECT_EQ(disk.sessions[1].id, 9U);
    EXPECT_EQ(disk.sessions[1].name, "Router");
    EXPECT_EQ(disk.sessions[1].folder, "Lab/Spare");
    EXPECT_EQ(disk.sessions[1].protocol, Protocol::Rlogin);
    EXPECT_EQ(disk.sessions[1].port, 513);
    EXPECT_EQ(disk.sessions[1].terminal_type, "vt220");
    EXPECT_EQ(disk.next_id, 10U);
    EXPECT_EQ(fx.app.selected_sessions, std::vector<std::uint64_t>{9});

    // Cancel and the title bar's close button save nothing.
    fx.menu(0, "New Session\xE2\x80\xA6");
    fx.button("Cancel");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_EQ(fx.on_disk().sessions.size(), 2U);
}

// The window opens centred; when its height changes (another step, an
// error line) its top stays, so the fields do not move under the pointer.
TEST(NewSessionWizard, KeepsItsPlaceWhenAnErrorLineAppearsOrTheStepChanges) {
    WizardFixture fx;
    ASSERT_TRUE(fx.harness);
    // Draws three frames before measuring, so that the window has settled at the size of its new
    // content. If the window isn't found the failure is recorded and an empty rectangle returned,
    // which lets the test run on.
    auto placed = [&] {
        for (int i = 0; i < 3; ++i) fx.frame();
        const auto rect = fx.harness->window_rect(fx.title());
        EXPECT_TRUE(rect) << (rect ? "" : rect.error());
        return rect.value_or(WidgetRect{});
    };
    fx.menu(0, "New Session\xE2\x80\xA6");
    const WidgetRect first = placed();
    // Half of the harness height of 760 is 380; the tolerance of 1 allows for rounding to whole
    // pixels.
    EXPECT_NEAR(first.y + first.height / 2, 380, 1) << "centred on opening";

    fx.button("Next >");
    const WidgetRect details = placed();
    ASSERT_EQ(fx.app.new_session_wizard.step, 1U);
    // The heights must differ, or the equal tops checked next would prove nothing: a window
    // centred anew would also keep its top if its size were the same.
    EXPECT_NE(details.height, first.height);
    EXPECT_EQ(details.y, first.y);
    const auto field = fx.harness->locate(fx.title() + "/wizard-details/##hostname");
    ASSERT_TRUE(field) << field.error();

    fx.button("Next >");
    const WidgetRect refused = placed();
    ASSERT_EQ(fx.app.new_session_wizard.error, "Enter a hostname or IP address.");
    EXPECT_GT(refused.height, details.height);
    EXPECT_EQ(refused.y, details.y);
    EXPECT_EQ(refused.x, details.x);
    const auto field_after = fx.harness->locate(fx.title() + "/wizard-details/##hostname");
    ASSERT_TRUE(field_after) << field_after.error();
    EXPECT_EQ(field_after->y, field->y) << "the field under the pointer stays";

    // Opened again, it is centred again.
    fx.button("Cancel");
    fx.menu(0, "New Session\xE2\x80\xA6");
    const WidgetRect again = placed();
    EXPECT_NEAR(again.y + again.height / 2, 380, 1);
}

TEST(NewSessionWizard, TheBbsVariantOffersTheBbsProtocolsAndAppliesTheBbsSettings) {
    WizardFixture fx;
    ASSERT_TRUE(fx.harness);
    // In the second round the saved Telnet session is selected, and the wizard must still start
    // from the BBS defaults.
    for (const Protocol protocol : {Protocol::Telnet, Protocol::Ssh2}) {
        const std::string label(protocol_display_name(protocol));
        SCOPED_TRACE(label);
        fx.menu(6, "New BBS Session\xE2\x80\xA6");
        ASSERT_EQ(fx.app.open_dialog, DialogKind::NewSession);
        ASSERT_TRUE(fx.window_shown("New BBS Session"));
        const NewSessionWizard& w = fx.app.new_session_wizard;
        EXPECT_EQ(w.profile.protocol, Protocol::Telnet);
        EXPECT_EQ(w.profile.port, 23);
        EXPECT_EQ(w.profile.name, "New BBS session");
        // Only the protocols BBSes use are offered.
        fx.click_record("choice", "protocol");
        ImGuiWindow* list = fx.open_list();
        ASSERT_NE(list, nullptr);
        std::vector<std::string> rows;
        // Tries each protocol name against the open list. The hits come out in the order of this
        // array, so the comparison shows which protocols are offered but not their order on
        // screen.
        for (const char* name : {"SSH2", "SFTP", "Telnet", "RLogin", "Local Shell", "Serial", "Raw TCP", "RDP", "VNC",
                                 "FTP"}) {
            ImGui::SetCurrentContext(fx.harness->context());
            if (fx.harness->locate(std::string(list->Name) + "/" + name)) rows.push_back(name);
        }
        EXPECT_EQ(rows, (std::vector<std::string>{"SSH2", "Telnet", "RLogin", "Raw TCP"}));
        // Closes the list opened for the probe, so that choose() starts with it shut.
        fx.harness->press_key(Key::Escape);
        fx.frame();
        fx.choose("protocol", label);
        fx.button("Next >");
        fx.fill("text", "hostname", "bbs.example");
        fx.button("Next >");
        fx.fill("text", "name", label + " board");
        fx.button("Finish");
        ASSERT_EQ(fx.app.open_dialog, std::nullopt) << w.error;
    }
    const Settings disk = fx.on_disk();
    ASSERT_EQ(disk.sessions.size(), 2U);
    for (const SessionProfile& p : disk.sessions) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.encoding, "CP437");
        EXPECT_EQ(p.terminal_type, "ansi-bbs");
        EXPECT_TRUE(p.ansi_bbs);
        EXPECT_TRUE(p.vga_font);
        EXPECT_EQ(p.columns, 80);
        EXPECT_EQ(p.rows, 25);
        EXPECT_EQ(p.resize_mode, ResizeMode::ScaleFont);
        EXPECT_FALSE(p.backspace_delete);
        EXPECT_EQ(p.scrollback, 2000U);
    }
    EXPECT_EQ(disk.sessions[0].protocol, Protocol::Telnet);
    EXPECT_TRUE(disk.sessions[0].bbs_keys);
    // SSH BBSes keep the keys of an ordinary terminal.
    EXPECT_EQ(disk.sessions[1].protocol, Protocol::Ssh2);
    // The wizard opened with Telnet's 23; picking SSH2 replaced it with 22, in the BBS variant
    // too.
    EXPECT_EQ(disk.sessions[1].port, 22);
    EXPECT_FALSE(disk.sessions[1].bbs_keys);
}

TEST(NewSessionWizard, TheOptionChoosesTheWindowButAFolderAlwaysGetsTheWizard) {
    Settings settings = WizardFixture::plain_settings();
    // With the option off, the menu entry opens the Session Options dialog in place of the wizard.
    settings.use_wizard = false;
    WizardFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    fx.menu(0, "New Session\xE2\x80\xA6");
    EXPECT_EQ(fx.app.open_dialog, DialogKind::SessionOptions);
    // The folder's context-menu entry.
    open_new_session_wizard_for(fx.app, false, "Lab/Routers");
    fx.frame();
    ASSERT_EQ(fx.app.open_dialog, DialogKind::NewSession);
    EXPECT_EQ(fx.app.new_session_wizard.profile.folder, "Lab/Routers");
    EXPECT_TRUE(fx.window_shown("New Session"));
}

TEST(NewSessionWizard, SerialWithoutPortsAndALocalShellThatConnectsWhenFinished) {
    WizardFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.menu(0, "New Session\xE2\x80\xA6");
    fx.choose("protocol", "Serial");
    EXPECT_EQ(fx.app.new_session_wizard.profile.port, 0);
    fx.button("Next >");
    // The first Next enters the details step and this one is refused there, as the port list is
    // empty and no device was typed.
    fx.button("Next >");
    EXPECT_EQ(fx.app.new_session_wizard.error, "Select a serial device.");
    // No port found: a typed device is taken.
    fx.fill("text", "device", "/dev/ttyS9");
    fx.button("Next >");
    EXPECT_EQ(fx.app.new_session_wizard.step, 2U) << fx.app.new_session_wizard.error;

    // Back to the start: a local shell, opened in a tab after Finish.
    fx.button("< Back");
    fx.button("< Back");
    fx.choose("protocol", "Local Shell");
    fx.button("Next >");
    fx.fill("text", "shell", "/bin/sh");
    fx.button("Next >");
    fx.fill("text", "name", "Shell here");
    // The box starts unticked, so one click turns it on.
    fx.click_record("check", "connect_when_finished");
    fx.button("Finish");
    ASSERT_EQ(fx.app.open_dialog, std::nullopt) << fx.app.new_session_wizard.error;
    ASSERT_EQ(fx.app.tabs.size(), 1U);
    const SessionProfile saved = fx.on_disk().sessions.at(0);
    EXPECT_EQ(fx.app.tabs[0].tab.profile.id, saved.id);
    // The tab exists as soon as Finish is handled, but the shell reaches Connected over later
    // frames, so the test keeps drawing until it does.
    EXPECT_TRUE(fx.frames_until([&] { return fx.app.tabs[0].tab.state == TabState::Connected; }));
}

TEST(NewSessionWizard, AFailedSaveIsReportedAndTheSessionStaysInTheList) {
    WizardFixture fx;
    ASSERT_TRUE(fx.harness);
    // Replaced after the fixture is built, which works because saving looks up the callback in
    // app.env when it runs.
    fx.app.env.save_settings = [](const Settings&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Could not save the settings: disk full"));
    };
    fx.menu(0, "New Session\xE2\x80\xA6");
    fx.choose("protocol", "Local Shell");
    fx.button("Next >");
    // Nothing needs typing: the shell comes from plain_settings and the name is the wizard's own
    // "New session", so both steps pass their checks.
    fx.button("Next >");
    fx.button("Finish");
    // The dialog closes even though the save failed. The error goes to the status line, and the
    // session remains in memory, so the user's input isn't lost while the program runs.
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_EQ(visible_status(fx.app), "Could not save the settings: disk full");
    ASSERT_EQ(fx.app.settings.sessions.size(), 1U);
    EXPECT_EQ(fx.app.settings.sessions[0].name, "New session");
}

}  // namespace
}  // namespace kv
