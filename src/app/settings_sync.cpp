#include "app/settings_sync.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "sync/sync_run.hpp"

namespace kv {

namespace {

// The sync state, whose snapshot of the loaded settings may still be on its
// way. Touched only under the application lock, like the state itself.
class PendingSyncState {
public:
    PendingSyncState(std::future<SyncSnapshot> snapshot, std::function<void(const Settings&)> hurry)
        : snapshot_(std::move(snapshot)), hurry_(std::move(hurry)) {}
    // The state with its snapshot in place; `live`: the application's
    // settings, which the snapshot may be taken from as they still are.
    SyncState& ready(const Settings& live) {
        if (snapshot_.valid()) {
            if (hurry_) std::exchange(hurry_, {})(live);
            state_.snapshot = snapshot_.get();
        }
        return state_;
    }
    // The state for what does not read the snapshot.
    SyncState& without_snapshot() { return state_; }
    // What the stamping of the last edit save replaced in the snapshot.
    SnapshotChanges last_edit_stamp;

private:
    std::future<SyncSnapshot> snapshot_;
    std::function<void(const Settings&)> hurry_;
    SyncState state_;
};

}  // namespace

SyncService settings_sync_service(const Settings& loaded) {
    std::promise<SyncSnapshot> taken;
    taken.set_value(new_sync_state(loaded).snapshot);
    return settings_sync_service(taken.get_future());
}

SyncService settings_sync_service(std::future<SyncSnapshot> loaded_snapshot,
                                  std::function<void(const Settings&)> hurry) {
    auto state = std::make_shared<PendingSyncState>(std::move(loaded_snapshot), std::move(hurry));
    SyncService service;
    service.file_changed = [state](AppState& app) { return sync_file_changed(state->without_snapshot(), app.settings); };
    service.signature = [](const Settings& settings) { return sync_settings_signature(settings); };
    service.prepare = [state](AppState& app) {
        auto job = std::make_shared<BackgroundSyncJob>(BackgroundSyncJob{
            sync_settings_signature(app.settings), snapshot_for_sync(app), state->ready(app.settings)});
        auto result = std::make_shared<std::optional<BackgroundSyncResult>>();
        SyncJob out;
        out.run = [job, result] { *result = run_background_sync(std::move(*job)); };
        out.apply = [state, result](AppState& app) {
            SyncApplied applied;
            if (!*result) return applied;
            BackgroundSyncApplied done =
                finish_background_sync(state->ready(app.settings), app.settings, std::move(**result));
            result->reset();
            applied.local_changed = done.save_settings;
            applied.show_problem = !done.save_settings && done.notice.has_value();
            return applied;
        };
        return out;
    };
    service.on_edit_save = [state](AppState& app) {
        bool requested = false;
        state->last_edit_stamp.clear();
        stamp_after_edit(state->ready(app.settings), app.settings, requested, &state->last_edit_stamp);
    };
    service.undo_edit_save = [state](AppState& app) {
        restore_snapshot_entries(state->ready(app.settings).snapshot, std::exchange(state->last_edit_stamp, {}));
    };
    service.on_exit = [state](AppState& app, bool requested) {
        bool flag = requested;
        sync_on_save(state->ready(app.settings), app.settings, flag);
    };
    service.sync_now = [state](AppState& app) {
        ManualSyncResult result;
        auto run = sync_now(state->ready(app.settings), app.settings, true);
        if (run) {
            result.synced = true;
            result.skipped = run->skipped;
        } else {
            // The problem itself shows in the window's status line; the
            // status message points there once per problem.
            result.report_problem = sync_problem_notice(state->ready(app.settings)).has_value();
        }
        return result;
    };
    service.status = [state](const AppState&) {
        const SyncState& now = state->without_snapshot();
        return std::pair<std::string, bool>(sync_status_text(now), now.last_error.has_value());
    };
    return service;
}

}  // namespace kv
