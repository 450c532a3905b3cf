// The BBS Directory window, its login prompt, the entry editor and the lists
// window in the main window's frame on the headless harness, opened through
// the program's own wiring, with a directory file from the fixture folder
// and real peers on loopback: an HTTP server for lists, busybox telnetd and
// sshd.
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <thread>

#include "app/bars.hpp"
#include "app/menu_bar.hpp"
#include "app/session_list.hpp"
#include "app/status.hpp"
#include "bbs/directory_file.hpp"
#include "gui/headless.hpp"
#include "ssh/install.hpp"
#include "support/env_guard.hpp"
#include "support/null_frame_window.hpp"
#include "support/peer_process.hpp"
#include "support/sshd_fixture.hpp"
#include "terminal/support.hpp"
#include "ui/frame.hpp"
#include "ui/wiring.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ImGui takes a window's id from the "###" part on, so the visible title before it can change
// without making a new window. The full string is still needed here, because click_row compares it
// with the names ImGui stores.
constexpr const char* kDirectory = "BBS Directory###bbs-directory";
// UTF-8 bytes of the ellipsis character. As a constant of its own, its last hex escape cannot run
// into a letter or digit that follows.
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// Builds the path by which the harness finds a widget, window name first: in_directory("Close")
// gives "BBS Directory###bbs-directory/Close".
std::string in_directory(std::string_view widget) { return std::string(kDirectory) + "/" + std::string(widget); }

// A program with the fixture's directory file in its configuration folder,
// its tabs on real connections, drawn on the headless harness.
struct DirectoryFixture {
    // Members are destroyed in reverse order, so the harness and the program state go before the
    // environment guard and the folder that holds their configuration.
    test::TempFolder folder;
    test::EnvGuard env;
    // Each Settings the program saves, oldest first. The pointer is shared because the callback
    // kept in the program's environment appends to the same list that the tests read.
    std::shared_ptr<std::vector<Settings>> saved = std::make_shared<std::vector<Settings>>();
    std::optional<AppState> app_holder;
    UiState ui;
    test::NullFrameWindow window;
    std::unique_ptr<HeadlessUi> harness;

    // Puts the directory file in place and points KELVARAN_CONFIG at it before the program state
    // is built, then wires the windows and makes the harness. The frame callback captures this, so
    // a fixture has to stay at the address where it was built.
    explicit DirectoryFixture(Settings settings = default_settings()) {
        fs::create_directories(config());
        // The tests write to this file, so they work on a copy and the shared test data stays as
        // it was.
        fs::copy_file(fs::path(KELVARAN_TEST_DATA) / "bbs-directory.json", config() / "bbs-directory.json");
        env.set("KELVARAN_CONFIG", config().string());
        AppEnvironment e;
        // Stands in for writing settings to disk: it records the value and reports success by
        // returning an empty expected.
        e.save_settings = [s = saved](const Settings& written) -> std::expected<void, std::string> {
            s->push_back(written);
            return {};
        };
        e.tabs.transports = ssh_transport_table();
        app_holder.emplace(new_app_state(std::move(settings), std::move(e)));
        wire_window_services(app(), ui);
        auto made = HeadlessUi::create([this] { update_frame(app(), ui, window); }, 1120, 760);
        // An ASSERT cannot be used in a constructor. On failure harness stays null, which is why
        // each test checks fx.harness before it draws or clicks.
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
    }
    AppState& app() { return *app_holder; }
    BbsDirectory& dir() { return app().bbs_directory; }
    fs::path config() const { return folder.path() / "config"; }
    void frame() { harness->frame(); }

    // Tools > BBS Directory…, as the menu bar runs it.
    void open_from_menu() {
        const Menu tools = build_menu(app(), menu_facts(app()), 6);
        const std::string label = std::string("BBS Directory") + kEllipsis;
        // A missing or greyed entry runs nothing, so the caller sees it as a window that did not
        // open.
        for (const MenuEntry& entry : tools.entries)
            if (entry.label == label && entry.enabled) entry.run(app());
        // Running the entry happens outside a frame. ImGui knows the window only after
        // update_frame has drawn it.
        frame();
        frame();
    }
    // Tells whether a window was part of the last drawn frame. ImGui keeps a record of windows it
    // has seen before, so finding one by name is not enough: Active separates an open window from
    // one that was closed.
    bool shown(std::string_view window_name) {
        // ImGui's current context is global state, so the harness's own has to be selected before
        // any lookup.
        ImGui::SetCurrentContext(harness->context());
        // FindWindowByName wants a terminated C string, which a string_view does not promise.
        const std::string name(window_name);
        ImGuiWindow* w = ImGui::FindWindowByName(name.c_str());
        return w && w->Active;
    }
    // The file as it is on disk now.
    FileData on_disk() {
        // Reads through the program's own parser. A file that does not parse fails the test here
        // and gives an empty FileData, so later lookups find nothing instead of reading an error
        // as a value.
        auto data = bbs_file_data_from_text(test::read_text_file(config() / "bbs-directory.json"));
        EXPECT_TRUE(data) << (data ? "" : data.error().text());
        return data ? *data : FileData{};
    }
    // Returns the first entry with exactly this name, or null. The pointer leads into the vector
    // passed in: to read through it, keep the FileData in a variable. With a temporary, as in
    // named(fx.on_disk().entries, ...), only a null test within the same expression is valid.
    static const Entry* named(const std::vector<Entry>& entries, std::string_view name) {
        for (const Entry& e : entries)
            if (e.name == name) return &e;
        return nullptr;
    }
    void click(std::string_view path) {
        auto clicked = harness->click(path);
        // ASSERT returns from this helper only, so after a failed click the test goes on with its
        // next step.
        ASSERT_TRUE(clicked) << clicked.error();
    }
    // Replaces a text field's text as the user would: click, select all, type.
    void set_field(std::string_view path, std::string_view text) {
        // The click gives the field the keyboard, which the key presses rely on. Ctrl+A and Delete
        // leave it empty, so an empty text simply clears the field.
        click(path);
        harness->press_key(Key::A, Modifiers{.ctrl = true});
        harness->press_key(Key::Delete);
        if (!text.empty()) harness->type_text(text);
    }
    // Clicks the table row that shows the entry (twice for a double-click).
    void click_row(std::string_view entry_id, int clicks = 1) {
        // Brings the table's layout up to date before its position is read.
        frame();
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* table = nullptr;
        // The table scrolls in a child window, whose stored name begins with the parent's name, a
        // slash and the table's label; ImGui adds more after that, hence the prefix test.
        for (ImGuiWindow* w : harness->context()->Windows)
            if (w->Active && std::string_view(w->Name).starts_with(in_directory("bbs-table"))) table = w;
        ASSERT_TRUE(table);
        std::optional<std::size_t> row;
        // Group headings take up rows too, so the index counts them: in the full listing Amiga
        // Attic is row 4, after two headings and two recent boards.
        for (std::size_t i = 0; i < dir().rows.size(); ++i)
            if (const auto* e = std::get_if<EntryRow>(&dir().rows[i]); e && e->id == entry_id) row = i;
        ASSERT_TRUE(row) << entry_id;
        // Rows are 20 high plus the style's vertical spacing. With a spacing of 4, row 4 starts 4
        // * 24 = 96 below the first, and the extra 10 aims at its middle, 106.
        const float pitch = 20 + ImGui::GetStyle().ItemSpacing.y;
        const float x = table->Pos.x + 60;
        const float y = table->DC.CursorStartPos.y + static_cast<float>(*row) * pitch + 10;
        harness->push(PointerMoveEvent{x, y});
        // All presses and releases are queued before settle(), so two clicks at one spot arrive
        // close enough together to count as a double-click.
        for (int i = 0; i < clicks; ++i) {
            harness->push(PointerButtonEvent{PointerButton::Primary, true, {}, x, y});
            harness->push(PointerButtonEvent{PointerButton::Primary, false, {}, x, y});
        }
        harness->settle();
    }
    // Draws frames (the program's own polling of tabs and downloads) until done.
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Flattens the listing into strings that can be compared at once: a heading becomes "# label
    // count", such as "# Recent 2", and a board its name. An entry row whose id is no longer in
    // the directory is left out, so it shows up as a missing name.
    std::vector<std::string> row_texts() const {
        std::vector<std::string> out;
        for (const DirectoryRow& r : app_holder->bbs_directory.rows) {
            if (const auto* g = std::get_if<GroupRow>(&r))
                out.push_back("# " + g->label + " " + std::to_string(g->count));
            else if (const Entry* e = find_bbs_entry(app_holder->bbs_directory, std::get<EntryRow>(r).id))
                out.push_back(e->name);
        }
        return out;
    }
};

// Ids of Amiga Attic and Commodore Corner in the fixture's directory file. click_row needs ids, as
// names can repeat.
const std::string kAttic = "11111111-1111-1111-1111-111111111111";
const std::string kCorner = "33333333-3333-3333-3333-333333333333";
const std::string kBuiltinName = "Vertrauen (Synchronet home BBS)";

TEST(BbsDirectoryWindow, MenuAndToolbarOpenTheDirectoryFromItsFile) {
    DirectoryFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.frame();
    EXPECT_FALSE(fx.shown(kDirectory));
    fx.open_from_menu();
    ASSERT_TRUE(fx.shown(kDirectory));
    // Checks order as well as content: the recent boards come first, then the user's own, then
    // those of the list, each group under a heading with its count.
    EXPECT_EQ(fx.row_texts(),
              (std::vector<std::string>{"# Recent 2", kBuiltinName, "Old Timer", "# Your BBS systems 2", "Amiga Attic",
                                        "Zeta Node", "# Loopback List 2", "Commodore Corner", "Retro Hub"}));
    // Nothing is selected: the buttons that need an entry are greyed.
    fx.click(in_directory("Connect"));
    // The click on the greyed button lands but must not open a tab.
    EXPECT_TRUE(fx.app().tabs.empty());

    fx.click(in_directory("Close"));
    EXPECT_FALSE(fx.dir().visible);
    EXPECT_FALSE(fx.shown(kDirectory));
    // The toolbar command has to reach the same window as the menu. It only changes state, so a
    // frame is drawn before looking for the window.
    run_toolbar_command(fx.app(), "bbsdir");
    fx.frame();
    EXPECT_TRUE(fx.shown(kDirectory));
}

TEST(BbsDirectoryWindow, SearchFiltersByNameAddressAndDescription) {
    DirectoryFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.open_from_menu();
    struct Case {
        const char* typed;
        std::vector<std::string> rows;
    };
    // The cases cover case-insensitive matching ("DOOR"), blanks around the text ("  corner ") and
    // a match on the address alone ("10.0.0"). Headings count only the boards that match, and a
    // group without a match loses its heading, so a search that finds nothing leaves no rows at
    // all.
    const Case cases[] = {
        {"amiga", {"# Your BBS systems 1", "Amiga Attic"}},
        {"10.0.0", {"# Your BBS systems 1", "Zeta Node"}},
        {"DOOR", {"# Your BBS systems 1", "Amiga Attic"}},
        {"  corner ", {"# Loopback List 1", "Commodore Corner"}},
        {".invalid", {"# Recent 1", "Old Timer", "# Your BBS systems 1", "Amiga Attic", "# Loopback List 2",
                      "Commodore Corner", "Retro Hub"}},
        {"no such board", {}},
    };
    for (const Case& c : cases) {
        fx.set_field(in_directory("##bbs-search"), c.typed);
        fx.frame();
        EXPECT_EQ(fx.row_texts(), c.rows) << c.typed;
    }
    // Clear shows everything again and is gone with the text.
    fx.click(in_directory("Clear"));
    fx.frame();
    EXPECT_EQ(fx.dir().search, "");
    // Three headings and six boards, as in the unfiltered listing.
    EXPECT_EQ(fx.row_texts().size(), 9u);
    EXPECT_FALSE(fx.harness->locate(in_directory("Clear")));
}

TEST(BbsDirectoryWindow, EditorAddsEditsAndCopiesIntoTheFile) {
    DirectoryFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.open_from_menu();
    // The editor's fields sit inside a grid, which adds its own level to their paths; OK and
    // Cancel are directly in the window.
    const std::string grid = "/bbs-edit-grid/";

    // Add: a typed port of 99999 is refused, then an SSH2 board on 2222.
    fx.click(in_directory(std::string("Add") + kEllipsis));
    // The titles for adding, editing and copying share the id "bbs-edit", so to ImGui they are one
    // window whose title changes.
    const std::string add = "Add a BBS###bbs-edit";
    ASSERT_TRUE(fx.shown(add));
    fx.set_field(add + grid + "##name", "  Night Owl  ");
    fx.set_field(add + grid + "##address", "owl.invalid");
    fx.set_field(add + grid + "##port", "99999");
    fx.click(add + "/OK");
    // A refused OK keeps the editor open with its message, so the user can correct the port
    // without typing the rest again.
    ASSERT_TRUE(fx.dir().editor);
    EXPECT_EQ(fx.dir().editor->error, "Enter a port from 1 to 65535.");
    // The blanks typed around the name are gone from the entry even though OK was refused.
    EXPECT_EQ(fx.dir().editor->entry.name, "Night Owl");
    fx.set_field(add + grid + "##port", "2222");
    fx.click(add + grid + "##bbs-edit-protocol");
    // ImGui draws an open drop-down in a window of its own, named by nesting depth, so the choice
    // is not found under the editor's path.
    ASSERT_TRUE(fx.harness->click("##Combo_00/SSH2")) << "the drop-down's list";
    EXPECT_EQ(fx.dir().editor->entry.protocol, "SSH2");
    EXPECT_EQ(fx.dir().editor->port_text, "2222");  // a chosen port stays
    fx.set_field(add + grid + "##description", "Late-night chat");
    fx.click(add + "/OK");
    EXPECT_FALSE(fx.dir().editor);
    // Kept in a variable because owl points into its entries.
    const FileData added = fx.on_disk();
    const Entry* owl = DirectoryFixture::named(added.entries, "Night Owl");
    ASSERT_TRUE(owl);
    EXPECT_EQ(owl->protocol, "SSH2");
    EXPECT_EQ(owl->host, "owl.invalid");
    EXPECT_EQ(owl->port, 2222);
    EXPECT_EQ(owl->description, "Late-night chat");
    EXPECT_EQ(owl->source, "manual");
    // The new board becomes the selection, and the Edit step below relies on that: it clicks no
    // row first.
    EXPECT_EQ(fx.dir().selected, owl->id);
    // Copied out so that the id can be compared after the file has been read again.
    const std::string owl_id = owl->id;

    // Edit the user's own board in place.
    fx.frame();
    fx.click(in_directory(std::string("Edit") + kEllipsis));
    const std::string edit = "Edit BBS###bbs-edit";
    ASSERT_TRUE(fx.shown(edit));
    fx.set_field(edit + grid + "##name", "Night Owl II");
    fx.click(edit + "/OK");
    FileData data = fx.on_disk();
    const Entry* edited = DirectoryFixture::named(data.entries, "Night Owl II");
    ASSERT_TRUE(edited);
    // Same id under a new name, and no entry left with the old one: the board was changed, not
    // added a second time.
    EXPECT_EQ(edited->id, owl_id);
    EXPECT_FALSE(DirectoryFixture::named(data.entries, "Night Owl"));

    // Copy a listed board with the user's choices into one of their own.
    fx.click_row(kCorner);
    EXPECT_EQ(fx.dir().selected, kCorner);
    fx.click(in_directory(std::string("Copy and edit") + kEllipsis));
    const std::string copy = "Copy to your BBS systems###bbs-edit";
    ASSERT_TRUE(fx.shown(copy));
    fx.click(copy + "/OK");
    // Replaces the entries that edited points into, so that pointer must not be used from here on.
    data = fx.on_disk();
    std::vector<const Entry*> corners;
    for (const Entry& e : data.entries)
        if (e.name == "Commodore Corner") corners.push_back(&e);
    // The listed board and its copy have the same name and are told apart by source. The file
    // holds the listed one first and the copy after it.
    ASSERT_EQ(corners.size(), 2u);
    EXPECT_EQ(corners[0]->source, "Loopback List");
    EXPECT_EQ(corners[0]->port, 6400);  // the listed entry is as it was
    EXPECT_EQ(corners[1]->source, "manual");
    // The listed entry has port 6400, but the user's own choice was 2300. The copy takes the
    // chosen values as its own fields, so its override is left empty.
    EXPECT_EQ(corners[1]->port, 2300);
    EXPECT_EQ(corners[1]->username, "guest");
    EXPECT_TRUE(corners[1]->override_.empty());

    // Cancel and the close button drop the editor's changes.
    fx.click(in_directory(std::string("Add") + kEllipsis));
    fx.set_field(add + grid + "##name", "Never saved");
    fx.click(add + "/Cancel");
    EXPECT_FALSE(fx.dir().editor);
    EXPECT_FALSE(DirectoryFixture::named(fx.on_disk().entries, "Never saved"));
}

TEST(BbsDirectoryWindow, RemoveAsksFirstAndCancelKeepsTheBoard) {
    DirectoryFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.open_from_menu();
    fx.click_row(kAttic);
    fx.click(in_directory("Remove"));
    const std::string confirm = "Remove BBS###bbs-remove";
    ASSERT_TRUE(fx.shown(confirm));
    fx.click(confirm + "/Cancel");
    EXPECT_FALSE(fx.shown(confirm));
    EXPECT_TRUE(DirectoryFixture::named(fx.dir().entries, "Amiga Attic"));
    // Cancel leaves the selection alone, which lets the next Remove work without another click on
    // the row.
    EXPECT_EQ(fx.dir().selected, kAttic);

    fx.click(in_directory("Remove"));
    fx.click(confirm + "/Remove");
    // Checked in memory and on disk, since a removal that was not saved would bring the board back
    // at the next start.
    EXPECT_FALSE(DirectoryFixture::named(fx.dir().entries, "Amiga Attic"));
    EXPECT_FALSE(DirectoryFixture::named(fx.on_disk().entries, "Amiga Attic"));
    // The selection must go with the board, or it would hold the id of an entry that no longer
    // exists.
    EXPECT_FALSE(fx.dir().selected);
}

// The lists window and the entry editor stay above the directory when the
// directory is clicked, and "Lists…" again brings the open lists window back
// to the front with its edits.
TEST(BbsDirectoryWindow, ItsWindowsStayInFrontAndListsKeepsTheOpenOne) {
    DirectoryFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.open_from_menu();
    const std::string lists = "BBS lists###bbs-lists", editor = "Add a BBS###bbs-edit";
    // Position in ImGui's back-to-front window order, so a higher number is nearer the front. A
    // window that is not open gives -1 and fails any "greater than" check against an open one.
    auto display_index = [&](const std::string& name) {
        ImGui::SetCurrentContext(fx.harness->context());
        ImGuiWindow* w = ImGui::FindWindowByName(name.c_str());
        return w && w->Active ? ImGui::FindWindowDisplayIndex(w) : -1;
    };
    // Drawn in this order in the last frame's picture.
    auto drawn_in_order = [&](const std::string& below, const std::string& above) {
        ImGui::SetCurrentContext(fx.harness->context());
        const ImDrawList* low = ImGui::FindWindowByName(below.c_str())->DrawList;
        const ImDrawList* high = ImGui::FindWindowByName(above.c_str())->DrawList;
        const ImDrawData* data = fx.harness->draw_data();
        int low_at = -1, high_at = -1;
        for (int i = 0; i < data->CmdListsCount; ++i) {
            if (data->CmdLists[i] == low) low_at = i;
            if (data->CmdLists[i] == high) high_at = i;
        }
        return low_at >= 0 && high_at > low_at;
    };

    fx.click(in_directory(std::string("Lists") + kEllipsis));
    ASSERT_TRUE(fx.shown(lists));
    // Rows in the widget path count from 1, while the editor's own rows count from 0: "row 1" is
    // rows.at(0) below.
    fx.set_field(lists + "/bbs-lists-grid/row 1/##name", "Edited list");
    fx.click(in_directory(std::string("Add") + kEllipsis));
    ASSERT_TRUE(fx.shown(editor));
    fx.set_field(editor + "/bbs-edit-grid/##name", "Half typed");

    // A click on the directory (its search field) gives it the keyboard;
    // both windows are still drawn above it.
    fx.click(in_directory("##bbs-search"));
    // Typed without another click, so the text reaches the search field only if the directory
    // really has the keyboard.
    fx.harness->type_text("x");
    EXPECT_EQ(fx.dir().search, "x");
    EXPECT_GT(display_index(lists), display_index(kDirectory));
    EXPECT_GT(display_index(editor), display_index(kDirectory));
    EXPECT_TRUE(drawn_in_order(kDirectory, lists));
    EXPECT_TRUE(drawn_in_order(kDirectory, editor));

    // "Lists…" again: the same window with its edit, in front and with the keyboard.
    fx.click(in_directory(std::string("Lists") + kEllipsis));
    ASSERT_TRUE(fx.dir().lists_editor);
    EXPECT_EQ(fx.dir().lists_editor->rows.at(0).name, "Edited list");
    // The editor was opened after the lists window, so this order holds only if the second "Lists"
    // click raised it.
    EXPECT_GT(display_index(lists), display_index(editor));
    ImGui::SetCurrentContext(fx.harness->context());
    ASSERT_TRUE(fx.harness->context()->NavWindow);
    // The keyboard may be in a child window such as the grid, so its root window is compared.
    EXPECT_EQ(std::string(fx.harness->context()->NavWindow->RootWindow->Name), lists);
    EXPECT_EQ(fx.dir().editor->entry.name, "Half typed");
}

// A socket that accepts connections into its backlog and never answers:
// a list server that hangs until the test lets go of it.
struct SilentServer {
    int fd = -1;
    std::uint16_t port = 0;
    // Binds to port 0 so that the system picks a free port, then asks which one it was. If any
    // step fails, port stays 0, which the test checks. The kernel completes connections into the
    // backlog without accept(), so a client connects, sends its request and waits.
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
    }
    // Ends the hang: connections still waiting in the backlog are dropped, and their downloads
    // fail. fd is reset so that the destructor does not close the same number a second time.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~SilentServer() { close(); }
};

// python3 -m http.server on loopback, serving a folder.
struct ListServer {
    // Declared before process so that the folder outlives the server, which serves it and logs
    // into it.
    test::TempFolder files;
    std::unique_ptr<test::PeerProcess> process;
    std::uint16_t port = 0;
    // Starts the server on port 0 and reads the chosen port from its first line of output: "port
    // 43210" gives 43210. The -u flag keeps Python from holding that line back in a buffer. After
    // 30 seconds without it port stays 0, and the test fails on that.
    ListServer() {
        process = std::make_unique<test::PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                     "--directory", files.path().string()},
            files.path() / "server.log");
        const auto until = std::chrono::steady_clock::now() + 30s;
        std::smatch m;
        const std::regex serving("port ([0-9]+)");
        while (port == 0 && std::chrono::steady_clock::now() < until) {
            const std::string out = process->output();
            if (std::regex_search(out, m, serving)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
            std::this_thread::sleep_for(20ms);
        }
    }
    std::string url(std::string_view file) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(file);
    }
};

TEST(BbsDirectoryWindow, UpdateListsFromLoopbackKeepsAFailedListAndShowsOddNamesSafely) {
    ListServer lists;
    ASSERT_NE(lists.port, 0) << lists.process->output();
    SilentServer silent;
    ASSERT_NE(silent.port, 0);
    // Far longer than a window is wide, to show that the name survives download, saving and
    // drawing uncut.
    const std::string long_name(5000, 'N');
    // Four boards: the long name, one made of printf directives, one with a bell and terminal
    // escape codes in name and comment, and one the directory already has.
    test::write_text_file(lists.files.path() / "boards.lst",
                          "; names a list may carry\n[" + long_name +
                              "]\naddress=long.invalid\nport=2001\n\n[%s%n%x]\naddress=fmt.invalid\n\n"
                              "[Bell\x07 and \x1b[31mred]\naddress=ctl.invalid\ncomment=clears \x1b[2J the screen\n\n"
                              "[Commodore Corner]\naddress=c64.invalid\nport=6400\n",
                          0644);

    DirectoryFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.open_from_menu();
    // The lists window: a row with an address that is not http or https is
    // refused; then the loopback list and one that never answers.
    fx.click(in_directory(std::string("Lists") + kEllipsis));
    const std::string window = "BBS lists###bbs-lists";
    ASSERT_TRUE(fx.shown(window));
    fx.set_field(window + "/bbs-lists-grid/row 1/##url", "ftp://127.0.0.1/boards.lst");
    fx.click(window + "/OK");
    // The refused address keeps the window open, with the message naming the row.
    ASSERT_TRUE(fx.dir().lists_editor);
    EXPECT_EQ(fx.dir().lists_editor->error,
              "Row 1: each list needs its own name and an http:// or https:// address.");
    fx.set_field(window + "/bbs-lists-grid/row 1/##url", lists.url("boards.lst"));
    fx.click(window + "/Add");
    fx.set_field(window + "/bbs-lists-grid/row 2/##name", "Silent List");
    fx.set_field(window + "/bbs-lists-grid/row 2/##url",
                 "http://127.0.0.1:" + std::to_string(silent.port) + "/boards.lst");
    fx.click(window + "/OK");
    EXPECT_FALSE(fx.dir().lists_editor);
    // The list from the fixture file and the one added here. Later checks rely on this order:
    // lists[0] answers, lists[1] hangs.
    ASSERT_EQ(fx.on_disk().lists.size(), 2u);
    // A board of the silent list, as an earlier update would have left it.
    fx.dir().entries.push_back(Entry{.id = new_bbs_id("quiet"), .name = "Quiet Board", .protocol = "Telnet",
                                     .host = "quiet.invalid", .port = 23, .source = "Silent List"});
    save_bbs_directory(fx.dir());

    fx.click(in_directory("Update lists"));
    // While the silent list hangs the button reads "Updating…" and does nothing.
    ASSERT_TRUE(fx.frames_until([&] { return fx.dir().status_lines.size() == 1; }));
    EXPECT_EQ(fx.dir().status, "Downloading\xE2\x80\xA6");
    fx.click(in_directory(std::string("Updating") + kEllipsis));
    // Still one: the click during the update started no second download.
    EXPECT_EQ(fx.dir().pending_downloads, 1u);
    // Makes the pending download fail now instead of when a timeout runs out.
    silent.close();
    ASSERT_TRUE(fx.frames_until([&] { return fx.dir().pending_downloads == 0; }));

    const std::vector<std::string> lines = fx.dir().status_lines;
    ASSERT_EQ(lines.size(), 2u) << fx.dir().status;
    // Three new boards and the changed Commodore Corner are the four in the file; the fifth is the
    // kept one that the list no longer carries.
    EXPECT_EQ(lines[0], "Loopback List: 5 BBS systems (3 new, 1 changed, 1 removed), 1 no longer listed but kept "
                        "because you have used them.");
    // The reason in the brackets depends on how the connection broke, so only the text around it
    // is compared.
    EXPECT_TRUE(lines[1].starts_with("Silent List: download failed (")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("); the old list was kept.")) << lines[1];
    const FileData data = fx.on_disk();
    // The board of the failed list is still there, whereas a list that did arrive may drop boards
    // it no longer carries.
    EXPECT_TRUE(DirectoryFixture::named(data.entries, "Quiet Board"));
    EXPECT_TRUE(DirectoryFixture::named(data.entries, long_name));
    EXPECT_TRUE(DirectoryFixture::named(data.entries, "%s%n%x"));
    EXPECT_FALSE(data.lists[0].updated.empty());
    // The update time is set only for a list that was really fetched.
    EXPECT_TRUE(data.lists[1].updated.empty());

    // The odd names are drawn, selected and searched like any other.
    fx.set_field(in_directory("##bbs-search"), "%s%n");
    fx.frame();
    EXPECT_EQ(fx.row_texts(), (std::vector<std::string>{"# Loopback List 1", "%s%n%x"}));
    // Clearing the search brings the other rows back, which click_row needs to find the next
    // board.
    fx.set_field(in_directory("##bbs-search"), "");
    for (const Entry& e : fx.dir().entries)
        if (e.name.starts_with("Bell")) fx.click_row(e.id);
    fx.frame();
    ASSERT_TRUE(fx.dir().selected);
    EXPECT_TRUE(find_bbs_entry(fx.dir(), *fx.dir().selected)->name.starts_with("Bell"));
}

// Looks at the visible screen only; text that has scrolled off does not count.
bool screen_shows(const TerminalTab& tab, std::string_view text) {
    return test::visible_text(tab.screen).find(text) != std::string::npos;
}

TEST(BbsDirectoryWindow, ConnectOpensATelnetBoardOnTelnetd) {
    const std::uint16_t port = test::free_loopback_port();
    test::TempFolder logs;
    // -F keeps telnetd in the foreground, so the process started here is the server itself. -l
    // /bin/sh gives a shell at once, without a login, and -b limits it to loopback.
    test::PeerProcess telnetd({"busybox", "telnetd", "-F", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                               "/bin/sh"},
                              logs.path() / "telnetd.log");
    ASSERT_TRUE(telnetd.started());
    DirectoryFixture fx;
    ASSERT_TRUE(fx.harness);
    // A started process may not be listening yet, so the test waits until the port takes
    // connections.
    ASSERT_TRUE(fx.frames_until([&] { return test::loopback_port_accepts(port); }, 30s)) << telnetd.output();
    fx.open_from_menu();
    const std::string id = add_manual_bbs_entry(
        fx.dir(), Entry{.name = "Loopback Board", .protocol = "Telnet", .host = "127.0.0.1", .port = port});
    save_bbs_directory(fx.dir());
    // Narrows the listing to the new board, which puts its row in view for click_row.
    fx.set_field(in_directory("##bbs-search"), "loopback board");
    fx.click_row(id);
    fx.click(in_directory("Connect"));
    ASSERT_EQ(fx.app().tabs.size(), 1u) << fx.dir().status;
    EXPECT_FALSE(fx.dir().visible);  // a connection closes the directory
    TerminalTab& tab = fx.app().tabs[0].tab;
    EXPECT_EQ(tab.profile.protocol, Protocol::Telnet);
    EXPECT_EQ(tab.profile.encoding, "CP437");  // the BBS settings
    ASSERT_TRUE(fx.frames_until([&] { return tab.state == TabState::Connected; })) << tab.status_text;
    // The shell works out the sum, so "bbs-42" can come only from its output: the echo of the
    // typed line shows "bbs-$((6*7))" instead.
    send_text(tab, "echo bbs-$((6*7))\r");
    EXPECT_TRUE(fx.frames_until([&] { return screen_shows(tab, "bbs-42"); })) << test::visible_text(tab.screen);
    // "Opening Loopback Board" lasted while the tab connected, not after.
    fx.frame();
    EXPECT_EQ(visible_status(fx.app()), "");
    const FileData data = fx.on_disk();
    const Entry* stamped = DirectoryFixture::named(data.entries, "Loopback Board");
    ASSERT_TRUE(stamped);
    // Connecting also updates the board's record in the file, with a count and a time.
    EXPECT_EQ(stamped->connections, 1u);
    EXPECT_FALSE(stamped->lastConnected.empty());
}

TEST(BbsDirectoryWindow, SshBoardWithoutUserNameLogsInThroughThePrompt) {
    auto server = test::SshdServer::start();
    ASSERT_TRUE(server) << server.error();
    auto key = test::make_key_pair((*server)->home() / ".ssh", "board_key", "ed25519");
    ASSERT_TRUE(key) << key.error();
    (*server)->authorize(key->public_line);
    const fs::path known = (*server)->home() / ".ssh" / "known_hosts";
    // With the server's key already known, the connection has no host key question to stop at.
    test::write_text_file(known, (*server)->known_hosts_line("ed25519") + "\n");
    // Has to come before the fixture, which takes the transport table while it is being built.
    install_ssh_support();

    Settings settings = default_settings();
    settings.default_session.known_hosts_file = known.string();
    settings.default_session.ssh_ignore_config = true;
    settings.default_session.ssh_options = "IdentityFile " + key->private_key.string();
    settings.default_session.keepalive_seconds = 0;
    DirectoryFixture fx(settings);
    ASSERT_TRUE(fx.harness);
    fx.env.set("HOME", (*server)->home().string());
    // Without an agent socket, keys from the developer's own agent cannot take part, so the login
    // depends on the key made above.
    fx.env.set("SSH_AUTH_SOCK", std::nullopt);
    fx.open_from_menu();
    const std::string id = add_manual_bbs_entry(
        fx.dir(), Entry{.name = "Secure Board", .protocol = "SSH2", .host = "127.0.0.1", .port = (*server)->port()});
    save_bbs_directory(fx.dir());

    // A double-click connects; the board has no user name, so it asks.
    fx.click_row(id, 2);
    const std::string prompt = "Log in to Secure Board###bbs-login";
    ASSERT_TRUE(fx.shown(prompt));
    // The prompt comes before the connection: no tab exists until the user has answered.
    EXPECT_TRUE(fx.app().tabs.empty());
    ASSERT_TRUE(fx.dir().login);
    EXPECT_EQ(fx.dir().login->port_text, "23");
    fx.click(prompt + "/Connect with SSH");
    // With the user name empty the button only sets a message. The prompt stays open for the next
    // step.
    EXPECT_EQ(fx.dir().login->error, "Type your user name on this BBS to connect with SSH.");
    fx.set_field(prompt + "/bbs-login-grid/##bbs-user", test::login_user());
    fx.click(prompt + "/Connect with SSH");
    EXPECT_FALSE(fx.dir().login);
    ASSERT_EQ(fx.app().tabs.size(), 1u) << fx.dir().status;
    TerminalTab& tab = fx.app().tabs[0].tab;
    EXPECT_EQ(tab.profile.username, test::login_user());
    // Connected alone is not enough, as a session can be connected before its login is through.
    ASSERT_TRUE(fx.frames_until([&] { return tab.state == TabState::Connected && tab.logged_in; }))
        << tab.status_text << test::visible_text(tab.screen);
    // The server's own log confirms that the key was accepted, for the name typed into the prompt.
    EXPECT_TRUE((*server)->wait_for_log("Accepted publickey for " + test::login_user())) << (*server)->log_text();
    // The choice is kept: the next connection does not ask again.
    const FileData data = fx.on_disk();
    const Entry* chosen = DirectoryFixture::named(data.entries, "Secure Board");
    ASSERT_TRUE(chosen);
    // The name is stored as the user's choice on the entry, apart from the entry's own fields.
    EXPECT_EQ(chosen->override_.username, test::login_user());

    // Disconnected, the tab's session thread ends before the server and the
    // process do (one still inside the SSH library at exit would crash it).
    disconnect_tab(tab);
    // Linux lists one folder per thread of the process here, each with the thread's name in
    // "comm". Names are cut at 15 characters, which "ssh-session" stays under.
    const auto session_threads = [] {
        int n = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "ssh-session") ++n;
        }
        return n;
    };
    EXPECT_TRUE(fx.frames_until([&] { return session_threads() == 0; }));
}

TEST(BbsDirectoryWindow, SaveAsSessionAppearsInTheSessionManager) {
    DirectoryFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.open_from_menu();
    fx.click_row(kAttic);
    fx.click(in_directory("Save as session"));
    EXPECT_EQ(fx.dir().status, "Saved as session Amiga Attic.");
    EXPECT_TRUE(fx.dir().visible);
    // back() below needs at least one recorded save.
    ASSERT_FALSE(fx.saved->empty());
    // Refers into the last recorded Settings, so it holds only until another save grows the
    // vector.
    const auto& sessions = fx.saved->back().sessions;
    const auto saved = std::find_if(sessions.begin(), sessions.end(),
                                    [](const SessionProfile& p) { return p.name == "Amiga Attic"; });
    ASSERT_NE(saved, sessions.end());
    EXPECT_EQ(saved->folder, "Sessions");
    EXPECT_EQ(saved->hostname, "attic.invalid");
    fx.frame();
    const SessionListCache& list = session_list(fx.app());
    // The cached rows hold indices into settings.sessions, not names, so each is looked up there.
    const bool listed = std::any_of(list.rows.begin(), list.rows.end(), [&](std::size_t i) {
        return fx.app().settings.sessions[i].name == "Amiga Attic";
    });
    EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace kv
