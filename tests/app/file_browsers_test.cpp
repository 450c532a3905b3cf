// The file browsers the main window hosts, without a window: the FTP
// password a user chose to remember (its credential name, the settings and
// the saved session), and the stored password an FTP session opens with.
#include "app/file_browsers.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/connect.hpp"
#include "app/status.hpp"
#include "app/support.hpp"
#include "app/tab_commands.hpp"
#include "support/env_guard.hpp"
#include "store/password_store.hpp"

namespace kv {
namespace {

using test::AppFixture;

// Each test gets its own in-memory keeper, which the tests read directly through keeper_->entries
// to see what was stored and under which name.
class RememberedPasswords : public ::testing::Test {
protected:
    void SetUp() override {
        set_password_keeper(keeper_);
        // The tests address sessions by index, so sessions[0] has to be the first one saved_ftp
        // adds.
        f_.app.settings.sessions.clear();
    }
    void TearDown() override { set_password_keeper(nullptr); }

    // The returned reference points into the settings' vector: the next call may move the elements
    // and leave it dangling. Ids are not checked for duplicates.
    SessionProfile& saved_ftp(std::uint64_t id, std::string name, std::string user) {
        SessionProfile p;
        p.id = id;
        p.name = std::move(name);
        p.protocol = Protocol::Ftp;
        p.hostname = "ftp.example";
        p.username = std::move(user);
        f_.app.settings.sessions.push_back(p);
        return f_.app.settings.sessions.back();
    }
    void remember(std::string user, std::string password, std::string name, std::uint64_t id,
                  std::string host = "ftp.example") {
        remember_ftp_password(f_.app, RememberRequest{PasswordPair{std::move(user), std::move(password)},
                                                      std::move(name), std::move(host), id});
        // The store answers through a job. Without settling it here the callers would check the
        // settings and the status too early.
        test::settle_password_jobs(f_.app);
    }
    // Joins name and user in list order, so one comparison checks the names, the users and that no
    // credential was added twice.
    std::vector<std::string> credential_names() const {
        std::vector<std::string> names;
        for (const Credential& c : f_.app.settings.credentials) names.push_back(c.name + "=" + c.username);
        return names;
    }

    // Declared before f_, so it is destroyed after it. The test and the password code share this
    // one object.
    std::shared_ptr<MemorySecretKeeper> keeper_ = std::make_shared<MemorySecretKeeper>();
    AppFixture f_;
};

// The session name " Office " loses its outer blanks before "FTP " is put in front. The user then
// decides whether a credential is reused or a numbered one is made.
TEST_F(RememberedPasswords, NamesFollowTheSessionAndItsUsers) {
    saved_ftp(4, " Office ", "");
    remember("anna", "first", " Office ", 4);
    EXPECT_EQ(keeper_->entries.at("Kelvaran/FTP Office"), "first");
    EXPECT_EQ(f_.app.settings.sessions[0].ftp_credential, "FTP Office");
    EXPECT_EQ(f_.app.settings.sessions[0].username, "anna");  // an empty user name is filled
    EXPECT_EQ(visible_status(f_.app), "Password remembered as credential \"FTP Office\" (Tools > Credentials)");
    // One save for the whole operation, made after the session was linked, so the written copy
    // already carries the credential's name.
    ASSERT_EQ(f_.saved->size(), 1u);
    EXPECT_EQ(f_.saved->back().sessions[0].ftp_credential, "FTP Office");

    // "FTP Office" belongs to anna by now, so bob's credential becomes "FTP Office (2)".
    remember("bob", "second", "Office", 4);  // another user of the same session
    remember("anna", "third", "Office", 4);  // anna again: her credential, a new password
    EXPECT_EQ(credential_names(), (std::vector<std::string>{"FTP Office=anna", "FTP Office (2)=bob"}));
    EXPECT_EQ(keeper_->entries.at("Kelvaran/FTP Office"), "third");
    EXPECT_EQ(keeper_->entries.at("Kelvaran/FTP Office (2)"), "second");
    EXPECT_EQ(f_.app.settings.sessions[0].username, "anna");  // a user name once set is kept
}

// Id 0 belongs to no saved session and the name is empty, so the credential is named after the
// host.
TEST_F(RememberedPasswords, WithoutASavedSessionOnlyTheCredentialIsMade) {
    saved_ftp(4, "Office", "carol");
    remember("dave", "pw", "", 0);
    EXPECT_EQ(credential_names(), std::vector<std::string>{"FTP ftp.example=dave"});
    // Carol's session has the same host but stays unlinked: a matching host alone is not enough.
    EXPECT_EQ(f_.app.settings.sessions[0].ftp_credential, "");
    EXPECT_EQ(visible_status(f_.app),
              "Password remembered as credential \"FTP ftp.example\"; choose it in a saved FTP session to use it");
    // With session name and host both blank only the prefix is left, without a trailing space.
    EXPECT_EQ(ftp_credential_name(f_.app.settings, " ", "  ", "x"), "FTP");
}

TEST_F(RememberedPasswords, FailuresChangeNothingAndSaySo) {
    saved_ftp(4, "Office", "");
    keeper_->fail_with = "No password store answered";
    remember("anna", "pw", "Office", 4);
    EXPECT_EQ(visible_status(f_.app), "The password was not remembered: No password store answered");
    EXPECT_TRUE(f_.app.settings.credentials.empty());
    EXPECT_EQ(f_.app.settings.sessions[0].ftp_credential, "");
    EXPECT_TRUE(f_.saved->empty());

    // A settings file that cannot be written says so, not that all went well.
    keeper_->fail_with.reset();
    // Takes the place of the fixture's save function, so from here the store works and only
    // writing the settings fails.
    f_.app.env.save_settings = [](const Settings&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Settings were not saved: disk full"));
    };
    remember("anna", "pw", "Office", 4);
    EXPECT_EQ(visible_status(f_.app), "Settings were not saved: disk full");
    // The password reaches the store before the settings are written, so it is there although the
    // save failed.
    EXPECT_EQ(keeper_->entries.at("Kelvaran/FTP Office"), "pw");
}

TEST_F(RememberedPasswords, AnFtpSessionOpensWithItsStoredPassword) {
    struct Opened {
        SessionProfile profile;
        std::optional<std::string> password;
    };
    std::vector<Opened> opened;
    // Records what the browser would be opened with. The lambda refers to the local list, so no
    // browser may open after the test body ends.
    f_.app.env.services.open_file_browser = [&](AppState&, SessionProfile p, std::optional<std::string> password) {
        opened.push_back({std::move(p), std::move(password)});
    };
    Credential known;
    known.name = "FTP Office";
    known.username = "anna";
    Credential empty;
    // This credential exists in the settings, but the keeper holds no password for it. That
    // differs from "Gone", which is in neither.
    empty.name = "Nothing stored";
    f_.app.settings.credentials = {known, empty};
    ASSERT_TRUE(store_password("FTP Office", "s3cret"));

    struct Case {
        std::string credential;
        std::optional<std::string> password;
        std::string user;
        std::string status;
    };
    // Blanks around the credential's name are ignored, and a password that is found brings its
    // user name along: "guest" becomes "anna". When the lookup fails the session keeps "guest" and
    // the browser still opens, without a password.
    const Case cases[] = {
        {" FTP Office ", "s3cret", "anna", ""},
        {"", std::nullopt, "guest", ""},
        {"Gone", std::nullopt, "guest", "The credential \"Gone\" no longer exists; the window will ask for the password."},
        {"Nothing stored", std::nullopt, "guest",
         "No password is stored for the credential \"Nothing stored\"; the window will ask for it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credential);
        opened.clear();
        // A message left by the case before would otherwise break the cases that expect none.
        f_.app.status_text.clear();
        SessionProfile& p = saved_ftp(9, "Office", "guest");
        p.ftp_credential = c.credential;
        // Port 0 means none was set; the browser must receive 21, the standard FTP port.
        p.port = 0;
        connect_profile(f_.app, p);
        // With a credential named, the browser opens once the store answered.
        test::settle_password_jobs(f_.app);
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].password, c.password);
        EXPECT_EQ(opened[0].profile.username, c.user);
        EXPECT_EQ(opened[0].profile.port, 21);
        EXPECT_EQ(std::string(visible_status(f_.app)), c.status);
        // An FTP session opens a browser only, no terminal tab.
        EXPECT_TRUE(f_.app.tabs.empty());
    }
}

TEST(CopyKeyWindows, BrowseChoosesAPublicKeyFileInALaterFrame) {
    AppFixture f;
    // HOME decides the start folder checked at the end, so it is set to a known value.
    test::EnvGuard env;
    env.set("HOME", "/home/anna");
    std::vector<FileDialogRequest> asked;
    // Called on the dialog's thread. The test reads the list only after the answer was taken, when
    // this call is over.
    f.app.env.file_dialog = [&](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
        asked.push_back(r);
        return FileDialogAnswer{std::vector<std::string>{"/keys/work.pub"}};
    };
    SessionProfile p;
    p.hostname = "box";
    add_copy_key_window(f.app, p, std::nullopt);
    add_copy_key_window(f.app, p, std::string("/keys/old.pub"));
    ASSERT_EQ(f.app.copy_key_windows.size(), 2u);
    EXPECT_NE(f.app.copy_key_windows[0].salt, f.app.copy_key_windows[1].salt);
    EXPECT_EQ(f.app.copy_key_windows[1].selected_key, "/keys/old.pub");

    // The request names its window by salt. The second window is used so that an answer given to
    // the first one in the list would show.
    browse_for_public_key(f.app, f.app.copy_key_windows[1].salt);
    ASSERT_EQ(f.app.file_dialogs.pending.size(), 1u);
    // The frames that follow take the answer once the dialog's thread has it.
    for (int i = 0; i < 3000 && !f.app.file_dialogs.pending.empty(); ++i) {
        apply_file_dialog_answers(f.app);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(f.app.copy_key_windows[1].selected_key, "/keys/work.pub");
    EXPECT_EQ(f.app.copy_key_windows[0].selected_key, "");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].mode, FileDialogRequest::Mode::Open);
    EXPECT_EQ(asked[0].filters, (std::vector<std::pair<std::string, std::string>>{{"Public keys", "pub"}}));
    EXPECT_EQ(asked[0].start_folder, std::filesystem::path("/home/anna/.ssh"));
}

}  // namespace
}  // namespace kv
