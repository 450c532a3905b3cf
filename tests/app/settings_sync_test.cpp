// The settings sync service in the application object: two computers share a
// sync folder through the background tick, the edit save and the exit slot.
#include "app/settings_sync.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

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

// At start the snapshot of the settings as read is taken on another thread
// and reaches the service later, sooner when something needs it.
TEST(SettingsSyncService, ASnapshotStillOnItsWayHoldsUpOnlyWhatReadsIt) {
    SyncFolder folder;
    ASSERT_FALSE(folder.path.empty());
    AppFixture f;
    f.app.settings.sync = SyncSettings{true, folder.path.string()};
    for (std::uint64_t id : {60u, 61u}) {
        SessionProfile p = f.app.settings.default_session;
        p.name = "host-" + std::to_string(id);
        p.id = id;
        p.uid = "0b5e7a528d1c4f3e9a61000000000" + std::to_string(id * 10);
        f.app.settings.sessions.push_back(p);
    }
    std::promise<SyncSnapshot> taken;
    // What first needs the snapshot hurries it once (the window host takes
    // it only after the first frame unless it is needed sooner).
    int hurried = 0;
    const SyncSnapshot as_read = snapshot_sync_items(f.app.settings);
    f.app.env.services.sync = settings_sync_service(taken.get_future(), [&](const Settings&) {
        ++hurried;
        taken.set_value(as_read);
    });
    // Neither waits for the snapshot: a wait would never end here.
    (void)f.app.env.services.sync.file_changed(f.app);
    EXPECT_FALSE(f.app.env.services.sync.status(f.app).second);
    EXPECT_EQ(hurried, 0);

    auto& sessions = f.app.settings.sessions;
    sessions.back().username = "admin";
    ASSERT_TRUE(save_settings_now(f.app));
    ASSERT_TRUE(save_settings_now(f.app));
    EXPECT_EQ(hurried, 1);
    // Stamped against the snapshot: only the changed session.
    EXPECT_EQ(sessions[sessions.size() - 2].modified, 0u);
    EXPECT_NE(sessions.back().modified, 0u);
}

}  // namespace
}  // namespace kv
