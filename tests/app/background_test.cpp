// The lock as a type, the background thread's tick with its sync, and the
// thread's life.
#include "app/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/app_start.hpp"
#include "app/status.hpp"
#include "app/support.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;

TEST(Guarded, OneHolderAtATimeAndReleasedForAWhile) {
    Guarded<int> value(5);
    {
        auto view = value.lock();
        *view = 6;
        EXPECT_FALSE(value.try_lock());
        {
            auto released = view.release_for_a_while();
            auto other = value.try_lock();
            ASSERT_TRUE(other);
            **other = 7;
        }
        EXPECT_EQ(*view, 7);
    }
    EXPECT_TRUE(value.try_lock());
    // An exception under the lock leaves it free for the next locker.
    EXPECT_THROW(
        {
            auto view = value.lock();
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    EXPECT_TRUE(value.try_lock());
}

// Work a holder started on another thread, reading the value without the
// lock, keeps every later locker out until it is done; the holder itself
// goes on.
TEST(Guarded, WorkAHolderStartedKeepsLaterLockersOutUntilItIsDone) {
    Guarded<int> value(1);
    std::promise<void> work;
    std::atomic<bool> work_done{false};
    {
        auto view = value.lock();
        view.hold_lockers_until(work.get_future().share());
        *view = 2;
    }
    EXPECT_FALSE(value.try_lock());
    std::atomic<bool> saw_work_done{false};
    std::thread locker([&] {
        auto view = value.lock();
        saw_work_done = work_done.load();
        *view = 3;
    });
    work_done = true;
    work.set_value();
    locker.join();
    EXPECT_TRUE(saw_work_done);
    {
        auto view = value.try_lock();
        ASSERT_TRUE(view);
        EXPECT_EQ(**view, 3);
    }

    // A holder that lets go for a while and takes the lock again waits for
    // work another holder started meanwhile.
    std::promise<void> more;
    std::atomic<bool> more_done{false};
    std::thread finisher;
    {
        auto held = value.lock();
        {
            auto released = held.release_for_a_while();
            {
                auto other = value.lock();
                other.hold_lockers_until(more.get_future().share());
            }
            finisher = std::thread([&] {
                more_done = true;
                more.set_value();
            });
        }
        EXPECT_TRUE(more_done);
    }
    finisher.join();
}

// A sync service that records what it was asked and can change the
// settings while it runs without the lock.
struct FakeSync {
    int runs = 0, applies = 0;
    bool due = false;
    std::function<void()> during_run;
    SyncApplied result;

    SyncService service() {
        SyncService s;
        s.file_changed = [this](AppState&) { return due; };
        s.signature = [](const Settings& settings) {
            std::string text;
            for (const auto& p : settings.sessions) text += p.name + ";";
            return text + (settings.sync.enabled ? "on" : "off");
        };
        s.prepare = [this](AppState&) {
            SyncJob job;
            job.run = [this] {
                ++runs;
                if (during_run) during_run();
            };
            job.apply = [this](AppState&) {
                ++applies;
                return result;
            };
            return job;
        };
        return s;
    }
};

TEST(Background, SyncTickFollowsTheRules) {
    AppFixture f;
    auto shared = std::make_shared<Guarded<AppState>>(std::move(f.app));
    FakeSync sync;
    {
        auto app = shared->lock();
        app->env.services.sync = sync.service();
        // Disabled: a pending request is dropped.
        app->sync_requested = true;
        EXPECT_FALSE(background_tick(app));
        EXPECT_FALSE(app->sync_requested);
        EXPECT_EQ(sync.runs, 0);

        // Global Options open: the request waits.
        app->settings.sync.enabled = true;
        app->sync_requested = true;
        app->open_dialog = DialogKind::GlobalOptions;
        background_tick(app);
        EXPECT_TRUE(app->sync_requested);
        EXPECT_EQ(sync.runs, 0);
        app->open_dialog.reset();
    }

    // A synced part changes while the sync runs: the result is dropped and retried.
    sync.during_run = [&] { shared->lock()->settings.sessions[0].name = "renamed"; };
    {
        auto app = shared->lock();
        background_tick(app);
        EXPECT_EQ(sync.runs, 1);
        EXPECT_EQ(sync.applies, 0);
        EXPECT_TRUE(app->sync_requested);
    }
    // Something else (the window state) changes: the result is applied.
    sync.during_run = [&] { shared->lock()->settings.window.width = 999; };
    sync.result = SyncApplied{false, true};
    {
        auto app = shared->lock();
        EXPECT_TRUE(background_tick(app));
        EXPECT_EQ(sync.applies, 1);
        EXPECT_FALSE(app->sync_requested);
        EXPECT_EQ(visible_status(*app), "Sessions updated from the sync folder");
        EXPECT_EQ(f.saved->size(), 1U);

        // Not due and not requested: nothing runs.
        background_tick(app);
        EXPECT_EQ(sync.runs, 2);
        // A new problem is shown for 20 s.
        sync.due = true;
        sync.during_run = nullptr;
        sync.result = SyncApplied{true, false};
        EXPECT_TRUE(background_tick(app));
        EXPECT_EQ(visible_status(*app), "Sync problem: see Options > Global Options");
        f.clock.advance(19s);
        EXPECT_EQ(visible_status(*app), "Sync problem: see Options > Global Options");
    }
}

TEST(Background, ThreadPollsTabsAnswersWakeUpsAndEndsWithTheApp) {
    AppFixture f;
    f.open_tab();
    std::atomic<int> repaints{0};
    std::promise<void> repainted;
    std::atomic<bool> signalled{false};
    RunningApp running = start_app(std::move(f.app), [&] {
        if (++repaints == 1) repainted.set_value();
    });
    ASSERT_TRUE(running.background);
    ASSERT_TRUE(running.wake);
    {
        auto app = running.app->lock();
        EXPECT_EQ(app->self_weak.lock(), running.app);
    }
    // Data arrives while no frame runs: the thread takes it off the channel.
    auto [handle, link] = test::fake_connection();
    f.sender_of(0).send(ConnectionEvent::Connected{std::move(handle)});
    f.sender_of(0).send(ConnectionEvent::Data{Bytes{'h', 'i'}});
    running.wake->try_send(WakeMessage{});
    ASSERT_EQ(repainted.get_future().wait_for(10s), std::future_status::ready);
    {
        auto app = running.app->lock();
        EXPECT_EQ(app->tabs[0].tab.state, TabState::Connected);
        EXPECT_EQ(test::visible_text(app->tabs[0].tab.screen), "hi");
    }
    // Dropping the object ends the thread (joined by RunningApp).
    std::thread thread = std::move(*running.background);
    running.background.reset();
    running.app.reset();
    auto joined = std::async(std::launch::async, [&] { thread.join(); });
    EXPECT_EQ(joined.wait_for(10s), std::future_status::ready);
    (void)signalled;
}

}  // namespace
}  // namespace kv
