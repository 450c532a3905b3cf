// An application object on a hand-driven clock with tabs on fake connections.
#pragma once

#include "app/app_state.hpp"
#include "terminal/remote_desktop_link.hpp"
#include "terminal/support.hpp"

namespace kv::test {

// A remote-desktop session that does nothing: the tab counts as a remote
// desktop.
class FakeDesktop : public RemoteDesktopSession {
public:
    void restart(const SessionProfile&) override {}
    void close() override {}
    std::vector<RemoteEvent> take_events() override { return {}; }
    void type_text(std::string_view) override {}
    std::optional<DesktopLogin> take_login_to_remember() override { return std::exchange(remember, std::nullopt); }

    std::optional<DesktopLogin> remember;  // what the login form left to remember
};

// Waits for the password store's answers and carries them out, as the frames
// that follow would.
inline void settle_password_jobs(AppState& app) {
    wait_for_password_answers(app, std::chrono::seconds(20));
    EXPECT_TRUE(app.password_jobs.pending.empty()) << "the password store did not answer";
}

struct AppFixture {
    FakeClock clock;
    FakeConnector connector;
    std::shared_ptr<std::vector<Settings>> saved = std::make_shared<std::vector<Settings>>();
    AppState app;

    AppFixture() : app(new_app_state(default_settings(), environment())) {}

    AppEnvironment environment() {
        AppEnvironment env;
        env.clock.steady = [s = clock.steady] { return *s; };
        env.clock.wall_ms = [w = clock.wall] { return *w * 1000; };
        env.save_settings = [s = saved](const Settings& settings) -> std::expected<void, std::string> {
            s->push_back(settings);
            return {};
        };
        env.tabs.clock = clock.clock();
        env.tabs.start_connect = connector.start();
        return env;
    }

    // Opens a raw-TCP tab on a fake connection and adds it; returns its index.
    std::size_t open_tab(std::string name = "box") {
        SessionProfile profile = raw_profile();
        profile.name = name;
        auto tab = open_session_tab(profile, SessionLogin{}, 80, 24, app.env.tabs);
        EXPECT_TRUE(tab.has_value());
        add_tab(app, std::move(*tab));
        return app.tabs.size() - 1;
    }
    const EventSender& sender_of(std::size_t attempt) { return (*connector.attempts)[attempt].events; }
};

}  // namespace kv::test
