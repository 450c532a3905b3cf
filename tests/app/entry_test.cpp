// The program start with a fake window: roles, window plans, the renderer
// choice and the restart with the fall-back renderer.
#include "app/entry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/env_guard.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Stands in for the window system and the process launcher: its hooks record what the program asks
// for, and the tests compare the records afterwards. The records build up over several runs in one
// test until the test clears them.
struct Fake {
    std::vector<WindowPlan> plans;
    std::vector<StartOptions> starts;
    std::vector<std::vector<std::string>> launches;
    std::vector<std::vector<EnvChange>> launch_env;
    std::vector<std::string> fatal;
    std::string out;
    // Each run takes the front entry; once the list is empty, a run succeeds, so tests queue only
    // the failures they need.
    std::vector<std::expected<void, GuiStartFailure>> results;  // one per run, in order
    bool askpass_answer = false;

    // The hooks capture this object by pointer, so it must stay in place and outlive every use of
    // them.
    ProgramHooks hooks() {
        ProgramHooks h;
        h.run_gui = [this](const WindowPlan& plan, StartOptions start) -> std::expected<void, GuiStartFailure> {
            // The settled form of the plan is kept, so the expected sizes and positions in the
            // tests are those after settling.
            plans.push_back(plan.settled());
            starts.push_back(std::move(start));
            if (results.empty()) return {};
            auto r = results.front();
            results.erase(results.begin());
            return r;
        };
        h.launch = [this](const std::vector<std::string>& argv, const std::vector<EnvChange>& env)
            -> std::expected<void, std::string> {
            launches.push_back(argv);
            launch_env.push_back(env);
            return {};
        };
        // A fixed path that differs from the "kelvaran" that run() passes as first argument, so a
        // test can tell which of the two a restart uses.
        h.executable = [] { return std::expected<fs::path, std::string>(fs::path("/opt/kelvaran/kelvaran")); };
        h.fatal_error = [this](const std::string& text) { fatal.push_back(text); };
        h.askpass_may_answer = [this] { return askpass_answer; };
        h.out = [this](const std::string& text) { out += text; };
        return h;
    }
};

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kv-entry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The folder "cfg" is only named here, not created; a test that needs stored files creates
        // it first.
        env.set("KELVARAN_CONFIG", (dir / "cfg").string());
        env.set("KELVARAN_ASKPASS", std::nullopt);
        env.set("KELVARAN_RENDERER", std::nullopt);
        env.set("KELVARAN_KEY_PASSPHRASE", std::nullopt);
        // This flag lives outside the fixture, so it is reset both before and after each test;
        // otherwise a test that sets it would change how start failures are handled in the next
        // one.
        set_window_started(false);
    }
    void TearDown() override {
        set_window_started(false);
        fs::remove_all(dir);
    }
    // The text goes into the file unescaped, so it must be a complete JSON value. The stream is a
    // temporary that closes at the end of the statement, so the file is complete before the
    // program reads it.
    void write_settings_window(const std::string& window_json) {
        fs::create_directories(dir / "cfg");
        std::ofstream(dir / "cfg" / "settings.json") << "{\"window\": " << window_json << "}";
    }
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "kelvaran");
        return program_main(args, fake.hooks());
    }
    fs::path dir;
    test::EnvGuard env;
    Fake fake;
};

TEST_F(EntryTest, RolesAndCommandLine) {
    EXPECT_EQ(run({"--help", "--version"}), 0);
    EXPECT_TRUE(fake.out.starts_with("Kelvaran 1.11.7\n\nUsage:"));
    // The search starts at 1 to skip the heading at 0; a hit would mean that "--version" printed
    // its line as well as the help.
    EXPECT_EQ(fake.out.find("Kelvaran 1.11.7\n", 1), std::string::npos);
    EXPECT_TRUE(fake.plans.empty());

    fake.out.clear();
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(fake.out, "Kelvaran 1.11.7\n");

    // "--version" after "--screenshot" is the picture's path.
    fake.out.clear();
    EXPECT_EQ(run({"--screenshot", "--version"}), 0);
    EXPECT_EQ(fake.out, "");
    ASSERT_EQ(fake.starts.size(), 1U);
    EXPECT_EQ(fake.starts[0].screenshot, fs::path("--version"));
    // The program name counts too: "kelvaran", "--screenshot" and "--version" make three.
    EXPECT_EQ(fake.starts[0].args.size(), 3U);

    // "--lua" counts only in first place; this build has no runner.
    EXPECT_EQ(run({"x", "--lua", "s.lua"}), 0);
    EXPECT_EQ(fake.starts.size(), 2U);
    EXPECT_EQ(run({"--lua", "s.lua"}), 1);
    EXPECT_EQ(fake.starts.size(), 2U);
}

TEST_F(EntryTest, AskpassModeIsChosenByTheVariableEvenWhenEmpty) {
    env.set("KELVARAN_ASKPASS", "");
    env.set("KELVARAN_KEY_PASSPHRASE", "s3cret");
    EXPECT_EQ(run({"--version"}), 1);  // not allowed to answer: nothing printed
    EXPECT_EQ(fake.out, "");
    fake.askpass_answer = true;
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(fake.out, "s3cret\n");
    fake.out.clear();
    env.set("KELVARAN_KEY_PASSPHRASE", std::nullopt);
    // Allowed to answer but with no passphrase set, the run still succeeds and prints nothing, not
    // even a line break.
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(fake.out, "");
    EXPECT_TRUE(fake.plans.empty());
}

TEST_F(EntryTest, WindowPlanFromStoredAndCommandLineState) {
    struct Case {
        std::string stored;  // settings.json window entry, empty for none
        std::vector<std::string> args;
        int width, height;
        bool maximized;
        std::optional<std::pair<int, int>> position;
        bool minimized;
    };
    // A stored 500x300 is raised to 800x560, but a width of 0 discards the whole size: the usable
    // height 700 gives way to 1120x760 as well. In the maximized case the position 40,50 and the
    // minimized and fullscreen flags don't come through. In the last case "--window" replaces the
    // stored 1300x900 with 900x600 at 10,20.
    const Case cases[] = {
        {"", {}, 1120, 760, false, std::nullopt, false},
        {R"({"width": 500, "height": 300})", {}, 800, 560, false, std::nullopt, false},
        {R"({"width": 0, "height": 700})", {}, 1120, 760, false, std::nullopt, false},
        {R"({"width": 1300, "height": 900, "x": 40, "y": 50, "maximized": true, "minimized": true, "fullscreen": true})",
         {}, 1300, 900, true, std::nullopt, false},
        // A screenshot run never reads the stored state.
        {R"({"width": 1300, "height": 900})", {"--screenshot", "a.png"}, 1120, 760, false, std::nullopt, false},
        // "--screenshot" last drops the path: a normal run that reads the state.
        {R"({"width": 1300, "height": 900})", {"--screenshot", "a.png", "--screenshot"}, 1300, 900, false,
         std::nullopt, false},
        {R"({"width": 1300, "height": 900})", {"--window", "10,20,900,600", "--minimized"}, 900, 600, false,
         std::pair(10, 20), true},
    };
    for (const Case& c : cases) {
        // Without this, a case with no stored entry would read the settings of an earlier one.
        fs::remove_all(dir / "cfg");
        if (!c.stored.empty()) write_settings_window(c.stored);
        fake.plans.clear();
        fake.starts.clear();
        EXPECT_EQ(run(c.args), 0);
        ASSERT_EQ(fake.plans.size(), 1U) << c.stored;
        const WindowPlan& plan = fake.plans[0];
        EXPECT_EQ(plan.width, c.width) << c.stored;
        EXPECT_EQ(plan.height, c.height) << c.stored;
        EXPECT_EQ(plan.maximized, c.maximized) << c.stored;
        EXPECT_EQ(plan.position, c.position) << c.stored;
        EXPECT_FALSE(plan.fullscreen);
        EXPECT_EQ(fake.starts[0].start_minimized, c.minimized) << c.stored;
    }
}

TEST_F(EntryTest, RendererChoice) {
    struct Case {
        std::optional<std::string> variable;
        bool marker;
        bool software;
    };
    // The variable must match "directx" exactly, as "DirectX" has no effect. The marker selects
    // the software renderer even when the variable says "opengl".
    const Case cases[] = {
        {std::nullopt, false, false}, {"directx", false, true}, {"DirectX", false, false},
        {"opengl", true, true},       {std::nullopt, true, true}, {"", false, false},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir / "cfg");
        if (c.marker) {
            fs::create_directories(dir / "cfg" / kRendererMarker);  // a folder of that name counts too
        }
        env.set("KELVARAN_RENDERER", c.variable);
        EXPECT_EQ(choose_renderer(), c.software) << c.variable.value_or("(unset)") << " " << c.marker;
    }
}

TEST_F(EntryTest, OpenGlFailureWritesTheMarkerAndStartsAgain) {
    // With false as the first field, the failure isn't put down to a missing display, so the
    // program may try the other renderer. The run returns 0 because the launch succeeded.
    fake.results = {std::unexpected(GuiStartFailure{false, "GLX: no fitting visual"})};
    EXPECT_EQ(run({"--screenshot", "a.png"}), 0);
    ASSERT_EQ(fake.launches.size(), 1U);
    // The first argument becomes the executable's path, while the user's own arguments are passed
    // on unchanged.
    EXPECT_EQ(fake.launches[0], (std::vector<std::string>{"/opt/kelvaran/kelvaran", "--screenshot", "a.png"}));
    ASSERT_EQ(fake.launch_env[0].size(), 1U);
    EXPECT_EQ(fake.launch_env[0][0].name, "KELVARAN_RENDERER");
    EXPECT_EQ(fake.launch_env[0][0].value, "directx");
    std::ifstream marker(dir / "cfg" / kRendererMarker);
    // Stream buffer iterators keep white space, so the marker's text is compared exactly, line
    // breaks included.
    std::string text((std::istreambuf_iterator<char>(marker)), {});
    EXPECT_EQ(text, kRendererMarkerText);
    EXPECT_TRUE(fake.fatal.empty());

    // The new process fails again, now on the fall-back renderer: no second restart.
    env.set("KELVARAN_RENDERER", "directx");
    // The fake launch starts no process, so the test plays the new one itself by setting the
    // variable and running again. The marker from the first run is still in place.
    fake.results = {std::unexpected(GuiStartFailure{false, "still no visual"})};
    EXPECT_EQ(run({}), 1);
    // The one launch is that of the first run, so the second run added none.
    EXPECT_EQ(fake.launches.size(), 1U);
    EXPECT_EQ(fake.fatal, (std::vector<std::string>{"Kelvaran could not start: still no visual"}));
}

TEST_F(EntryTest, NoDisplayOrAStartedWindowIsNoRendererFailure) {
    // True as the first field means there is no display. Another renderer can't help then, so the
    // program reports the error and leaves no marker behind.
    fake.results = {std::unexpected(GuiStartFailure{true, "There is no display to open a window on: X11"})};
    EXPECT_EQ(run({}), 1);
    EXPECT_TRUE(fake.launches.empty());
    EXPECT_FALSE(fs::exists(dir / "cfg" / kRendererMarker));
    ASSERT_EQ(fake.fatal.size(), 1U);
    EXPECT_EQ(fake.fatal[0], "Kelvaran could not start: There is no display to open a window on: X11");

    set_window_started(true);
    // The same kind of failure leads to a restart in the test above; here the started window alone
    // prevents it.
    fake.results = {std::unexpected(GuiStartFailure{false, "lost the context"})};
    EXPECT_EQ(run({}), 1);
    EXPECT_TRUE(fake.launches.empty());
    EXPECT_FALSE(fs::exists(dir / "cfg" / kRendererMarker));
}

}  // namespace
}  // namespace kv
