// File browser windows in the main window's frame on the headless harness,
// opened through the program's own commands and wiring, against real
// servers on loopback: sshd (SFTP), pyftpdlib (FTP) and vsftpd (FTP over
// TLS), and a scripted server that sends what no good server would.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "app/connect.hpp"
#include "app/status.hpp"
#include "core/secret.hpp"
#include "app/tab_commands.hpp"
#include "files/peers.hpp"
#include "files/sftp_relay.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/drawn_text.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "core/text.hpp"
#include "ui/hosted_windows.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostedWindows;
using test::read_file;
using test::write_file;

std::uint32_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

const RemoteEntry* entry_named(const std::vector<RemoteEntry>& entries, const std::string& name) {
    for (const RemoteEntry& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

// A server folder with a 5 MB file, an empty one, a folder, and a folder
// holding a link to another folder whose file must outlive any delete.
void fill_server_folder(const fs::path& root) {
    write_file(root / "big.bin", test::random_bytes(5 * 1024 * 1024, 47));
    write_file(root / "empty.txt", "");
    ::chmod((root / "empty.txt").c_str(), 0644);
    fs::create_directories(root / "docs");
    write_file(root / "docs" / "readme.txt", "read me");
    fs::create_directories(root / "target");
    write_file(root / "target" / "keep.txt", "keep");
    fs::create_directories(root / "tree");
    write_file(root / "tree" / "inner.txt", "inner");
    fs::create_directory_symlink("../target", root / "tree" / "escape");
}

// --- SFTP against the sshd fixture ---

class BrowserOnSftp : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = test::SshdServer::start(sshd_options());
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
        auto key = test::make_key_pair(server_->home() / ".ssh", "id_ed25519", "ed25519");
        ASSERT_TRUE(key) << key.error();
        server_->authorize(key->public_line);
        key_ = *key;
        env_.set("HOME", server_->home().string());
        env_.set("SSH_AUTH_SOCK", std::nullopt);
        test::write_text_file(known_hosts(), server_->known_hosts_line("ed25519") + "\n");
        fill_server_folder(remote_.path());
        write_file(local_ / "up.txt", "going up");
    }
    virtual test::SshdOptions sshd_options() { return {}; }
    std::string known_hosts() const { return (server_->home() / ".ssh" / "known_hosts").string(); }
    SessionProfile profile() const {
        SessionProfile p;
        p.name = "sftp test";
        p.protocol = Protocol::Ssh2;
        p.hostname = "127.0.0.1";
        p.port = server_->port();
        passwd* pw = ::getpwuid(::geteuid());
        p.username = pw ? pw->pw_name : "root";
        p.known_hosts_file = known_hosts();
        p.ssh_ignore_config = true;
        p.identity_file = key_.private_key.string();
        p.keepalive_seconds = 0;
        p.download_dir = local_.path().string();
        return p;
    }
    // Opens the browser with the SFTP Browser command and shows the server folder.
    void open_in_server_folder(HostedWindows& w) {
        open_sftp_browser_for_tab(w.app, profile());
        ASSERT_EQ(w.app.file_browsers.size(), 1u);
        EXPECT_EQ(w.browser().protocol_label, "SFTP");
        ASSERT_TRUE(w.settled()) << w.browser().log_text;
        ASSERT_TRUE(w.browser().connected) << w.browser().status << "\n" << w.browser().log_text;
        w.type_into(w.browser_window() + "/panes/server/##remote-path", remote_.path().string(), true, true);
        ASSERT_TRUE(w.frames_until([&] { return w.browser().remote_folder == remote_.path().string() && !w.browser().busy; }))
            << w.browser().status;
    }

    std::unique_ptr<test::SshdServer> server_;
    test::KeyPair key_;
    test::EnvGuard env_;
    test::TempDir remote_, local_;
};

// sshd serves SFTP through the tests' relay, which leaves every READDIR of a
// folder named "stalled" unanswered.
class BrowserOnStalledSftp : public BrowserOnSftp {
protected:
    test::SshdOptions sshd_options() override {
        test::write_file(scripts_ / "relay.py", test::kSftpRelayScript);
        test::write_file(scripts_ / "mode", "stall-readdir stalled");
        test::SshdOptions options;
        options.config_lines = {"ForceCommand /usr/bin/python3 " + (scripts_ / "relay.py").string() + " " +
                                (scripts_ / "mode").string()};
        return options;
    }
    test::TempDir scripts_;
};

// A listing the server never answers shows Cancel beside the busy status,
// and Cancel ends it at once with the session still serving.
// Cancel pressed in the moment between the window sending a command and the
// worker taking it ends that command too: the worker used to clear the flag
// when it took the command, and such a listing then waited for its silence
// limit.
TEST_F(BrowserOnStalledSftp, ACancelBeforeTheWorkerTakesTheCommandStillEndsIt) {
    fs::create_directory(remote_ / "stalled");
    HostedWindows w;
    ASSERT_NO_FATAL_FAILURE(open_in_server_folder(w));
    FileBrowser& b = w.browser();
    ASSERT_TRUE(b.cancel);
    // What the window does, with the press placed before the worker's turn.
    b.busy = true;
    b.cancel->store(true);
    ASSERT_TRUE(b.commands.send(BrowserCommand{BrowserCommand::List{(remote_ / "stalled").string()}}));
    ASSERT_TRUE(w.frames_until([&] { return !b.busy; }, 5s)) << b.status;
    EXPECT_EQ(b.status, "Cancelled");

    // The next command starts with the flag cleared and is served.
    w.click_entry(true, "docs", true);
    ASSERT_TRUE(w.frames_until([&] { return b.remote_folder == remote_.path().string() + "/docs" && !b.busy; }))
        << b.status;
    EXPECT_TRUE(entry_named(b.remote_entries, "readme.txt"));
}

TEST_F(BrowserOnStalledSftp, CancelEndsAListingTheServerLeftUnanswered) {
    fs::create_directory(remote_ / "stalled");
    write_file(remote_ / "stalled" / "inside.txt", "x");
    HostedWindows w;
    ASSERT_NO_FATAL_FAILURE(open_in_server_folder(w));
    FileBrowser& b = w.browser();
    w.click_entry(true, "stalled", true);
    ASSERT_TRUE(w.frames_until([&] { return b.busy; }));
    for (int i = 0; i < 10; ++i) w.frame();
    ASSERT_TRUE(b.busy) << b.status;
    // Beside the Cancel button the status says what runs.
    EXPECT_EQ(b.status, "Listing " + remote_.path().string() + "/stalled\xE2\x80\xA6");
    ImGui::SetCurrentContext(w.harness->context());
    const auto runs = test::drawn_texts(w.harness->draw_data());
    EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const test::DrawnText& run) {
        return run.text == "Listing" + remote_.path().string() + "/stalled\xE2\x80\xA6";
    }));
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(w.click_browser(w.bottom() + "Cancel"));
    ASSERT_TRUE(w.frames_until([&] { return !b.busy; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 2s);
    EXPECT_EQ(b.status, "Cancelled");
    EXPECT_EQ(b.remote_folder, remote_.path().string());

    w.click_entry(true, "docs", true);
    ASSERT_TRUE(w.frames_until([&] { return b.remote_folder == remote_.path().string() + "/docs" && !b.busy; }));
    EXPECT_TRUE(entry_named(b.remote_entries, "readme.txt"));
}

TEST_F(BrowserOnSftp, ListsChangesFolderAndMovesFilesBothWays) {
    HostedWindows w;
    ASSERT_NO_FATAL_FAILURE(open_in_server_folder(w));
    FileBrowser& b = w.browser();
    EXPECT_EQ(b.status, "Listed " + remote_.path().string() + ": " + std::to_string(b.remote_entries.size()) + " item(s)");
    ASSERT_TRUE(entry_named(b.remote_entries, "docs"));
    EXPECT_TRUE(entry_named(b.remote_entries, "docs")->is_dir);

    // Into a folder by double click, and back up.
    w.click_entry(true, "docs", true);
    ASSERT_TRUE(w.frames_until([&] { return b.remote_folder == remote_.path().string() + "/docs" && !b.busy; }));
    EXPECT_TRUE(entry_named(b.remote_entries, "readme.txt"));
    w.click_browser("panes/server/Up");
    ASSERT_TRUE(w.frames_until([&] { return b.remote_folder == remote_.path().string() && !b.busy; }));

    // A 5 MB file by double click, an empty one by its button.
    w.click_entry(true, "big.bin", true);
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(b.status, "Downloaded 1 file(s) to " + local_.path().string());
    EXPECT_EQ(test::file_sha256(local_ / "big.bin"), test::file_sha256(remote_ / "big.bin"));
    EXPECT_TRUE(entry_named(b.local_pane.entries, "big.bin"));  // this computer is listed again
    w.click_entry(true, "empty.txt");
    w.click_browser("panes/server/<< Download");
    ASSERT_TRUE(w.idle());
    EXPECT_TRUE(fs::exists(local_ / "empty.txt"));
    EXPECT_EQ(fs::file_size(local_ / "empty.txt"), 0u);
    EXPECT_FALSE(fs::exists(local_ / "empty.txt.part"));

    // Up by the button, and by dropping a file on the window.
    w.click_entry(false, "up.txt");
    w.click_browser("panes/local/Upload >>");
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(b.status, "Uploaded 1 file(s)");
    EXPECT_EQ(read_file(remote_ / "up.txt"), "going up");
    EXPECT_TRUE(w.frames_until([&] { return entry_named(b.remote_entries, "up.txt") != nullptr; }));

    write_file(local_ / "dropped.txt", "dropped");
    const ScreenRect at = w.browser_rect();
    w.harness->push(PointerMoveEvent{(at.min_x + at.max_x) / 2, (at.min_y + at.max_y) / 2});
    w.window.drop = {(local_ / "dropped.txt").string()};
    w.frame();
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(read_file(remote_ / "dropped.txt"), "dropped");

    // A drop outside the browser is not the browser's.
    write_file(local_ / "elsewhere.txt", "no");
    w.harness->push(PointerMoveEvent{at.max_x + 20, at.max_y + 20});
    w.window.drop = {(local_ / "elsewhere.txt").string()};
    w.frame();
    EXPECT_FALSE(b.busy);
    EXPECT_FALSE(fs::exists(remote_ / "elsewhere.txt"));
}

TEST_F(BrowserOnSftp, FolderRenameDeleteAndPermissionsRows) {
    HostedWindows w;
    ASSERT_NO_FATAL_FAILURE(open_in_server_folder(w));
    FileBrowser& b = w.browser();
    const std::string bar = w.bottom();

    w.click_browser("panes/server/New Folder\xE2\x80\xA6");
    w.type_into(w.browser_window() + "/" + bar + "##name", "  made  ");
    // Escape in the name field does nothing: only Cancel closes the row.
    w.harness->press_key(Key::Escape);
    EXPECT_EQ(b.input_text, "  made  ");
    EXPECT_TRUE(std::holds_alternative<BrowserDialog::NewFolder>(b.dialog.value));
    w.harness->type_text("x");
    EXPECT_EQ(b.input_text, "  made  x") << "the field keeps the keyboard";
    w.harness->press_key(Key::Backspace);
    w.click_browser(bar + "OK");
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(b.status, "Made folder " + remote_.path().string() + "/made");
    EXPECT_TRUE(fs::is_directory(remote_ / "made"));

    ASSERT_TRUE(w.frames_until([&] { return entry_named(b.remote_entries, "made") != nullptr; }));
    w.click_entry(true, "made");
    w.click_browser("panes/server/Rename\xE2\x80\xA6");
    EXPECT_EQ(b.input_text, "made");
    w.type_into(w.browser_window() + "/" + bar + "##name", "-new");
    w.harness->press_key(Key::Escape);
    EXPECT_EQ(b.input_text, "made-new");
    EXPECT_TRUE(std::holds_alternative<BrowserDialog::RenameEntry>(b.dialog.value));
    w.type_into(w.browser_window() + "/" + bar + "##name", "renamed", true, true);
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(b.status, "Renamed");
    EXPECT_TRUE(fs::is_directory(remote_ / "renamed"));
    // The listing after the change comes just after the Done, and closes rows.
    ASSERT_TRUE(w.frames_until([&] { return entry_named(b.remote_entries, "renamed") != nullptr; }));

    // Permissions: the owner's run box on a 0644 file; the mode comes back over SFTP.
    w.click_entry(true, "empty.txt");
    w.click_browser("panes/server/Permissions\xE2\x80\xA6");
    w.click_browser(bar + "Owner/run");
    EXPECT_EQ(std::get<BrowserDialog::EditPermissions>(b.dialog.value).mode, 0744u);
    w.click_browser(bar + "Apply");
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(b.status, "Permissions set to 0744 on 1 item(s)");
    EXPECT_EQ(mode_of(remote_ / "empty.txt"), 0744u);
    // The listing after the change arrives just after the Done.
    EXPECT_TRUE(w.frames_until([&] {
        const RemoteEntry* e = entry_named(b.remote_entries, "empty.txt");
        return e && e->permissions == 0744u;
    }));

    // A folder holding a link to another folder: the link goes, its target stays.
    w.click_entry(true, "tree");
    w.click_browser("panes/server/Delete\xE2\x80\xA6");
    EXPECT_EQ(delete_question(b, true),
              "Delete 1 item(s) from the server, including 1 folder(s) and everything in them?");
    w.click_browser(bar + "Delete");
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(b.status, "Deleted 1 item(s)");
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote_ / "tree")));
    EXPECT_EQ(read_file(remote_ / "target" / "keep.txt"), "keep");
}

// --- FTP against pyftpdlib ---

// A saved FTP session for a server on loopback.
SessionProfile ftp_session(std::uint64_t id, std::uint16_t port, std::string user, const fs::path& download_dir,
                           bool tls = false) {
    SessionProfile p;
    p.id = id;
    p.name = "Office FTP";
    p.protocol = Protocol::Ftp;
    p.hostname = "127.0.0.1";
    p.port = port;
    p.username = std::move(user);
    p.ftp_tls = tls;
    p.download_dir = download_dir.string();
    return p;
}

// Answers the password prompt in the answer row, which has the keyboard by itself.
void answer_password(HostedWindows& w, const std::string& password) {
    ASSERT_TRUE(w.frames_until([&] { return w.browser().log_text.ends_with("Password for kelvaran@127.0.0.1: "); }))
        << w.browser().log_text;
    w.frame();
    EXPECT_TRUE(answer_prompt(w.browser().log_text).masked);
    w.harness->type_text(password);
    w.harness->press_key(Key::Enter);
    EXPECT_EQ(w.browser().log_text.find(password), std::string::npos);
}

TEST(BrowserOnFtp, CancelHalfWayKeepsThePartThatResumes) {
    test::TempDir served, local;
    fill_server_folder(served.path());
    test::PyFtpServer server(served.path(), "kelvaran", "pw", "slow");
    ASSERT_TRUE(server.ok()) << server.log();
    HostedWindows w;
    connect_profile(w.app, ftp_session(3, server.port(), "kelvaran", local.path()));
    ASSERT_EQ(w.app.file_browsers.size(), 1u);
    EXPECT_EQ(w.browser().protocol_label, "FTP");
    answer_password(w, "pw");
    ASSERT_TRUE(w.settled());
    FileBrowser& b = w.browser();
    ASSERT_TRUE(b.connected) << b.status << "\n" << b.log_text;
    ASSERT_TRUE(b.password_offer);
    w.click_browser("No");
    EXPECT_FALSE(b.password_offer);
    EXPECT_FALSE(b.remember_request);

    w.click_entry(true, "big.bin", true);
    ASSERT_TRUE(w.frames_until([&] { return b.progress && b.progress->done > 0; }));
    w.click_browser(w.bottom() + "Cancel");
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(b.status, "Cancelled. Start the same transfer again to resume it.");
    EXPECT_TRUE(b.failed);
    EXPECT_FALSE(fs::exists(local / "big.bin"));
    const auto kept = fs::file_size(local / "big.bin.part");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 5u * 1024 * 1024);

    w.click_entry(true, "big.bin", true);
    ASSERT_TRUE(w.idle(0, 120s));
    EXPECT_EQ(b.status, "Downloaded 1 file(s) to " + local.path().string() + " (1 resumed)");
    EXPECT_EQ(test::file_sha256(local / "big.bin"), test::file_sha256(served / "big.bin"));
    EXPECT_FALSE(fs::exists(local / "big.bin.part"));
}

// An FTP browser logged in with a typed password, the offer to remember it
// shown, in the harness's main window.
class BrowserWithOffer : public ::testing::Test {
protected:
    void SetUp() override {
        fill_server_folder(served_.path());
        ASSERT_TRUE(server_.ok()) << server_.log();
        connect_profile(w_.app, ftp_session(3, server_.port(), "kelvaran", local_.path()));
        answer_password(w_, "pw");
        ASSERT_TRUE(w_.settled());
        ASSERT_TRUE(w_.browser().connected) << w_.browser().log_text;
        ASSERT_TRUE(w_.browser().password_offer);
        w_.frame();
        ImGui::SetCurrentContext(w_.harness->context());
    }
    // Where each of these texts begins in the last frame.
    std::vector<ImVec2> places(const std::vector<std::string>& texts) {
        std::vector<ImVec2> found;
        for (const std::string& text : texts) {
            const auto runs = test::runs_with(w_.harness->draw_data(), text);
            found.push_back(runs.empty() ? ImVec2(-1, -1) : runs.front().min);
        }
        return found;
    }

    test::TempDir served_, local_;
    test::PyFtpServer server_{served_.path(), "kelvaran", "pw"};
    HostedWindows w_;
};

// Answering the offer moves nothing under the pointer: the panes, their
// rows and the status stay where they were drawn.
TEST_F(BrowserWithOffer, AnsweringTheOfferMovesNothing) {
    const std::vector<std::string> texts{"This computer", "Server: kelvaran@127.0.0.1", "big.bin", "Upload >>",
                                         "Drop files here to upload"};
    const auto before = places(texts);
    for (const ImVec2& at : before) ASSERT_GE(at.y, 0);
    ASSERT_TRUE(w_.click_browser("No"));
    w_.frame();
    EXPECT_FALSE(w_.browser().password_offer);
    const auto after = places(texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(after[i].x, before[i].x) << texts[i];
        EXPECT_EQ(after[i].y, before[i].y) << texts[i];
    }
}

// A status too long for the row wraps before the drop hint instead of
// running under it, and every word of it is drawn.
TEST_F(BrowserWithOffer, ALongStatusWrapsBeforeTheDropHint) {
    FileBrowser& b = w_.browser();
    const std::string status =
        "Uploaded 1 file(s). The old file is kept as /srv/ftp/incoming/reports/2026/quarterly-summary-final.pdf"
        ".kelvaran-old-2: the server did not remove it. /srv/ftp/incoming/reports/2026/quarterly-summary-final.pdf"
        ".part on the server is a symbolic link, so it was not resumed: a new part was started.";
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed);
        b.status = status;
        b.failed = failed;
        w_.frame();
        const auto hints = test::runs_with(w_.harness->draw_data(), "Drop files here to upload");
        ASSERT_EQ(hints.size(), 1u);
        const test::DrawnText& hint = hints.front();
        // The status's runs: its lines, in its colour in the browser's bottom bar.
        const ImU32 colour = ImGui::ColorConvertFloat4ToU32(
            to_imgui_vec4(failed ? current_palette().error : current_palette().text));
        std::string words;
        for (char c : status)
            if (c != ' ') words += c;
        const ScreenRect window = w_.browser_rect();
        std::string drawn;
        int lines = 0;
        for (const test::DrawnText& run : test::drawn_texts(w_.harness->draw_data())) {
            if (run.colour != colour || run.min.y < hint.min.y - 2 || run.min.x < window.min_x ||
                run.max.x > window.max_x || words.find(run.text) == std::string::npos)
                continue;
            ++lines;
            drawn += run.text;
            const bool apart = run.max.x <= hint.min.x || run.min.x >= hint.max.x || run.max.y <= hint.min.y ||
                               run.min.y >= hint.max.y;
            EXPECT_TRUE(apart) << run.text;
        }
        EXPECT_EQ(drawn, words);
        EXPECT_GE(lines, 2);
    }
    // A status of a mebibyte (no sentence of the program's comes near one)
    // shows how it begins in the box of three lines, frame after frame.
    b.status = "Unsafe file name: /srv/" + std::string(1 << 20, 'n');
    for (int i = 0; i < 3; ++i) w_.frame();
    EXPECT_FALSE(test::runs_with(w_.harness->draw_data(), "Unsafe file name:").empty());
}

TEST(BrowserOnFtp, DeleteRemovesALinkThatTheListingCallsAFolderAsALink) {
    // pyftpdlib's MLSD reports a link to a folder as "type=dir".
    test::TempDir served, local;
    fill_server_folder(served.path());
    test::PyFtpServer server(served.path(), "kelvaran", "pw");
    ASSERT_TRUE(server.ok()) << server.log();
    HostedWindows w;
    connect_profile(w.app, ftp_session(3, server.port(), "kelvaran", local.path()));
    answer_password(w, "pw");
    ASSERT_TRUE(w.settled());
    FileBrowser& b = w.browser();
    ASSERT_TRUE(b.connected) << b.log_text;

    w.click_entry(true, "tree");
    w.click_browser("panes/server/Delete\xE2\x80\xA6");
    w.click_browser(w.bottom() + "Delete");
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(b.status, "Deleted 1 item(s)") << server.log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(served / "tree")));
    EXPECT_EQ(read_file(served / "target" / "keep.txt"), "keep");
}

// --- FTP over TLS against vsftpd ---

TEST(BrowserOnFtps, CertificateQuestionThenFolderWork) {
    if (::geteuid() != 0) GTEST_SKIP() << "vsftpd needs root";
    test::Vsftpd server;
    ASSERT_TRUE(server.ok()) << server.log();
    test::TempDir config, local;
    test::EnvGuard env;
    env.set("KELVARAN_CONFIG", config.path().string());
    fs::create_directories(server.pub() / "target");
    write_file(server.pub() / "target" / "keep.txt", "keep");
    ::chmod((server.pub() / "target").c_str(), 0777);
    write_file(local / "dropped.txt", "over TLS");

    HostedWindows w;
    connect_profile(w.app, ftp_session(4, server.port(), "", local.path(), true));
    FileBrowser& b = w.browser();
    ASSERT_TRUE(w.frames_until([&] { return b.log_text.ends_with("(yes/no)? "); })) << b.log_text;
    // The question names the certificate, and the answer field shows what is typed.
    EXPECT_NE(b.log_text.find("is not known yet.\nIssued to: CN=localhost\nIssued by: CN=localhost\nValid: "),
              std::string::npos)
        << b.log_text;
    w.frame();
    EXPECT_FALSE(answer_prompt(b.log_text).masked);
    w.harness->type_text("yes");
    w.harness->press_key(Key::Enter);
    ASSERT_TRUE(w.settled());
    ASSERT_TRUE(b.connected) << b.status << "\n" << b.log_text << server.log();
    EXPECT_FALSE(b.password_offer);  // anonymous: nothing to remember
    EXPECT_NE(read_file(config / "known_ftp_certificates").find("127.0.0.1:" + std::to_string(server.port())),
              std::string::npos);

    w.click_entry(true, "pub", true);
    ASSERT_TRUE(w.frames_until([&] { return b.remote_folder == "/pub" && !b.busy; }));
    const ScreenRect at = w.browser_rect();
    w.harness->push(PointerMoveEvent{(at.min_x + at.max_x) / 2, (at.min_y + at.max_y) / 2});
    w.window.drop = {(local / "dropped.txt").string()};
    w.frame();
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(read_file(server.pub() / "dropped.txt"), "over TLS") << b.status;

    w.click_browser("panes/server/New Folder\xE2\x80\xA6");
    w.type_into(w.browser_window() + "/" + w.bottom() + "##name", "made", false, true);
    ASSERT_TRUE(w.idle());
    ASSERT_TRUE(fs::is_directory(server.pub() / "made")) << b.status;
    ASSERT_TRUE(w.frames_until([&] { return entry_named(b.remote_entries, "made") != nullptr; }));
    fs::create_directory_symlink("../target", server.pub() / "made" / "escape");
    w.click_browser("panes/server/Refresh");
    ASSERT_TRUE(w.idle());
    w.click_entry(true, "made");
    w.click_browser("panes/server/Delete\xE2\x80\xA6");
    w.click_browser(w.bottom() + "Delete");
    ASSERT_TRUE(w.idle());
    EXPECT_EQ(b.status, "Deleted 1 item(s)");
    EXPECT_FALSE(fs::exists(fs::symlink_status(server.pub() / "made")));
    EXPECT_EQ(read_file(server.pub() / "target" / "keep.txt"), "keep");
}

// --- What no good server sends ---

// One FTP session: a listing with a line of a megabyte (left out), names with "/",
// "..", control characters and bytes that are not UTF-8, and a file whose
// data connection ends a third of the way, with the reply `ending`.
constexpr char kOddServerScript[] = R"PY(
import socket, sys
ending = sys.argv[1]
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
data = socket.socket(); data.bind(("127.0.0.1", 0)); data.listen(4)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
f = conn.makefile("rb")
def say(t): conn.sendall((t + "\r\n").encode())
line = lambda name, size=5: b"-rw-r--r-- 1 u g %d Jan  1  2020 " % size + name + b"\r\n"
listing = (line(b"x" * (1 << 20)) + line(b"a/b") + line(b"..") + line(b"esc\x1b[31mred") + line(b"bad\xffbyte")
           + line(b"cut.bin", 900000))
say("220 odd server")
while True:
    raw = f.readline()
    if not raw: break
    cmd = raw.decode("latin-1").strip(); verb = cmd.split(" ")[0].upper()
    if verb == "USER": say("230 in")
    elif verb == "FEAT": say("211 no features")
    elif verb == "PWD": say('257 "/" is the folder')
    elif verb in ("TYPE", "OPTS", "NOOP", "CWD"): say("200 ok" if verb != "CWD" else "250 ok")
    elif verb == "EPSV": say("229 Entering Extended Passive Mode (|||%d|)" % data.getsockname()[1])
    elif verb == "LIST":
        say("150 here"); d, _ = data.accept(); d.sendall(listing); d.close(); say("226 done")
    elif verb == "SIZE": say("213 900000" if cmd.endswith("cut.bin") else "213 5")
    elif verb == "MDTM": say("550 no time")
    elif verb == "RETR":
        say("150 sending"); d, _ = data.accept(); d.sendall(b"y" * 300000); d.close()
        say("426 Connection closed; transfer aborted." if ending == "426" else "226 all done, honestly")
    elif verb == "QUIT": say("221 bye"); break
    else: say("502 no")
)PY";

TEST(BrowserOnOddFtp, StrangeNamesAndAnEarlyEndLeaveNothingUnderTheFinalName) {
    for (const std::string ending : {"426", "226"}) {
        SCOPED_TRACE(ending);
        test::TempDir dir, local;
        write_file(dir / "server.py", kOddServerScript);
        test::Child child({"/usr/bin/python3", (dir / "server.py").string(), ending}, dir / "out", dir / "err");
        const std::uint16_t port = test::wait_for_port_line(child, dir / "out");
        ASSERT_NE(port, 0) << read_file(dir / "err");
        HostedWindows w;
        connect_profile(w.app, ftp_session(6, port, "odd", local.path()));
        ASSERT_TRUE(w.settled());
        FileBrowser& b = w.browser();
        ASSERT_TRUE(b.connected) << b.status << "\n" << b.log_text << read_file(dir / "err");
        for (int i = 0; i < 3; ++i) w.frame();  // the grid draws them all

        for (const RemoteEntry& e : b.remote_entries) EXPECT_LE(e.name.size(), 255u);
        EXPECT_EQ(b.listing_note, "Left out 1 entry(s) whose names are longer than 255 bytes.");
        ImGui::SetCurrentContext(w.harness->context());
        EXPECT_FALSE(test::runs_with(w.harness->draw_data(), "Left out 1 entry(s)").empty());  // over the server pane
        ASSERT_TRUE(entry_named(b.remote_entries, "esc\x1b[31mred"));
        EXPECT_EQ(listing_name(*entry_named(b.remote_entries, "esc\x1b[31mred")), "esc\\x1b[31mred");
        EXPECT_TRUE(entry_named(b.remote_entries, "bad\xEF\xBF\xBD" "byte"));

        // Whatever the names, nothing lands outside the chosen folder.
        for (const char* name : {"a/b", ".."}) {
            if (!entry_named(b.remote_entries, name)) continue;
            w.click_entry(true, name, true);
            ASSERT_TRUE(w.idle());
        }
        EXPECT_FALSE(fs::exists(local.path().parent_path() / "b"));

        w.click_entry(true, "cut.bin", true);
        ASSERT_TRUE(w.idle());
        EXPECT_TRUE(b.failed);
        EXPECT_TRUE(b.status.starts_with("cut.bin: ") || b.status.starts_with("Cannot download")) << b.status;
        EXPECT_FALSE(fs::exists(local / "cut.bin"));
        EXPECT_EQ(fs::file_size(local / "cut.bin.part"), 300000u);  // kept, to be resumed
    }
}

// Runs the current test again in a child process with the given command in
// front of it (a private mount space, a private session bus...).
void run_again_in_child(std::vector<std::string> front, std::vector<EnvChange> env, std::optional<std::string> input = {}) {
    auto exe = current_exe_path();
    ASSERT_TRUE(exe);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    RunOptions options;
    options.timeout = std::chrono::seconds(240);
    options.env = std::move(env);
    options.env.push_back({"KELVARAN_TEST_CHILD", "1"});
    options.input = std::move(input);
    front.push_back(exe->string());
    front.push_back("--gtest_filter=" + filter);
    auto run = run_program(front, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out << run->err;
}

bool in_child() { return env_var("KELVARAN_TEST_CHILD").has_value(); }

TEST(BrowserOnFtp, AFullLocalDiskFailsClearlyAndKeepsNoFinalFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (!in_child()) return run_again_in_child({"unshare", "--mount", "--propagation", "private", "--"}, {});
    test::TempDir served, local;
    fill_server_folder(served.path());
    ASSERT_EQ(::mount("tmpfs", local.path().c_str(), "tmpfs", 0, "size=1m"), 0) << last_os_error();
    {
        test::PyFtpServer server(served.path(), "kelvaran", "pw");
        ASSERT_TRUE(server.ok()) << server.log();
        HostedWindows w;
        connect_profile(w.app, ftp_session(3, server.port(), "kelvaran", local.path()));
        answer_password(w, "pw");
        ASSERT_TRUE(w.settled());
        FileBrowser& b = w.browser();
        ASSERT_TRUE(b.connected) << b.log_text;
        w.click_entry(true, "big.bin", true);
        ASSERT_TRUE(w.idle());
        EXPECT_EQ(b.status, "big.bin: " + os_error_text(ENOSPC));
        EXPECT_TRUE(b.failed);
        EXPECT_FALSE(fs::exists(local / "big.bin"));
    }
    ::umount(local.path().c_str());
}

// The remembered password, against a throwaway keyring on a private session bus.
TEST(BrowserOnFtp, RememberedPasswordIsInTheKeyringAndTheNextLoginUsesIt) {
    if (!in_child()) {
        ASSERT_TRUE(find_program("dbus-run-session") && find_program("gnome-keyring-daemon"))
            << "scripts/deps.sh installs dbus and gnome-keyring";
        test::TempDir home;
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        return run_again_in_child(
            {"dbus-run-session", "--", "sh", "-c",
             "gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90; exec \"$@\" </dev/null",
             "sh"},
            {{"HOME", home.path().string()},
             {"XDG_DATA_HOME", (home / "data").string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"XDG_RUNTIME_DIR", (home / "run").string()},
             {"KELVARAN_CONFIG", (home / "kelvaran").string()},
             {"DISPLAY", std::nullopt},
             {"GNOME_KEYRING_CONTROL", std::nullopt}},
            "throwaway-keyring-password");
    }
    test::TempDir served, local;
    fill_server_folder(served.path());
    test::PyFtpServer server(served.path(), "kelvaran", "pw \xC3\xA9");
    ASSERT_TRUE(server.ok()) << server.log();
    Settings settings = default_settings();
    settings.sessions = {ftp_session(5, server.port(), "kelvaran", local.path())};
    HostedWindows w(settings, true);
    connect_profile(w.app, w.app.settings.sessions[0]);
    answer_password(w, "pw \xC3\xA9");
    ASSERT_TRUE(w.settled());
    ASSERT_TRUE(w.browser().connected) << w.browser().log_text;
    ASSERT_TRUE(w.browser().password_offer);
    w.click_browser("Remember password");
    // The password store answers in a later frame.
    EXPECT_TRUE(w.frames_until([&] { return visible_status(w.app) != kWaitingForPasswordStore; }));
    EXPECT_EQ(visible_status(w.app), "Password remembered as credential \"FTP Office FTP\" (Tools > Credentials)");

    auto looked_up = run_program({"secret-tool", "lookup", "target", "Kelvaran/FTP Office FTP", "user", "kelvaran"});
    ASSERT_TRUE(looked_up);
    EXPECT_EQ(looked_up->out, "pw \xC3\xA9");
    const std::string saved = read_file(fs::path(*env_var("KELVARAN_CONFIG")) / "settings.json");
    EXPECT_NE(saved.find("\"ftp_credential\": \"FTP Office FTP\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"name\": \"FTP Office FTP\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("pw \xC3\xA9"), std::string::npos);  // never in the settings

    // Closed with its window's close button, then the same session again: no question.
    w.click_browser("#CLOSE");
    EXPECT_TRUE(w.app.file_browsers.empty());
    connect_profile(w.app, w.app.settings.sessions[0]);
    ASSERT_TRUE(w.frames_until([&] { return !w.app.file_browsers.empty(); }));  // once the store answered
    ASSERT_TRUE(w.settled());
    EXPECT_TRUE(w.browser().connected) << w.browser().log_text;
    EXPECT_EQ(w.browser().log_text.find("Password for"), std::string::npos) << w.browser().log_text;
    EXPECT_FALSE(w.browser().password_offer);
}

}  // namespace
}  // namespace kv
