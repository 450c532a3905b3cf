/*
 * Checks that passwords can be stored, read, replaced and deleted by name, through the desktop's
 * secret service and through a keeper in memory. The secret service tests run themselves again in
 * a child process and do their checks there. The first two also look from outside with
 * secret-tool, so that a mistake made alike in writing and reading still shows. Entries are
 * written under Kelvaran/ and the name, while older ones under Drovaine Terminal/ are still read
 * and deleted.
 */
#include "store/password_store.hpp"

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/keyring_child.hpp"
#include "test_support.hpp"

namespace kv {
namespace {

using test::inside_child;
using test::run_again_in_child;
using test::secret_tool_lookup;
using test::TempDir;

// Makes an entry without store_password, which does not write under the former name. The secret
// goes in as the program's input, not among its arguments, and an empty result counts as failure
// just like a non-zero exit code.
bool secret_tool_store(const std::string& target, const std::string& secret) {
    RunOptions o;
    o.input = secret;
    auto r = run_program({"secret-tool", "store", "--label=test", "target", target, "user", "kelvaran"}, o);
    return r && r->exit_code == 0;
}

TEST(SecretServicePasswords, StoreReadReplaceAndDelete) {
    if (!inside_child()) return run_again_in_child(true);
    ASSERT_TRUE(store_password("Work", "s3cret \xc3\xa9"));
    EXPECT_EQ(load_password("Work").value(), "s3cret \xc3\xa9");
    EXPECT_EQ(secret_tool_lookup("Kelvaran/Work"), "s3cret \xc3\xa9");

    ASSERT_TRUE(store_password("Work", "second"));  // replaces, no second entry
    EXPECT_EQ(load_password("Work").value(), "second");
    EXPECT_EQ(load_password("work").value(), std::nullopt);  // names are exact

    // An empty password is an entry, not the absence of one.
    ASSERT_TRUE(store_password("Empty", ""));
    EXPECT_EQ(load_password("Empty").value(), std::optional<std::string>(""));

    ASSERT_TRUE(delete_password("Work"));
    EXPECT_EQ(load_password("Work").value(), std::nullopt);
    EXPECT_EQ(secret_tool_lookup("Kelvaran/Work"), std::nullopt);
    EXPECT_TRUE(delete_password("Work"));  // nothing left: still no failure
}

TEST(SecretServicePasswords, FormerEntriesAreReadAndDeletedButNotWritten) {
    if (!inside_child()) return run_again_in_child(true);
    ASSERT_TRUE(secret_tool_store("Drovaine Terminal/Work", "older"));
    EXPECT_EQ(load_password("Work").value(), "older");

    ASSERT_TRUE(store_password("Work", "newer"));
    EXPECT_EQ(load_password("Work").value(), "newer");
    EXPECT_EQ(secret_tool_lookup("Kelvaran/Work"), "newer");
    EXPECT_EQ(secret_tool_lookup("Drovaine Terminal/Work"), "older");  // left in place

    ASSERT_TRUE(delete_password("Work"));
    EXPECT_EQ(secret_tool_lookup("Kelvaran/Work"), std::nullopt);
    EXPECT_EQ(secret_tool_lookup("Drovaine Terminal/Work"), std::nullopt);
    EXPECT_EQ(load_password("Work").value(), std::nullopt);
}

TEST(SecretServicePasswords, BytesThatAreNotUtf8ReadBackWithReplacementCharacters) {
    if (!inside_child()) return run_again_in_child(true);
    auto keeper = make_secret_service_keeper();
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one. The byte ff cannot occur in UTF-8 and is read back as ef bf bd, the three bytes of
    // U+FFFD.
    ASSERT_TRUE(keeper->write("Kelvaran/Odd", "a\xff" "b"));
    EXPECT_EQ(load_password("Odd").value(), "a\xef\xbf\xbd" "b");
}

TEST(SecretServicePasswords, NoServiceIsAClearFailureAndNothingIsKeptElsewhere) {
    if (!inside_child()) {
        TempDir tmp;
        // The address names a socket that was not created in this fresh folder, so there is
        // nothing to connect to.
        return run_again_in_child(false, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string()}});
    }
    auto stored = store_password("Work", "pw");
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("No desktop password store answered"), std::string::npos) << stored.error();
    auto loaded = load_password("Work");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), stored.error());
    EXPECT_FALSE(delete_password("Work"));
}

TEST(Passwords, DeleteTriesBothNamesAndReportsOnlyRealFailures) {
    auto keeper = std::make_shared<MemorySecretKeeper>();
    set_password_keeper(keeper);
    keeper->entries["Drovaine Terminal/A"] = "old";
    EXPECT_TRUE(delete_password("A"));  // only the former entry existed
    EXPECT_TRUE(keeper->entries.empty());

    keeper->entries["Kelvaran/A"] = "x";
    keeper->fail_with = "locked";
    auto failed = delete_password("A");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "locked");
    // The keeper outlives the test unless it is taken out, and a later test would then meet one
    // that answers "locked".
    set_password_keeper(nullptr);
}

}  // namespace
}  // namespace kv
