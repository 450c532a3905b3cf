// The desktop password store of a locked keyring: a real GNOME keyring in a
// session bus of the test's own, its login collection locked, its unlock
// prompt (gcr-prompter) on a private X server, answered with xdotool. The
// program runs with its own wiring and background thread, its frames drawn
// by the headless harness. While the prompt is up the program goes on:
// frames, a shell tab that keeps printing, the script server answering.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/app_start.hpp"
#include "app/app_state.hpp"
#include "app/connect.hpp"
#include "app/menu_bar.hpp"
#include "core/text.hpp"
#include "emulator/screen.hpp"
#include "gui/headless.hpp"
#include "gui/xvfb.hpp"
#include "platform/unique_fd.hpp"
#include "scripting/script_runtime.hpp"
#include "store/settings_store.hpp"
#include "support/drawn_text.hpp"
#include "support/keyring_child.hpp"
#include "support/memory_clipboard.hpp"
#include "support/null_frame_window.hpp"
#include "support/temp_files.hpp"
#include "ui/frame.hpp"
#include "ui/terminal_view/gui_events.hpp"
#include "ui/wiring.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKeyringPassword = "throwaway-keyring-password";  // what keyring_child unlocks it with
constexpr const char* kPromptTitle = "Unlock Login Keyring";
// The last three bytes are the UTF-8 ellipsis, so the text has to match what the window draws byte
// for byte.
constexpr const char* kWaiting = "Waiting for the desktop password store\xE2\x80\xA6";

// Gives the frame the harness's input, so that a terminal tab sees the keys and clicks pushed
// there. The harness is created after this window, so the pointer is null at first and the frame
// then gets no events.
class HarnessWindow : public test::NullFrameWindow {
public:
    HeadlessUi* harness = nullptr;
    ViewEvents input_events() const override { return harness ? terminal_events(*harness) : ViewEvents{}; }
};

// One request line over a fresh loopback connection; the reply, or empty when
// none came within the time.
std::string script_request(std::uint16_t port, const std::string& line, std::chrono::milliseconds limit) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Splits the limit into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
    // 500000 us. The limit holds for each recv, not for the whole reply.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    const std::string sent = line + "\n";
    // With MSG_NOSIGNAL a connection closed by the server comes back as an error here instead of a
    // SIGPIPE that would end the test program. A short send counts as a failure too.
    if (::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) return {};
    std::string out;
    char buffer[4096];
    // TCP may deliver the reply in pieces, so reading goes on until a newline has come. A timeout,
    // an error or a closed connection ends the loop as well, and what had arrived by then is
    // returned.
    while (out.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The keyring's prompt window, once it shows (empty when it did not).
std::string prompt_window() {
    RunOptions options;
    // With --sync xdotool waits until a window matches, so this timeout is what ends the search
    // when no prompt comes up.
    options.timeout = 30s;
    auto found = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", kPromptTitle}, options);
    if (!found || found->exit_code != 0) return {};
    // xdotool prints one window id per line and the first is taken. With no newline in the output,
    // find gives npos and substr keeps the whole text.
    return std::string(trim(found->out.substr(0, found->out.find('\n'))));
}

// Keys for the prompt: with no window manager the keyboard goes where the
// pointer is.
bool keys_to_prompt(const std::string& window, const std::vector<std::vector<std::string>>& commands) {
    // The position is relative to the prompt's window, so it works wherever the prompt was placed.
    // This has to come before the keys, which would otherwise go to whatever lies under the
    // pointer.
    auto moved = run_program({"xdotool", "mousemove", "--window", window, "120", "80"});
    if (!moved || moved->exit_code != 0) return false;
    // Each command is copied because the program name is put in front: {"key", "Escape"} runs as
    // "xdotool key Escape". The first command that fails ends the sequence, so Return is not
    // pressed after a password that could not be typed.
    for (std::vector<std::string> command : commands) {
        command.insert(command.begin(), "xdotool");
        auto ran = run_program(command);
        if (!ran || ran->exit_code != 0) return false;
    }
    return true;
}

// The highest "tick N" the shell tab shows.
long last_tick(const TerminalTab& tab) {
    // Stays 0 when no row has a tick, which lets callers wait for a value above 0. From a row
    // "tick 42" the five characters of "tick " are skipped and 42 is read; the largest number of
    // all rows wins.
    long last = 0;
    for (const std::string row : rows_text(tab.screen, 0, 0xFFFF))
        if (const std::size_t at = row.rfind("tick "); at != std::string::npos)
            last = std::max(last, std::strtol(row.c_str() + at + 5, nullptr, 10));
    return last;
}

// What was seen while the prompt was up, by a thread beside the frames.
struct WhilePrompted {
    // Empty when the prompt did not show; the other fields then keep their initial values, so the
    // test checks this one first.
    std::string window;
    std::chrono::milliseconds version_took{0};
    std::string version_reply;
    // -1 stands for no reading: the application's lock was not free in time, or there was no tab.
    long ticks_before = -1, ticks_after = -1;
    bool answered = false;
};

// The whole program in one object: start_app owns the application state behind a lock, and the
// harness draws its frames on the test's thread. The watcher thread reads the same state through
// try_lock, and uses the port and token, which stay as the constructor set them. The frame
// callback and the watcher hold a pointer to this object, so it must stay in place and outlive
// both.
class KeyringProgram {
public:
    test::TempDir folder;
    UiState ui;
    HarnessWindow window;
    std::optional<RunningApp> running;
    std::unique_ptr<HeadlessUi> harness;
    // Stays 0 when the script server has no endpoint; the test checks this before it relies on the
    // port.
    std::uint16_t port = 0;
    std::string token;

    KeyringProgram() {
        Settings settings = default_settings();
        settings.sessions.clear();
        settings.quick_at_startup = false;
        AppEnvironment env;
        // Settings are saved in the temporary folder, where settings_text() reads them back. The
        // folder's path is copied into the callback, since the environment is moved into the
        // state.
        env.save_settings = [dir = folder.path()](const Settings& s) { return save_settings_in(dir, s); };
        env.clipboard = std::make_shared<test::MemoryClipboard>();
        AppState state = new_app_state(std::move(settings), std::move(env));
        wire_window_services(state, ui);
        // The endpoint is read here because the state is moved into start_app below; after that it
        // is reached only through the lock.
        if (ScriptRuntime* scripts = script_runtime(state); scripts && scripts->server.endpoint) {
            port = scripts->server.endpoint->port;
            token = scripts->server.endpoint->token;
        }
        running.emplace(start_app(std::move(state), [] {}));
        auto made = HeadlessUi::create(
            [this] {
                // The lock is held for one frame and released when the callback returns. Between
                // frames the watcher thread gets its turn.
                auto app = running->app->lock();
                update_frame(*app, ui, window);
            },
            1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
        window.harness = harness.get();
        harness->frame();
    }
    ~KeyringProgram() {
        // The harness goes first because its callback uses the running application. The tabs are
        // then closed under the lock, which is a temporary released at the end of that statement,
        // before the application itself is destroyed.
        harness.reset();
        if (running) running->app->lock()->tabs.clear();
        running.reset();
    }

    // Runs f with the lock held. The plain auto return type copies the result, so no reference
    // into the state leaves the lock. f must not draw a frame or call with_app again, as both take
    // the same lock.
    template <class F>
    auto with_app(F f) {
        auto app = running->app->lock();
        return f(*app);
    }
    template <class Done>
    bool frames_until(Done done, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // A frame is drawn before each check, so the condition sees the picture and state of that
        // frame. It runs with no lock held here and may call with_app. The sleep leaves the lock
        // free for other threads.
        while (std::chrono::steady_clock::now() < deadline) {
            harness->frame();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void click(const std::string& path) {
        harness->frame();
        harness->frame();
        auto clicked = harness->click(path);
        // A failed ASSERT leaves only this method: the failure is recorded and the caller goes on.
        ASSERT_TRUE(clicked) << clicked.error();
    }
    void fill(const std::string& path, std::string_view text) {
        click(path);
        // Selects and deletes what the field holds, so the new text replaces it. The second round
        // needs this, because the form keeps the refused name.
        harness->press_key(Key::A, Modifiers{.ctrl = true});
        harness->press_key(Key::Delete);
        harness->type_text(text);
    }
    void open_credentials() {
        with_app([](AppState& app) {
            const Menu built = build_menu(app, menu_facts(app), 6);
            // The entry is found by its label and run directly, with the lock held, instead of by
            // clicking through the menu. The frame after it is drawn once the lock is free again.
            for (const MenuEntry& entry : built.entries)
                if (entry.label == "Credentials\xE2\x80\xA6") entry.run(app);
        });
        harness->frame();
    }
    bool drawn(std::string_view text) {
        std::string without_spaces;
        // The drawn runs are compared without spaces, so "Waiting for the" is looked for as
        // "Waitingforthe". The text must lie within a single run to be found.
        for (char c : text)
            if (c != ' ') without_spaces += c;
        // ImGui's current context is global, so it is set to this harness's before the draw data
        // is read.
        ImGui::SetCurrentContext(harness->context());
        for (const test::DrawnText& run : test::drawn_texts(harness->draw_data()))
            if (run.text.find(without_spaces) != std::string::npos) return true;
        return false;
    }
    std::string settings_text() const {
        // A file that does not exist reads as empty text.
        std::ifstream in(folder.path() / "settings.json");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // Beside the frames: waits for the prompt, then asks the script server
    // for its version and watches the shell tab, then answers the prompt.
    std::future<WhilePrompted> watch_prompt(std::vector<std::vector<std::string>> answer) {
        // launch::async gives the watcher a thread of its own at once; a deferred task would not
        // run until get(). The future's destructor waits for that thread, so a future declared
        // after the program is finished before the program is destroyed, even when an ASSERT
        // leaves the test early.
        return std::async(std::launch::async, [this, answer = std::move(answer)] {
            WhilePrompted seen;
            seen.window = prompt_window();
            if (seen.window.empty()) return seen;
            const auto asked = std::chrono::steady_clock::now();
            seen.version_reply = script_request(port, R"({"token":")" + token + R"(","op":"version"})", 5s);
            seen.version_took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
            auto ticks = [this] {
                // The frames take the lock in turns; a lock held for good
                // means no tick is seen.
                const auto until = std::chrono::steady_clock::now() + 2s;
                while (std::chrono::steady_clock::now() < until) {
                    // try_lock instead of lock: if the lock were held as long as the prompt is up,
                    // waiting for it would hang the watcher, while this gives up after two seconds
                    // with -1.
                    if (auto app = running->app->try_lock())
                        return (*app)->tabs.empty() ? -1L : last_tick((*app)->tabs[0].tab);
                    std::this_thread::sleep_for(5ms);
                }
                return -1L;
            };
            seen.ticks_before = ticks();
            // The shell prints about ten ticks in this second, enough for the second reading to be
            // higher if the tab is still being fed.
            std::this_thread::sleep_for(1s);
            seen.ticks_after = ticks();
            // The answer comes last, since it closes the prompt and everything above has to be
            // measured while it is up.
            seen.answered = keys_to_prompt(seen.window, answer);
            return seen;
        });
    }
};

TEST(KeyringPrompt, TheProgramGoesOnWhileTheUnlockPromptIsUp) {
    // The test runs twice: the outer run starts the X server and runs the test again in a child,
    // where this branch is skipped. The display lives until that call returns.
    if (!test::inside_child()) {
        test::Xvfb display(1280, 1024);
        ASSERT_TRUE(display.ok()) << display.error();
        ASSERT_TRUE(find_program("xdotool")) << "scripts/deps.sh installs xdotool";
        // GTK asks for no accessibility bus of its own.
        return test::run_again_in_child(true, {{"DISPLAY", display.display()}, {"NO_AT_BRIDGE", "1"}});
    }
    // The login collection locked by the keyring's own Lock call.
    auto locked = run_program({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                               "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                               "array:objpath:/org/freedesktop/secrets/collection/login"});
    // With --print-reply dbus-send waits for the answer, so the Lock call has been answered before
    // the program starts.
    ASSERT_TRUE(locked && locked->exit_code == 0) << (locked ? locked->err : locked.error());

    KeyringProgram program;
    ASSERT_TRUE(program.harness);
    ASSERT_NE(program.port, 0);
    // A shell tab that prints a line every tenth of a second.
    program.with_app([](AppState& app) {
        // A copy, so the changes below leave the default session as it is.
        SessionProfile shell = app.settings.default_session;
        shell.name = "ticks";
        shell.protocol = Protocol::LocalShell;
        shell.shell = "/bin/sh";
        shell.shell_args = "-c 'i=0; while :; do i=$((i+1)); echo tick $i; sleep 0.1; done'";
        connect_profile(app, shell);
    });
    // Waiting for the first tick makes sure the shell already prints before the prompt appears;
    // otherwise a count of 0 could not be told from a tab that stands still.
    ASSERT_TRUE(program.frames_until(
        [&] { return program.with_app([](AppState& app) { return last_tick(app.tabs[0].tab) > 0; }); }));

    // Adding a credential asks the locked keyring, which puts up its prompt;
    // the prompt is cancelled.
    program.open_credentials();
    program.fill("Credentials/new-credential/##new-name", "Cancelled Board");
    program.fill("Credentials/new-credential/##new-password", "never stored");
    // Started before the click, because from then on this thread has to keep drawing frames while
    // the watcher looks for the prompt.
    std::future<WhilePrompted> cancelled = program.watch_prompt({{"key", "Escape"}});
    program.click("Credentials/Add");
    bool waiting_shown = false;
    ASSERT_TRUE(program.frames_until([&] {
        // Remembered across frames, since the waiting text is gone again by the time the loop
        // ends.
        waiting_shown = waiting_shown || program.drawn(kWaiting);
        // Polls without blocking, so frames go on. Both conditions are needed: the watcher has
        // finished, and the refusal has reached the form.
        return cancelled.wait_for(0s) == std::future_status::ready &&
               !program.with_app([](AppState& app) { return app.credentials_form.message.empty(); });
    }));
    const WhilePrompted seen = cancelled.get();
    ASSERT_FALSE(seen.window.empty()) << "the keyring's prompt did not show";
    EXPECT_TRUE(seen.answered);
    EXPECT_NE(seen.version_reply.find("\"ok\":true"), std::string::npos) << seen.version_reply;
    // The bound is far below the second the watcher pauses with the prompt up, so a reply that had
    // to wait for the prompt's answer would miss it.
    EXPECT_LT(seen.version_took, 200ms);
    EXPECT_GT(seen.ticks_before, 0);
    EXPECT_GT(seen.ticks_after, seen.ticks_before) << "the shell tab stood still";
    EXPECT_TRUE(waiting_shown) << "the window did not say that it waits";
    program.with_app([](AppState& app) {
        EXPECT_EQ(app.credentials_form.message,
                  "The desktop password store refused the password: Cannot create an item in a locked collection");
        EXPECT_TRUE(app.settings.credentials.empty());
        EXPECT_EQ(app.credentials_form.new_name, "Cancelled Board");
    });
    for (const char* text : {"Cancelled Board", "never stored"})
        EXPECT_EQ(program.settings_text().find(text), std::string::npos) << text;

    // Again, and this time the keyring is unlocked with its password.
    program.fill("Credentials/new-credential/##new-name", "Board");
    program.fill("Credentials/new-credential/##new-password", "owl pw");
    // The password is typed with 20 ms between keys and then confirmed with Return.
    std::future<WhilePrompted> unlocked =
        program.watch_prompt({{"type", "--delay", "20", kKeyringPassword}, {"key", "Return"}});
    program.click("Credentials/Add");
    ASSERT_TRUE(program.frames_until([&] {
        return unlocked.wait_for(0s) == std::future_status::ready &&
               program.with_app([](AppState& app) { return !app.settings.credentials.empty(); });
    })) << program.with_app([](AppState& app) { return app.credentials_form.message; });
    const WhilePrompted second = unlocked.get();
    EXPECT_TRUE(second.answered);
    EXPECT_LT(second.version_took, 200ms);
    program.with_app([](AppState& app) {
        // ASSERT leaves only the lambda here, which is enough to keep the index below from reading
        // an empty list.
        ASSERT_EQ(app.settings.credentials.size(), 1U);
        EXPECT_EQ(app.settings.credentials[0].name, "Board");
        EXPECT_EQ(app.credentials_form.message, "");
    });
    // The store holds the password under "Kelvaran/" and the credential's name; the cancelled one
    // must have left no entry.
    EXPECT_EQ(test::secret_tool_lookup("Kelvaran/Board"), "owl pw");
    EXPECT_EQ(test::secret_tool_lookup("Kelvaran/Cancelled Board"), std::nullopt);
    const std::string saved = program.settings_text();
    EXPECT_NE(saved.find("\"name\": \"Board\""), std::string::npos) << saved;
    // The settings file holds the credential's name but no password, neither the stored one nor
    // the refused one.
    for (const char* text : {"owl pw", "never stored", "Cancelled Board"})
        EXPECT_EQ(saved.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace kv
