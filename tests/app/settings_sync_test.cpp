// The settings sync service in the application object: two computers share a
// sync folder through the background tick, the edit save and the exit slot.
#include "app/settings_sync.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/background.hpp"
#include "app/guarded.hpp"
#include "app/support.hpp"
#include "sync/sync_run.hpp"

namespace kv {
namespace {

using test::AppFixture;

struct SyncFolder {
    std::filesystem::path path;
    SyncFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvaran-appsync-XXXXXX").string();
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~SyncFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

bool has_session(const Settings& s, std::string_view name) {
    for (const auto& p : s.sessions)
        if (p.name == name) return true;
    return false;
}

TEST(SettingsSyncService, SessionTravelsThroughTheTickAndTheExitSlot) {
    SyncFolder folder;
    ASSERT_FALSE(folder.path.empty());
    AppFixture a, b;
    for (AppFixture* f : {&a, &b}) {
        f->app.settings.sync = SyncSettings{true, folder.path.string()};
        f->app.env.services.sync = settings_sync_service(f->app.settings);
    }

    // Computer A saves a new session; its exit slot syncs it out.
    SessionProfile web = a.app.settings.default_session;
    web.name = "web";
    web.id = 50;
    a.app.settings.sessions.push_back(web);
    ASSERT_TRUE(save_settings_now(a.app));
    EXPECT_NE(a.app.settings.sessions.back().modified, 0u);  // stamped by the save
    app_exit(a.app);
    EXPECT_TRUE(std::filesystem::exists(folder.path / kSyncFileName));

    // Computer B's background tick takes it in and saves settings.json.
    auto shared = std::make_shared<Guarded<AppState>>(std::move(b.app));
    {
        auto app = shared->lock();
        EXPECT_TRUE(background_tick(app));
        EXPECT_TRUE(has_session(app->settings, "web"));
        EXPECT_EQ(app->status_text, "Sessions updated from the sync folder");
    }
    ASSERT_FALSE(b.saved->empty());
    EXPECT_TRUE(has_session(b.saved->back(), "web"));
}

}  // namespace
}  // namespace kv
