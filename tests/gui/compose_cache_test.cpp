// Which folder the program names for libX11's compiled Compose tables.
#include "gui/compose_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/env_guard.hpp"
#include "support/temp_files.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Each case sets up its own folders and environment, asks for the folder once, then takes one of
// two paths: a refusal must leave nothing behind, while a named folder must exist already with its
// final mode.
TEST(ComposeCache, AFolderOfItsOwnCacheUnlessLibX11WouldNotUseItOrHasOne) {
    struct Case {
        const char* what;
        bool root;
        bool user_cache_set;
        bool home_cache;
        bool cache_is_link;
        bool named;
        // Defaulted so that only the last row has to give it.
        bool no_home = false;
    };
    const Case cases[] = {
        {"a user with neither", false, false, false, false, true},
        {"root", true, false, false, false, false},
        {"XCOMPOSECACHE chosen", false, true, false, false, false},
        {"~/.compose-cache kept", false, false, true, false, false},
        {"the folder a link to elsewhere", false, false, false, true, false},
        {"no home folder and no cache folder named", false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        test::TempDir home, cache, elsewhere;
        test::EnvGuard env;
        env.set("HOME", c.no_home ? std::string() : home.path().string());
        env.set("XDG_CACHE_HOME", c.no_home ? std::nullopt : std::optional<std::string>(cache.path().string()));
        env.set("XCOMPOSECACHE", c.user_cache_set ? std::optional<std::string>(elsewhere.path().string()) : std::nullopt);
        if (c.home_cache) fs::create_directory(home / ".compose-cache");
        if (c.cache_is_link) {
            // The parent has to be a real folder made first, since creating a link does not create
            // the folders above it; only the last part of the path is a link.
            fs::create_directory(cache / "kelvaran");
            fs::create_directory_symlink(elsewhere.path(), cache / "kelvaran" / "compose");
        }
        // Read before the call, because the folder the tests run in may already hold one; the
        // later check asks for no change rather than for absence.
        const bool below_current = fs::exists(".cache/kelvaran");
        // Root is passed in, so that case runs under any account.
        const auto folder = compose_cache_to_name(c.root);
        EXPECT_EQ(folder.has_value(), c.named) << c.what;
        if (!c.named) {
            // The link case made this folder itself above, so its absence proves something only
            // for the others.
            if (!c.cache_is_link) EXPECT_FALSE(fs::exists(cache / "kelvaran")) << c.what;
            // Nothing is made below the current folder either.
            EXPECT_EQ(fs::exists(".cache/kelvaran"), below_current) << c.what;
            continue;
        }
        EXPECT_EQ(*folder, cache / "kelvaran" / "compose") << c.what;
        struct stat st {};
        ASSERT_EQ(::stat(folder->c_str(), &st), 0) << c.what;
        // libX11 uses a folder of the user's that no one else may write to.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
    }
}

}  // namespace
}  // namespace kv
