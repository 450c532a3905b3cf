#include "app/background.hpp"

#include "app/signals.hpp"
#include "app/status.hpp"
#include "app/tab_windows.hpp"
#include "core/thread.hpp"

namespace kv {

namespace {

// Returns true when the main window must be repainted.
bool sync_tick(Locked<AppState>& app) {
    if (!app->settings.sync.enabled) {
        app->sync_requested = false;
        return false;
    }
    if (app->open_dialog == DialogKind::GlobalOptions) return false;
    const SyncService& sync = app->env.services.sync;
    bool due = sync.file_changed ? sync.file_changed(*app) : false;
    due = due || app->sync_requested;
    app->sync_requested = false;
    if (!due || !sync.prepare) return false;

    const std::string before = sync.signature ? sync.signature(app->settings) : std::string();
    SyncJob job = sync.prepare(*app);
    if (job.run) {
        auto released = app.release_for_a_while();
        job.run();
    }
    const std::string after = sync.signature ? sync.signature(app->settings) : std::string();
    if (after != before) {
        // The settings changed while the lock was free: try again next tick.
        app->sync_requested = true;
        return false;
    }
    if (!job.apply) return false;
    const SyncApplied applied = job.apply(*app);
    if (applied.show_problem) {
        set_status_for(*app, "Sync problem: see Options > Global Options", kSyncProblemTime);
        return true;
    }
    if (applied.local_changed) {
        auto saved = write_settings(*app);
        if (saved)
            set_status(*app, "Sessions updated from the sync folder");
        else
            set_status_text(*app, saved.error());
        return true;
    }
    return false;
}

}  // namespace

bool background_tick(Locked<AppState>& app) {
    bool repaint = false;
    for (TabEntry& entry : app->tabs)
        if (poll_tab(entry.tab)) {
            repaint = true;
            repaint_tab_window(*app, entry.id);
        }
    if (app->env.services.scripts.background_tick && app->env.services.scripts.background_tick(*app)) repaint = true;
    if (sync_tick(app)) repaint = true;
    return repaint;
}

void background_thread_main(WeakApp weak, std::function<void()> repaint_main, WakeReceiver wake) {
    for (;;) {
        (void)wake.recv_timeout(kBackgroundTick);
        if (wake.disconnected()) return;
        SharedApp app = weak.lock();
        if (!app) return;
        bool repaint = false;
        {
            Locked<AppState> view = app->lock();
            repaint = background_tick(view);
        }
        app.reset();
        // A termination signal only sets a flag; a frame must follow to close the window.
        if (termination_requested()) repaint = true;
        if (repaint && repaint_main) repaint_main();
    }
}

std::expected<std::thread, std::string> start_background_thread(WeakApp app, std::function<void()> repaint_main,
                                                                WakeReceiver wake) {
    auto receiver = std::make_shared<WakeReceiver>(std::move(wake));
    return spawn_thread("background", [app = std::move(app), repaint = std::move(repaint_main), receiver] {
        background_thread_main(app, repaint, std::move(*receiver));
    });
}

}  // namespace kv
