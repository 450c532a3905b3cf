// The browser window's state without a window: events from a worker the
// test plays, the commands its buttons and clicks send, the selection, the
// local file changes (which never follow a link out of the folder shown)
// and the cell texts.
#include "files/browser_window.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "files/local_files.hpp"
#include "support/env_guard.hpp"
#include "support/temp_files.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

RemoteEntry file_entry(std::string name, std::uint64_t size = 1) {
    RemoteEntry e;
    e.name = std::move(name);
    e.size = size;
    return e;
}
RemoteEntry folder_entry(std::string name) {
    RemoteEntry e;
    e.name = std::move(name);
    e.is_dir = true;
    return e;
}

void touch(const fs::path& path, std::string_view text = "x") { std::ofstream(path) << text; }

// A browser whose worker is the test: it reads the commands and sends events.
struct Played {
    Receiver<BrowserCommand> commands;
    Sender<BrowserEvent> events;
    Receiver<std::string> answers;
    FileBrowser browser;

    explicit Played(const fs::path& local, std::uint64_t id = 3, std::string host = "files.example") {
        auto [command_sender, command_receiver] = channel<BrowserCommand>();
        auto [event_sender, event_receiver] = channel<BrowserEvent>();
        auto [answer_sender, answer_receiver] = channel<std::string>();
        commands = std::move(command_receiver);
        events = std::move(event_sender);
        answers = std::move(answer_receiver);
        SessionProfile profile;
        profile.name = "Office";
        profile.hostname = std::move(host);
        profile.username = "anna";
        profile.download_dir = " " + local.string() + " ";
        profile.id = 7;
        browser = new_file_browser(id, profile,
                                   BrowserWorker{std::move(command_sender), std::move(event_receiver),
                                                 std::move(answer_sender), std::make_shared<std::atomic<bool>>(false)},
                                   "SFTP");
    }
    void send(BrowserEvent::Log e) { events.send(BrowserEvent{std::move(e)}); }
    template <class E>
    void event(E e) {
        events.send(BrowserEvent{std::move(e)});
        apply_browser_events(browser);
    }
    // Connected in "/srv" with a listing.
    void connect(std::vector<RemoteEntry> entries) {
        event(BrowserEvent::Connected{"/srv"});
        event(BrowserEvent::Listing{"/srv", std::move(entries)});
    }
    std::optional<BrowserCommand> command() { return commands.try_recv(); }
};

TEST(BrowserWindow, OpensConnectingInTheDownloadFolder) {
    TempDir local;
    touch(local / "b.txt");
    fs::create_directory(local / "a");
    Played p(local.path());
    const FileBrowser& b = p.browser;
    EXPECT_EQ(b.server_label, "anna@files.example");
    EXPECT_EQ(b.status, "Connecting to files.example\xE2\x80\xA6");
    EXPECT_TRUE(b.busy);
    EXPECT_FALSE(shows_connected_view(b));
    EXPECT_EQ(b.local_pane.folder, local.path());
    ASSERT_EQ(b.local_pane.entries.size(), 2u);
    EXPECT_EQ(b.local_pane.entries[0].name, "a");  // folders first
    EXPECT_TRUE(b.local_pane.entries[0].is_dir);

    // A download folder that cannot be listed gives the home folder.
    TempDir home;
    LocalPane pane;
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    open_first_local_folder(pane, (local / "missing").string());
    EXPECT_EQ(pane.folder, home.path());
}

TEST(BrowserWindow, EventsChangeTheStateInOrder) {
    TempDir local;
    touch(local / "kept.txt");
    touch(local / "other.txt");
    Played p(local.path());
    FileBrowser& b = p.browser;

    p.event(BrowserEvent::Connected{"/home/anna"});
    EXPECT_TRUE(b.connected);
    EXPECT_TRUE(b.busy);  // until the first listing
    EXPECT_EQ(b.status, "Listing /home/anna\xE2\x80\xA6");

    // A listing closes the server's Rename row but not the local one, nor New Folder.
    b.dialog = BrowserDialog{BrowserDialog::RenameEntry{0, true}};
    p.event(BrowserEvent::Listing{"/home/anna", {file_entry("x")}});
    EXPECT_FALSE(b.busy);
    EXPECT_TRUE(std::holds_alternative<BrowserDialog::None>(b.dialog.value));
    for (BrowserDialog kept : {BrowserDialog{BrowserDialog::RenameEntry{0, false}}, BrowserDialog{BrowserDialog::NewFolder{true}}}) {
        b.dialog = kept;
        b.remote_selection = {0};
        p.event(BrowserEvent::Listing{"/home/anna", {file_entry("x")}});
        EXPECT_EQ(b.dialog.value.index(), kept.value.index());
        EXPECT_TRUE(b.remote_selection.empty());
    }
    b.dialog = {};
    // What a listing left out shows until a whole listing comes.
    p.event(BrowserEvent::Listing{"/home/anna", {file_entry("x")}, "The listing was cut: only its first 1 entries are shown."});
    EXPECT_EQ(b.listing_note, "The listing was cut: only its first 1 entries are shown.");
    p.event(BrowserEvent::Listing{"/home/anna", {file_entry("x")}});
    EXPECT_EQ(b.listing_note, "");

    // A finished download lists this computer again and keeps the selection by name.
    b.local_pane.selection = {0};  // kept.txt
    touch(local / "a-new.txt");
    b.busy = true;
    p.event(BrowserEvent::Progress{"big.iso", 5, 10});
    ASSERT_TRUE(b.progress);
    p.event(BrowserEvent::Done{"Downloaded 1 file(s) to " + local.path().string()});
    EXPECT_FALSE(b.busy);
    EXPECT_FALSE(b.failed);
    EXPECT_FALSE(b.progress);
    ASSERT_EQ(b.local_pane.entries.size(), 3u);
    EXPECT_EQ(b.local_pane.selection, std::vector<std::size_t>{1});

    p.event(BrowserEvent::Failed{"Cannot open /x: denied"});
    EXPECT_TRUE(b.failed);
    EXPECT_EQ(b.status, "Cannot open /x: denied");

    p.event(BrowserEvent::Ask{"anna", "s3cret"});
    ASSERT_TRUE(b.password_offer);
    answer_password_offer(b, true);
    EXPECT_FALSE(b.password_offer);
    ASSERT_TRUE(b.remember_request);
    EXPECT_EQ(b.remember_request->password, "s3cret");

    p.event(BrowserEvent::Disconnected{"Connection lost"});
    EXPECT_EQ(b.disconnect_reason, "Connection lost");
    EXPECT_FALSE(shows_connected_view(b));
}

// While a listing runs the status names its folder; the listing, once in,
// is the newest result and says so: an older result never comes back over
// it, and a result of the user's own that came meanwhile stays. A failure of
// the listing replaces it.
TEST(BrowserWindow, TheStatusNamesTheFolderBeingListed) {
    TempDir local;
    Played p(local.path());
    FileBrowser& b = p.browser;
    p.event(BrowserEvent::Connected{"/home/anna"});
    EXPECT_EQ(b.status, "Listing /home/anna\xE2\x80\xA6");
    p.event(BrowserEvent::Listing{"/home/anna", {folder_entry("docs")}});
    EXPECT_EQ(b.status, "Connected");

    // An older failure does not come back once the refresh is in.
    p.event(BrowserEvent::Failed{"Cannot delete /home/anna/x: denied"});
    press_button(b, BrowserButton::RemoteRefresh);
    EXPECT_EQ(b.status, "Listing /home/anna\xE2\x80\xA6");
    EXPECT_FALSE(b.failed);
    p.event(BrowserEvent::Listing{"/home/anna", {folder_entry("docs"), file_entry("x")}});
    EXPECT_EQ(b.status, "Listed /home/anna: 2 item(s)");
    EXPECT_FALSE(b.failed);

    // What the user did on this computer while the server was listed stays.
    press_button(b, BrowserButton::RemoteRefresh);
    navigate_local(b, local / "missing");
    const std::string local_failure = b.status;
    EXPECT_TRUE(b.failed);
    p.event(BrowserEvent::Listing{"/home/anna", {folder_entry("docs")}});
    EXPECT_EQ(b.status, local_failure);
    EXPECT_TRUE(b.failed);

    remote_double_click(b, 0);
    EXPECT_EQ(b.status, "Listing /home/anna/docs\xE2\x80\xA6");
    p.event(BrowserEvent::Failed{"Cancelled"});
    EXPECT_EQ(b.status, "Cancelled");

    // The listing that follows a command leaves the command's result alone.
    p.event(BrowserEvent::Done{"Uploaded 1 file(s)"});
    p.event(BrowserEvent::Listing{"/home/anna", {folder_entry("docs")}});
    EXPECT_EQ(b.status, "Uploaded 1 file(s)");
}

// A transfer into a folder that another browser shows lists it there again:
// this computer's folder at once, a folder of the same server through that
// browser's worker once it is free, its status left as it was.
TEST(BrowserWindow, OtherBrowsersListAFolderATransferChanged) {
    TempDir local, elsewhere;
    std::vector<Played> played;
    played.reserve(4);
    played.emplace_back(local.path(), 1);
    played.emplace_back(local.path(), 2);                       // the same server, the same folders
    played.emplace_back(elsewhere.path(), 3);                   // the same server, another local folder
    played.emplace_back(local.path(), 4, "other.example");      // another server
    for (Played& p : played) p.connect({file_entry("old.txt")});
    played[2].event(BrowserEvent::Listing{"/srv/other", {}});
    auto browsers = [&] {
        std::vector<FileBrowser> all;
        for (Played& p : played) all.push_back(std::move(p.browser));
        return all;
    };
    auto give_back = [&](std::vector<FileBrowser>& all) {
        for (std::size_t i = 0; i < played.size(); ++i) played[i].browser = std::move(all[i]);
    };

    // A download into this computer's folder.
    send_browser_command(played[0].browser,
                         BrowserCommand{BrowserCommand::Download{{{"/srv/new.txt", false}}, local.path()}});
    touch(local / "new.txt");
    played[0].event(BrowserEvent::Done{"Downloaded 1 file(s) to " + local.path().string()});
    std::vector<FileBrowser> all = browsers();
    list_changed_folders(all);
    give_back(all);
    auto lists = [](const LocalPane& pane, const std::string& name) {
        return std::ranges::any_of(pane.entries, [&](const RemoteEntry& e) { return e.name == name; });
    };
    EXPECT_TRUE(lists(played[1].browser.local_pane, "new.txt"));
    EXPECT_TRUE(lists(played[3].browser.local_pane, "new.txt"));  // this computer's folder, whatever the server
    EXPECT_FALSE(lists(played[2].browser.local_pane, "new.txt"));
    ASSERT_TRUE(played[0].command());  // the download itself
    for (Played& p : played) EXPECT_FALSE(p.command());

    // An upload into the server folder: the browser of that server showing it
    // lists it again; its status stays.
    played[1].browser.status = "Renamed";
    send_browser_command(played[0].browser, BrowserCommand{BrowserCommand::Upload{{local / "new.txt"}, "/srv"}});
    (void)played[0].command();
    played[0].event(BrowserEvent::Done{"Uploaded 1 file(s)"});
    all = browsers();
    list_changed_folders(all);
    give_back(all);
    auto listed = played[1].command();
    ASSERT_TRUE(listed);
    ASSERT_TRUE(std::holds_alternative<BrowserCommand::List>(listed->value));
    EXPECT_EQ(std::get<BrowserCommand::List>(listed->value).folder, "/srv");
    EXPECT_TRUE(played[1].browser.busy);
    played[1].event(BrowserEvent::Listing{"/srv", {file_entry("new.txt"), file_entry("old.txt")}});
    EXPECT_EQ(played[1].browser.status, "Renamed");
    EXPECT_EQ(played[1].browser.remote_entries.size(), 2u);
    EXPECT_FALSE(played[2].command());  // another folder of that server
    EXPECT_FALSE(played[3].command());  // another server
    EXPECT_FALSE(played[0].command());  // its own worker lists it already
}

TEST(BrowserWindow, AWorkerThatVanishesLeavesDisconnected) {
    TempDir local;
    Played p(local.path());
    p.send(BrowserEvent::Log{"banner\n"});
    p.events = Sender<BrowserEvent>();  // the worker's thread ended without a word
    apply_browser_events(p.browser);
    EXPECT_EQ(p.browser.log_text, "banner\n");
    EXPECT_EQ(p.browser.disconnect_reason, "Disconnected");
    EXPECT_EQ(p.browser.status, "Disconnected");
    EXPECT_FALSE(p.browser.busy);
}

TEST(BrowserWindow, TheLogIsCutAtACharacterBoundary) {
    // 8,002 bytes: the last 6,000 would start inside the é, so the cut moves past it.
    std::string log(2001, 'a');
    append_log(log, "\xC3\xA9" + std::string(5999, 'b'));
    EXPECT_EQ(log, std::string(5999, 'b'));
    std::string small = "x";
    append_log(small, std::string(7999, 'b'));
    EXPECT_EQ(small.size(), 8000u);  // at the limit nothing is cut
}

TEST(BrowserWindow, ClicksSelectWithShiftAndCtrl) {
    std::vector<std::size_t> s;
    click_row(s, 2, false, false);
    click_row(s, 5, true, false);
    EXPECT_EQ(s, (std::vector<std::size_t>{3, 4, 5, 2}));  // rows 2 to 5, row 2 the anchor
    click_row(s, 7, true, false);
    EXPECT_EQ(s, (std::vector<std::size_t>{3, 4, 5, 6, 7, 2}));
    click_row(s, 4, false, true);
    EXPECT_EQ(s, (std::vector<std::size_t>{3, 5, 6, 7, 2}));
    click_row(s, 9, false, true);
    EXPECT_EQ(s.back(), 9u);  // the new anchor
    click_row(s, 1, false, false);
    EXPECT_EQ(s, std::vector<std::size_t>{1});
}

TEST(BrowserWindow, DoubleClicksAndButtonsSendCommands) {
    TempDir local;
    fs::create_directory(local / "sub");
    touch(local / "up.txt", "hello");
    Played p(local.path());
    FileBrowser& b = p.browser;
    p.connect({folder_entry("docs"), file_entry("a.txt"), file_entry("b.txt")});

    remote_double_click(b, 0);
    auto list = p.command();
    ASSERT_TRUE(list);
    EXPECT_EQ(std::get<BrowserCommand::List>(list->value).folder, "/srv/docs");
    EXPECT_TRUE(b.busy);
    remote_double_click(b, 1);  // busy: ignored
    EXPECT_FALSE(p.command());
    p.event(BrowserEvent::Listing{"/srv", {folder_entry("docs"), file_entry("a.txt"), file_entry("b.txt")}});

    remote_double_click(b, 2);
    auto download = p.command();
    ASSERT_TRUE(download);
    const auto& d = std::get<BrowserCommand::Download>(download->value);
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_EQ(d.items[0].path, "/srv/b.txt");
    EXPECT_EQ(d.local_folder, local.path());
    p.event(BrowserEvent::Done{"Downloaded"});

    // A local folder opens even while the worker is busy; a local file uploads.
    b.busy = true;
    local_double_click(b, 0);
    EXPECT_EQ(b.local_pane.folder, local / "sub");
    press_button(b, BrowserButton::LocalUp);
    EXPECT_EQ(b.local_pane.folder, local.path());
    b.busy = false;
    local_double_click(b, 1);
    auto upload = p.command();
    ASSERT_TRUE(upload);
    const auto& u = std::get<BrowserCommand::Upload>(upload->value);
    EXPECT_EQ(u.paths, std::vector<fs::path>{local / "up.txt"});
    EXPECT_EQ(u.remote_folder, "/srv");

    // The server action row waits for the worker.
    b.remote_selection = {1};
    for (BrowserButton button : {BrowserButton::RemoteUp, BrowserButton::Download, BrowserButton::RemoteRename,
                                 BrowserButton::RemoteDelete, BrowserButton::RemotePermissions, BrowserButton::Upload})
        EXPECT_FALSE(button_enabled(b, button)) << static_cast<int>(button);
    EXPECT_TRUE(button_enabled(b, BrowserButton::LocalNewFolder));
}

TEST(BrowserWindow, ServerUpListsTheParent) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/user/", "/home"}, {"/home", "/"}, {"/", "/"}, {"docs", "/"}, {"", "/"}, {"/a/b", "/a"}};
    for (auto [folder, parent] : cases) EXPECT_EQ(server_parent(folder), parent) << folder;
}

TEST(BrowserWindow, NamesOfTheNameRow) {
    struct Case {
        const char* text;
        bool on_server;
        std::optional<std::string> name;
    };
    const Case cases[] = {{"  new one  ", false, "new one"}, {"a/b", true, std::nullopt}, {"..", true, std::nullopt},
                          {"   ", false, std::nullopt},      {"a\\b", false, std::nullopt}, {"a\\b", true, "a\\b"},
                          {".", false, std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(dialog_name(c.text, c.on_server), c.name) << c.text;
}

TEST(BrowserWindow, ServerRowsSendTheirCommandsOnlyWhenIdle) {
    TempDir local;
    Played p(local.path());
    FileBrowser& b = p.browser;
    RemoteEntry plain = file_entry("plain");
    RemoteEntry tool = file_entry("tool");
    tool.permissions = 0100755;
    RemoteEntry link = folder_entry("to-dir");
    link.is_link = true;
    p.connect({folder_entry("dir"), link, plain, tool});

    // New folder while a transfer runs: OK does nothing and the row stays.
    press_button(b, BrowserButton::RemoteNewFolder);
    b.input_text = " reports ";
    b.busy = true;
    EXPECT_FALSE(confirm_name_row(b));
    EXPECT_TRUE(std::holds_alternative<BrowserDialog::NewFolder>(b.dialog.value));
    b.busy = false;
    EXPECT_TRUE(confirm_name_row(b));
    EXPECT_EQ(std::get<BrowserCommand::MakeFolder>(p.command()->value).path, "/srv/reports");
    p.event(BrowserEvent::Listing{"/srv", b.remote_entries});

    b.remote_selection = {3};
    press_button(b, BrowserButton::RemoteRename);
    EXPECT_EQ(b.input_text, "tool");
    b.input_text = "tool2";
    EXPECT_TRUE(confirm_name_row(b));
    auto rename = std::get<BrowserCommand::Rename>(p.command()->value);
    EXPECT_EQ(rename.from, "/srv/tool");
    EXPECT_EQ(rename.to, "/srv/tool2");
    p.event(BrowserEvent::Listing{"/srv", b.remote_entries});

    // A link to a folder counts as a file when deleting: no folder count.
    b.remote_selection = {1, 2, 3};
    EXPECT_EQ(delete_question(b, true), "Delete 3 file(s) from the server?");
    b.remote_selection = {0, 2};
    EXPECT_EQ(delete_question(b, true),
              "Delete 2 item(s) from the server, including 1 folder(s) and everything in them?");
    press_button(b, BrowserButton::RemoteDelete);
    confirm_delete(b, true);
    auto del = std::get<BrowserCommand::Delete>(p.command()->value);
    ASSERT_EQ(del.items.size(), 2u);
    EXPECT_TRUE(del.items[0].is_dir);
    EXPECT_FALSE(del.items[1].is_dir);
    p.event(BrowserEvent::Listing{"/srv", b.remote_entries});

    // Permissions start from the entry's bits, else 0644.
    b.remote_selection = {3, 2};
    EXPECT_EQ(permissions_for_selection(b).mode, 0755u);
    b.remote_selection = {2};
    press_button(b, BrowserButton::RemotePermissions);
    auto& editing = std::get<BrowserDialog::EditPermissions>(b.dialog.value);
    EXPECT_EQ(editing.mode, 0644u);
    editing.mode |= 0100;
    // A new selection closes the row.
    remote_selection_changed(b);
    EXPECT_TRUE(std::holds_alternative<BrowserDialog::None>(b.dialog.value));
    press_button(b, BrowserButton::RemotePermissions);
    std::get<BrowserDialog::EditPermissions>(b.dialog.value).mode = 0750;
    apply_permissions(b);
    auto chmod = std::get<BrowserCommand::SetPermissions>(p.command()->value);
    EXPECT_EQ(chmod.paths, std::vector<std::string>{"/srv/plain"});
    EXPECT_EQ(chmod.mode, 0750u);
}

TEST(BrowserWindow, DroppedFilesUploadOnlyWhenIdleAndConnected) {
    TempDir local;
    Played p(local.path());
    FileBrowser& b = p.browser;
    b.dropped_files = {"/tmp/a"};
    upload_dropped_files(b);  // still connecting
    EXPECT_FALSE(p.command());
    EXPECT_TRUE(b.dropped_files.empty());
    p.connect({});
    b.busy = true;
    b.dropped_files = {"/tmp/a"};
    upload_dropped_files(b);  // a transfer runs: ignored, not queued
    EXPECT_FALSE(p.command());
    b.busy = false;
    upload_dropped_files(b);
    EXPECT_FALSE(p.command());
    b.dropped_files = {"/tmp/a", "/tmp/b c"};
    upload_dropped_files(b);
    auto upload = std::get<BrowserCommand::Upload>(p.command()->value);
    EXPECT_EQ(upload.paths, (std::vector<fs::path>{"/tmp/a", "/tmp/b c"}));
    EXPECT_EQ(upload.remote_folder, "/srv");

    const ScreenRect rect{10, 10, 100, 100};
    EXPECT_TRUE(is_pointer_over_browser(rect, std::pair{100.0F, 10.0F}));
    EXPECT_FALSE(is_pointer_over_browser(rect, std::pair{101.0F, 50.0F}));
    EXPECT_TRUE(is_pointer_over_browser(std::nullopt, std::pair{500.0F, 500.0F}));
    EXPECT_TRUE(is_pointer_over_browser(rect, std::nullopt));
}

TEST(BrowserWindow, AnswersGoToTheWorkerAndNeverIntoTheLog) {
    TempDir local;
    Played p(local.path());
    FileBrowser& b = p.browser;
    p.send(BrowserEvent::Log{"Password for anna@files.example: "});
    apply_browser_events(b);
    const AnswerPrompt prompt = answer_prompt(b.log_text);
    EXPECT_TRUE(prompt.question);
    EXPECT_TRUE(prompt.masked);
    b.answer_text = "s3cret";
    submit_answer(b);
    EXPECT_EQ(p.answers.try_recv(), "s3cret\r");
    EXPECT_EQ(b.answer_text, "");
    EXPECT_EQ(b.log_text, "Password for anna@files.example: \n");
    submit_answer(b);
    EXPECT_EQ(p.answers.try_recv(), "\r");  // an empty answer is a lone carriage return

    struct Case {
        const char* log;
        bool question, masked;
    };
    const Case cases[] = {
        {"anna@host's password: ", true, true},
        {"Enter passphrase for key '/k': ", true, true},
        {"Enter PIN: ", true, true},
        {"Are you sure you want to continue connecting (yes/no)? ", true, false},
        {"Enter passphrase for key '/k': \nAre you sure (YES/NO)?", true, false},
        {"Trust this certificate and connect (yes/no)? ", true, false},
        {"Logged in\n", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        const AnswerPrompt a = answer_prompt(c.log);
        EXPECT_EQ(a.question, c.question) << c.log;
        EXPECT_EQ(a.masked, c.masked) << c.log;
    }
}

TEST(BrowserWindow, CellTexts) {
    const std::pair<std::uint64_t, const char*> sizes[] = {{0, "0 B"},          {1023, "1023 B"},
                                                           {1024, "1.0 KB"},    {1536, "1.5 KB"},
                                                           {1048575, "1024.0 KB"}, {5ull << 30, "5.0 GB"},
                                                           {3ull << 50, "3072.0 TB"}};
    for (auto [n, text] : sizes) EXPECT_EQ(format_size(n), text) << n;
    EXPECT_EQ(format_permissions(0755, true), "drwxr-xr-x");
    EXPECT_EQ(format_permissions(0640, false), "-rw-r-----");

    // What a server names is shown as sent, its control characters visibly.
    const std::pair<std::string, std::string> names[] = {
        {"plain.txt", "plain.txt"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"red\x1b[31mtext", "red\\x1b[31mtext"},
        {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
        {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
        {"c1\xC2\x9B" "x", "c1\\u009bx"},
        {"del\x7F", "del\\x7f"},
    };
    for (const auto& [name, shown] : names) EXPECT_EQ(visible_name(name), shown);
    EXPECT_EQ(visible_name(std::string(1 << 20, 'n')), std::string(1024, 'n') + "\xE2\x80\xA6");
    RemoteEntry link = file_entry("target");
    link.is_link = true;
    EXPECT_EQ(listing_name(link), "target ->");
    EXPECT_EQ(listing_name(folder_entry("d")), "d/");

    // Windows cascade in six steps; their width follows the drawing area.
    EXPECT_EQ(default_browser_rect(1, 1200), (ScreenRect{96, 106, 996, 686}));
    EXPECT_EQ(default_browser_rect(7, 800).min_x, 96);
    EXPECT_EQ(default_browser_rect(7, 800).max_x - 96, 640);
    EXPECT_EQ(default_browser_rect(0, 1600).max_x - 60, 1040);
}

// The local changes: each works inside the folder shown.
class LocalChanges : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(outside_ / "secret");
        touch(outside_ / "secret" / "keep.txt");
        touch(shown_ / "a.txt");
        fs::create_directory(shown_ / "tree");
        touch(shown_ / "tree" / "inner.txt");
        // Links out of the folder: one in the tree, one beside it.
        fs::create_directory_symlink(outside_ / "secret", shown_ / "tree" / "escape");
        fs::create_directory_symlink(outside_ / "secret", shown_ / "link");
    }
    Played open() {
        Played p(shown_.path());
        p.connect({});
        return p;
    }
    static std::size_t index_of(const FileBrowser& b, const std::string& name) {
        for (std::size_t i = 0; i < b.local_pane.entries.size(); ++i)
            if (b.local_pane.entries[i].name == name) return i;
        ADD_FAILURE() << name << " is not listed";
        return 0;
    }
    TempDir shown_, outside_;
};

TEST_F(LocalChanges, DeletingATreeOrALinkNeverTouchesWhatLinksPointTo) {
    Played p = open();
    FileBrowser& b = p.browser;
    const std::size_t tree = index_of(b, "tree");
    const std::size_t link = index_of(b, "link");
    EXPECT_TRUE(b.local_pane.entries[link].is_link);
    EXPECT_TRUE(b.local_pane.entries[link].is_dir);
    b.local_pane.selection = {tree, link};
    // The link to a folder is not counted as a folder.
    EXPECT_EQ(delete_question(b, false),
              "Permanently delete 2 item(s) from this computer, including 1 folder(s) and everything in them?");
    confirm_delete(b, false);
    EXPECT_EQ(b.status, "Deleted 2 item(s)");
    EXPECT_FALSE(b.failed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(shown_ / "tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(shown_ / "link")));
    EXPECT_TRUE(fs::exists(outside_ / "secret" / "keep.txt"));
    EXPECT_TRUE(b.local_pane.selection.empty());
    EXPECT_EQ(b.local_pane.entries.size(), 1u);
}

TEST_F(LocalChanges, ADeleteStopsAtTheFirstItemThatCannotGo) {
    touch(shown_ / "z.txt");
    Played p = open();
    FileBrowser& b = p.browser;
    b.local_pane.selection = {index_of(b, "a.txt"), index_of(b, "link"), index_of(b, "z.txt")};
    fs::remove(shown_ / "link");  // gone behind the window's back
    confirm_delete(b, false);
    EXPECT_EQ(b.status, "Cannot delete " + (shown_ / "link").string() + ": " + os_error_text(ENOENT));
    EXPECT_TRUE(b.failed);
    EXPECT_FALSE(fs::exists(shown_ / "a.txt"));
    EXPECT_TRUE(fs::exists(shown_ / "z.txt"));
}

TEST_F(LocalChanges, NewFolderAndRenameStayInTheFolderShown) {
    Played p = open();
    FileBrowser& b = p.browser;
    press_button(b, BrowserButton::LocalNewFolder);
    b.input_text = "  fresh  ";
    ASSERT_TRUE(confirm_name_row(b));
    EXPECT_EQ(b.status, "Made folder " + (shown_ / "fresh").string());
    EXPECT_TRUE(fs::is_directory(shown_ / "fresh"));

    // A name that is a link already is refused, not followed.
    press_button(b, BrowserButton::LocalNewFolder);
    b.input_text = "link";
    ASSERT_TRUE(confirm_name_row(b));
    EXPECT_EQ(b.status, "Cannot make " + (shown_ / "link").string() + ": " + os_error_text(EEXIST));
    EXPECT_TRUE(b.failed);

    // Renaming to its own name, or onto another entry, renames nothing.
    b.local_pane.selection = {index_of(b, "a.txt")};
    press_button(b, BrowserButton::LocalRename);
    EXPECT_EQ(b.input_text, "a.txt");
    ASSERT_TRUE(confirm_name_row(b));
    EXPECT_EQ(b.status, (shown_ / "a.txt").string() + " already exists");
    b.local_pane.selection = {index_of(b, "a.txt")};
    press_button(b, BrowserButton::LocalRename);
    b.input_text = "link";
    ASSERT_TRUE(confirm_name_row(b));
    EXPECT_EQ(b.status, (shown_ / "link").string() + " already exists");
    EXPECT_TRUE(fs::is_symlink(shown_ / "link"));

    // Renaming a link renames the link; its target keeps its name.
    b.local_pane.selection = {index_of(b, "link")};
    press_button(b, BrowserButton::LocalRename);
    b.input_text = "renamed";
    ASSERT_TRUE(confirm_name_row(b));
    EXPECT_EQ(b.status, "Renamed");
    EXPECT_TRUE(fs::is_symlink(shown_ / "renamed"));
    EXPECT_TRUE(fs::exists(outside_ / "secret" / "keep.txt"));
    // The refreshed listing still selects the entry by its old name: gone now.
    EXPECT_TRUE(b.local_pane.selection.empty());
}

}  // namespace
}  // namespace kv
