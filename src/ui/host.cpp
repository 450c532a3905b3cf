#include "ui/host.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/app_start.hpp"
#include "app/recordings.hpp"
#include "app/session_list.hpp"
#include "app/settings_sync.hpp"
#include "app/status.hpp"
#include "app/tab_windows.hpp"
#include "core/step_trace.hpp"
#include "platform/process.hpp"
#include "app/signals.hpp"
#include "platform/serial_port.hpp"
#include "remote_desktop/rdp_engine.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "scripting/script_runtime.hpp"
#include "ssh/install.hpp"
#include "transport/process_session.hpp"
#include "ui/frame.hpp"
#include "ui/gui_loop.hpp"
#include "ui/panels/pane_area.hpp"
#include "ui/system_clipboard.hpp"
#include "ui/wiring.hpp"

namespace kv {

namespace {

// The sync service's snapshot of the settings as read, taken on a thread of
// its own once the first frame has been shown, so that it does not compete
// with the start for the processor and the memory; or at once when the sync
// needs it sooner. It is taken from copies of the settings as read: all but
// the sessions, copied as they are read, and the sessions, copied once the
// first frame has been worked out (or when the sync first needs the
// snapshot, if that is sooner), in parts side by side, while every other
// locker of the application waits for them (Locked::hold_lockers_until).
// With 200,000 sessions the copies take a third of a second, which the first
// frame no longer waits for: the window puts that frame on the screen and
// makes its GL meanwhile.
class LaterSnapshot {
public:
    // `head`: the settings as read, without their sessions.
    explicit LaterSnapshot(Settings head)
        : head_(std::move(head)), copied_(copied_promise_.get_future().share()) {}
    std::future<SyncSnapshot> future() { return task_.get_future(); }

    // Under the application lock, while nothing changes them: copies the
    // sessions, as they were read, on threads of their own; the result is
    // ready once they are copied. Only the first call copies.
    std::shared_future<void> copy_sessions(const std::vector<SessionProfile>& sessions) {
        std::call_once(copy_once_, [this, &sessions] {
            copying_ = std::async(std::launch::async, [this, list = &sessions] {
                try {
                    copy_parts(*list);
                    copied_promise_.set_value();
                } catch (...) {
                    copied_promise_.set_exception(std::current_exception());
                }
            });
        });
        return copied_;
    }
    // Any thread; the first call starts taking the snapshot, from the copies
    // once they are made.
    void start() {
        std::call_once(start_once_, [this] { running_ = std::async(std::launch::async, std::move(task_)); });
    }

private:
    void copy_parts(const std::vector<SessionProfile>& sessions) {
        const std::size_t count = sessions.size() >= kManySessions ? 2 : 1;
        parts_.resize(count);
        auto copy = [&](std::size_t part) {
            const std::size_t n = sessions.size();
            parts_[part].sessions.assign(sessions.begin() + static_cast<std::ptrdiff_t>(n * part / count),
                                         sessions.begin() + static_cast<std::ptrdiff_t>(n * (part + 1) / count));
        };
        std::vector<std::future<void>> others;
        for (std::size_t part = 1; part < count; ++part) {
            try {
                others.push_back(std::async(std::launch::async, copy, part));
            } catch (const std::system_error&) {
                copy(part);
            }
        }
        copy(0);
        for (auto& other : others) other.get();
    }

    SyncSnapshot snapshot_of() {
        copied_.get();
        SyncSnapshot snapshot = snapshot_sync_items(head_);
        for (const Settings& part : parts_)
            for (auto& [key, entry] : snapshot_sync_items(part))
                if (key.starts_with("s:")) snapshot.insert_or_assign(key, entry);
        return snapshot;
    }

    // With many sessions their copy is made in two halves side by side.
    static constexpr std::size_t kManySessions = 5000;

    Settings head_;
    std::vector<Settings> parts_;  // each holding a part of the sessions
    std::promise<void> copied_promise_;
    std::shared_future<void> copied_;
    std::once_flag copy_once_, start_once_;
    std::packaged_task<SyncSnapshot()> task_{[this] { return snapshot_of(); }};
    std::future<void> copying_;
    std::future<void> running_;
};

}  // namespace

std::expected<void, GuiStartFailure> run_main_window(const WindowPlan& plan, StartOptions start) {
    std::optional<RunningApp> running;
    UiState ui;
    // Started after the first frame (set by the creator).
    std::shared_ptr<LaterSnapshot> later_snapshot;
    // settings.json is read while the window host starts (a large file costs
    // about as much as the window); the creator waits for it. The sync
    // service's snapshot of the settings as read is not needed for the first
    // frame: it is taken from a copy after it (see LaterSnapshot), and the
    // sync waits for it when it first needs it.
    struct Loaded {
        LoadedSettings settings;
        SyncService sync;
        std::shared_ptr<LaterSnapshot> snapshot;
        // The session manager's list, sorted here rather than in the first
        // frame (a few milliseconds with thousands of sessions).
        SessionListCache session_list;
    };
    // Before any thread of the start exists (see open_display_ahead).
    open_display_ahead();
    // The saved size and state of the main window are taken from what it
    // read rather than read from the file a second time meanwhile.
    std::promise<WindowState> saved_window;
    std::shared_future<WindowState> saved_window_read = saved_window.get_future().share();
    // The first frame waits for this thread (the GL is made after it, see
    // WindowManager::create), so it does not give way to the others.
    std::future<Loaded> loading = std::async(std::launch::async, [&saved_window] {
        Loaded loaded;
        try {
            loaded.settings = load_settings();
        } catch (...) {
            saved_window.set_exception(std::current_exception());
            throw;
        }
        trace_step("start_settings_file");
        saved_window.set_value(loaded.settings.settings.window);
        // The sessions' copy for the sync's snapshot is made after the first
        // frame (see LaterSnapshot); the rest of the settings is copied now.
        Settings& read = loaded.settings.settings;
        std::vector<SessionProfile> sessions = std::move(read.sessions);
        Settings head = read;
        read.sessions = std::move(sessions);
        loaded.session_list = unfiltered_session_list(read.sessions);
        loaded.snapshot = std::make_shared<LaterSnapshot>(std::move(head));
        loaded.sync = settings_sync_service(loaded.snapshot->future(), [later = loaded.snapshot](const Settings& live) {
            later->copy_sessions(live.sessions);
            later->start();
        });
        trace_step("start_settings");
        return loaded;
    });
    WindowPlan own_plan = plan;
    if (own_plan.pending)
        own_plan.pending = [saved_window_read](WindowPlan& p) { fill_saved_window(p, saved_window_read.get()); };
    // The script request server starts meanwhile too (it writes the modules
    // scripts import); the creator hands it to the wiring.
    std::future<std::shared_ptr<ScriptRuntime>> scripts =
        std::async(std::launch::async, [] { return start_script_runtime(); });
    // Before the window exists: once it can be seen, a `kill` must close it
    // the orderly way. A signal that comes while the start is still running
    // is taken up by the first frame.
    install_termination_signals();

    auto created = [&](const GuiLoop& loop) {
        // From here on a failure is no longer a renderer failure.
        mark_window_started();
        auto [loaded, sync, snapshot, session_list] = loading.get();
        later_snapshot = std::move(snapshot);
        AppEnvironment env;
        env.clipboard = make_glfw_clipboard();
        ui.terminal_fonts->set_rebuild(loop.rebuild_fonts);
        env.install_terminal_font = [fonts = ui.terminal_fonts](const std::string& family,
                                                                 std::vector<std::uint8_t> bytes) {
            return fonts->add_family(family, std::move(bytes));
        };
        env.services.sync = std::move(sync);
        // SSH2 sessions on the built-in engine open through the SSH subsystem.
        env.tabs.transports = ssh_transport_table();
        env.list_serial_ports = [] { return list_serial_ports(); };
        AppState state = build_app_state(std::move(loaded), start, std::move(env));
        state.session_list_cache = std::move(session_list);
        wire_window_services(state, ui, scripts.get());
        open_screenshot_windows(state, start);
        loop.apply_theme(theme_in_force(state.settings));
        if (!start.screenshot) report_kept_recordings(state);
        running.emplace(start_app(std::move(state), loop.repaint_main));
    };
    // FreeRDP is loaded once the first frame has been shown, so that the
    // first RDP session does not wait for it, and the module loaded is the
    // one installed with this program even if an update replaces it later.
    std::future<void> rdp_loading;
    bool first_frame_shown = false;
    // The copy of the sessions after the first frame (see LaterSnapshot).
    std::shared_future<void> sessions_copied;
    auto frame = [&](FrameWindow& window) {
        if (!running || !running->app) return;
        const bool first = !first_frame_shown;
        if (std::exchange(first_frame_shown, true) && !rdp_loading.valid()) {
            rdp_loading = std::async(std::launch::async, [] { (void)rdp_engine(); });
            if (later_snapshot) std::exchange(later_snapshot, nullptr)->start();
        }
        auto app = running->app->lock();
        update_frame(*app, ui, window);
        // The first frame only reads the sessions; they are copied, as read,
        // while it is put on the screen, and the next locker waits for that.
        if (first && later_snapshot) {
            sessions_copied = later_snapshot->copy_sessions(app->settings.sessions);
            app.hold_lockers_until(sessions_copied);
        }
    };
    // The close box asks to quit like File > Exit: the frames close the
    // window once nothing unsaved is left to ask about.
    auto close_asked = [&] {
        if (!running || !running->app) return true;
        running->app->lock()->quit_requested = true;
        return false;
    };
    // Typed text goes out before the frame's own work, so the host's echo is
    // on its way while the frame is built.
    auto input = [&](FrameWindow& window) {
        if (!running || !running->app) return;
        auto app = running->app->lock();
        send_typing_ahead(*app, ui, window, ImGui::GetFrameCount() + 1);
    };
    auto result = run_gui_loop(own_plan, created, frame, close_asked, input);
    if (loading.valid()) loading.wait();
    if (rdp_loading.valid()) rdp_loading.wait();

    // The exit slot, once, while every tab still exists.
    if (running && running->app) {
        auto app = running->app->lock();
        app_exit(*app);
    }
    // The application object goes only after the copy that reads it.
    if (sessions_copied.valid()) sessions_copied.wait();
    running.reset();
    ui.views.clear();
    // The shells the closed tabs hung up end before the program does.
    (void)wait_for_closed_programs();
    // So do the remote-desktop sessions the closed tabs ended; one stuck in a
    // connection attempt is not waited for long.
    (void)wait_for_remote_desktop_threads(std::chrono::seconds(2));
    return result;
}

}  // namespace kv
