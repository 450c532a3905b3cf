// A recording of typed input that ends with its tab or with the program: the
// question before the close or the quit, the save dialog it opens, the quit
// that waits for both, and what is kept when nobody can be asked.
#include "app/recordings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "app/app_start.hpp"
#include "app/menu_commands.hpp"
#include "app/session_events.hpp"
#include "app/signals.hpp"
#include "app/status.hpp"
#include "app/support.hpp"
#include "app/tab_commands.hpp"
#include "support/env_guard.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

using test::AppFixture;
using R = RecordedInput;

const std::vector<R> kTyped = {R{R::Text{"ls\r"}}, R{R::PasswordStep{}}, R{R::Text{"\r"}}};

// A connected tab that records what was typed; its id.
std::uint64_t recording_tab(AppFixture& f, const std::string& name, std::vector<R> typed = kTyped) {
    const std::size_t index = f.open_tab(name);
    auto [handle, link] = test::fake_connection();
    f.sender_of(f.connector.attempts->size() - 1).send(ConnectionEvent::Connected{std::move(handle)});
    poll_tab(f.app.tabs[index].tab);
    EXPECT_EQ(f.app.tabs[index].tab.state, TabState::Connected);
    f.app.active_tab = index;
    toggle_recording(f.app);
    *f.app.tabs[index].tab.recorder = std::move(typed);
    return f.app.tabs[index].id;
}

// The save dialog answers with the path (none: cancelled) once it is let go;
// the scripts are "N steps" for N recorded steps. The dialog's worker keeps
// what it shares with the test.
class SaveDialog {
public:
    SaveDialog() = default;
    SaveDialog(const SaveDialog&) = delete;
    SaveDialog& operator=(const SaveDialog&) = delete;
    ~SaveDialog() { release(); }

    void install(AppState& app, std::optional<std::string> path) {
        shared_->path = std::move(path);
        app.env.file_dialog = [shared = shared_](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
            {
                std::lock_guard lock(shared->mutex);
                shared->asked.push_back(r);
            }
            shared->released.wait();
            if (!shared->path) return FileDialogAnswer{};
            return FileDialogAnswer{{*shared->path}};
        };
        app.env.services.menus.recording_script_text = [](std::span<const R> events, bool python) {
            return std::to_string(events.size()) + " steps" + (python ? " in Python" : "");
        };
    }
    void release() {
        if (!std::exchange(shared_->let_go, true)) shared_->release.set_value();
    }
    // The requests the dialog was opened with, once `count` have come.
    std::vector<FileDialogRequest> asked(std::size_t count) {
        (void)test::wait_until([&] {
            std::lock_guard lock(shared_->mutex);
            return shared_->asked.size() >= count;
        });
        std::lock_guard lock(shared_->mutex);
        return shared_->asked;
    }
    // Lets the dialog answer and takes the answer in, as the frames do.
    void answer(AppState& app) {
        release();
        ASSERT_TRUE(test::wait_until([&] {
            apply_file_dialog_answers(app);
            return app.file_dialogs.pending.empty();
        }));
    }

private:
    struct Shared {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        bool let_go = false;
        std::optional<std::string> path;
        std::mutex mutex;
        std::vector<FileDialogRequest> asked;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// An application whose save dialog answers with a file in a folder of the
// test's own.
struct Saving {
    test::TempDir dir;
    AppFixture f;
    SaveDialog dialog;
    std::string path;
    explicit Saving(const std::string& name) : path((dir.path / name).string()) { dialog.install(f.app, path); }
};

const ConfirmDialog::SaveRecording* save_question(const AppState& app) {
    if (!app.pending_confirm) return nullptr;
    return std::get_if<ConfirmDialog::SaveRecording>(&app.pending_confirm->kind);
}

using Because = ConfirmDialog::SaveRecording::Because;

// Script > Stop Recording… on the active tab, answered with the language.
void stop_and_save(AppFixture& f, bool python = false) {
    toggle_recording(f.app);
    ASSERT_TRUE(save_question(f.app));
    ASSERT_EQ(save_question(f.app)->because, Because::Stopped);
    answer_confirmation(f.app, python ? ConfirmAnswer::OtherAction : ConfirmAnswer::Action);
}

TEST(Recordings, ClosingATabThatRecordsAsksFirst) {
    struct Case {
        const char* what;
        ConfirmAnswer answer;
        bool tab_stays;
        const char* status;
        const char* answered = "";  // the name the save dialog gives back
        const char* saved = "";     // the file written, and what it holds
        const char* script = "";
        const char* title = "";     // the save dialog's
    };
    const Case cases[] = {
        {"Cancel", ConfirmAnswer::Cancel, true, ""},
        {"Don't Save", ConfirmAnswer::Alternative, false, "Recording discarded"},
        {"Save as Lua", ConfirmAnswer::Action, false, "Recording saved to ", "typed", "typed.lua", "3 steps",
         "Save the recording as a Lua (.lua) script"},
        {"Save as Python", ConfirmAnswer::OtherAction, false, "Recording saved to ", "typed", "typed.py",
         "3 steps in Python", "Save the recording as a Python (.py) script"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Saving saving(c.answered);
        auto& [dir, f, dialog, path] = saving;
        f.open_tab("other");
        const std::uint64_t id = recording_tab(f, "typing");
        ASSERT_EQ(visible_status(f.app), kRecordingStatus);

        close_tab(f.app, *tab_index(f.app, id));
        ASSERT_TRUE(save_question(f.app));
        EXPECT_EQ(*save_question(f.app), (ConfirmDialog::SaveRecording{id, Because::Closing}));
        const ConfirmText text = confirm_text(f.app, *f.app.pending_confirm);
        EXPECT_EQ(text.title, "Save Recording");
        EXPECT_EQ(text.message,
                  "The tab \"typing\" is recording what you type. Save the recording as a script before the tab "
                  "closes?");
        EXPECT_EQ(text.action, "Save as Lua\xE2\x80\xA6");
        EXPECT_EQ(text.other_action, "Save as Python\xE2\x80\xA6");
        EXPECT_EQ(text.alternative, "Don't Save");
        ASSERT_TRUE(tab_index(f.app, id)) << "the tab waits for the answer";

        answer_confirmation(f.app, c.answer);
        EXPECT_FALSE(f.app.pending_confirm);
        EXPECT_EQ(tab_index(f.app, id).has_value(), c.tab_stays);
        if (c.tab_stays) {
            EXPECT_EQ(*f.app.tabs[*tab_index(f.app, id)].tab.recorder, kTyped);
        }
        EXPECT_EQ(f.app.tabs.size(), c.tab_stays ? 2U : 1U);
        EXPECT_EQ(file_dialog_open(f.app), *c.saved != 0);
        if (*c.saved) {
            const auto asked = dialog.asked(1);
            ASSERT_EQ(asked.size(), 1U);
            EXPECT_EQ(asked[0].title, c.title);
            dialog.answer(f.app);
            EXPECT_EQ(test::read_file(dir.path / c.saved), c.script);
        }
        // The recording's own message goes with it.
        if (c.tab_stays) {
            EXPECT_EQ(visible_status(f.app), kRecordingStatus);
        } else {
            EXPECT_TRUE(std::string(visible_status(f.app)).starts_with(c.status)) << visible_status(f.app);
        }
    }
}

TEST(Recordings, ATabThatHasRecordedNothingClosesAtOnceAndItsMessageGoes) {
    AppFixture f;
    const std::uint64_t id = recording_tab(f, "typing", {});
    ASSERT_EQ(visible_status(f.app), kRecordingStatus);
    close_tab(f.app, *tab_index(f.app, id));
    EXPECT_TRUE(f.app.tabs.empty());
    EXPECT_FALSE(f.app.pending_confirm);
    EXPECT_EQ(visible_status(f.app), "");
}

// The host ended a session whose tab closes with it: asked once, not again
// in every frame after a Cancel.
TEST(Recordings, ATabClosedByItsSessionAsksOnce) {
    AppFixture f;
    const std::uint64_t id = recording_tab(f, "typing");
    TerminalTab& tab = f.app.tabs[*tab_index(f.app, id)].tab;
    tab.close_requested = true;
    handle_session_events(f.app, [] {});
    ASSERT_TRUE(save_question(f.app));
    answer_confirmation(f.app, ConfirmAnswer::Cancel);
    handle_session_events(f.app, [] {});
    EXPECT_FALSE(f.app.pending_confirm);
    EXPECT_TRUE(tab_index(f.app, id));
}

TEST(Recordings, AQuitAsksAboutEachRecordingAndWaitsForItsSaveDialog) {
    Saving saving("kept.lua");
    auto& [dir, f, dialog, path] = saving;
    const std::uint64_t first = recording_tab(f, "first");
    const std::uint64_t second = recording_tab(f, "second");
    f.open_tab("quiet");
    f.app.quit_requested = true;

    // Asked about the first; the quit waits while the question is open.
    EXPECT_FALSE(ready_to_quit(f.app));
    ASSERT_TRUE(save_question(f.app));
    EXPECT_EQ(*save_question(f.app), (ConfirmDialog::SaveRecording{first, Because::Quitting}));
    EXPECT_TRUE(confirm_text(f.app, *f.app.pending_confirm).message.ends_with("before Kelvaran quits?"));
    EXPECT_FALSE(ready_to_quit(f.app));
    answer_confirmation(f.app, ConfirmAnswer::Alternative);
    EXPECT_TRUE(tab_index(f.app, first)) << "a quit closes no tab itself";
    EXPECT_FALSE(f.app.tabs[*tab_index(f.app, first)].tab.recorder);

    // Then about the second: Save… opens the dialog, and the quit waits for it.
    EXPECT_FALSE(ready_to_quit(f.app));
    ASSERT_TRUE(save_question(f.app));
    EXPECT_EQ(save_question(f.app)->tab_id, second);
    answer_confirmation(f.app, ConfirmAnswer::Action);
    ASSERT_EQ(dialog.asked(1).size(), 1U);
    for (int frame = 0; frame < 3; ++frame) {
        apply_file_dialog_answers(f.app);
        EXPECT_FALSE(ready_to_quit(f.app));
        EXPECT_FALSE(f.app.pending_confirm);
    }
    dialog.answer(f.app);
    EXPECT_EQ(test::read_file(path), "3 steps");
    EXPECT_TRUE(ready_to_quit(f.app));
    EXPECT_TRUE(f.app.quit_requested);
}

TEST(Recordings, CancelAtTheQuitKeepsTheProgramAndTheRecording) {
    AppFixture f;
    SaveDialog dialog;
    dialog.install(f.app, std::nullopt);
    dialog.release();
    const std::uint64_t id = recording_tab(f, "typing");
    f.app.quit_requested = true;
    EXPECT_FALSE(ready_to_quit(f.app));
    answer_confirmation(f.app, ConfirmAnswer::Cancel);
    EXPECT_FALSE(f.app.quit_requested);
    EXPECT_EQ(*f.app.tabs[*tab_index(f.app, id)].tab.recorder, kTyped);

    // Save… where no dialog can open (another is open): the quit stops, the
    // tab records on.
    export_settings(f.app);
    ASSERT_TRUE(file_dialog_open(f.app));
    f.app.quit_requested = true;
    EXPECT_FALSE(ready_to_quit(f.app));
    answer_confirmation(f.app, ConfirmAnswer::Action);
    EXPECT_FALSE(f.app.quit_requested);
    EXPECT_EQ(visible_status(f.app), "A file dialog is open already; finish it first");
    EXPECT_EQ(*f.app.tabs[*tab_index(f.app, id)].tab.recorder, kTyped);
}

// Script > Stop Recording… and then a quit while its save dialog is open:
// the program waits for the dialog's answer.
TEST(Recordings, AQuitWaitsForTheSaveDialogOfAStoppedRecording) {
    Saving saving("stopped.py");
    auto& [dir, f, dialog, path] = saving;
    recording_tab(f, "typing");
    stop_and_save(f);
    ASSERT_TRUE(file_dialog_open(f.app));
    EXPECT_EQ(visible_status(f.app), "") << "recording has ended";
    f.app.quit_requested = true;
    EXPECT_FALSE(ready_to_quit(f.app));
    EXPECT_FALSE(f.app.pending_confirm) << "the dialog itself asks";
    dialog.answer(f.app);
    EXPECT_EQ(test::read_file(path), "3 steps in Python");
    EXPECT_TRUE(ready_to_quit(f.app));
}

// Script > Stop Recording… asks in the program's own window which language
// to save in, for the file chooser cannot say which filter was chosen: the
// chooser then proposes that language's name and shows its filter alone.
// Cancel records on, Discard drops the recording, and a quit asked for while
// the question is open waits for it.
TEST(Recordings, StopRecordingAsksForTheLanguageBeforeTheChooser) {
    struct Case {
        const char* what;
        ConfirmAnswer answer;
        FileDialogRequest asked;  // empty title: no dialog
        const char* status;
    };
    const auto request = [](const char* title, const char* name, const char* filter, const char* extension) {
        FileDialogRequest r;
        r.title = title;
        r.file_name = name;
        r.filters = {{filter, extension}};
        return r;
    };
    const Case cases[] = {
        {"Save as Lua", ConfirmAnswer::Action,
         request("Save the recording as a Lua (.lua) script", "recording.lua", "Lua script", "lua"), ""},
        {"Save as Python", ConfirmAnswer::OtherAction,
         request("Save the recording as a Python (.py) script", "recording.py", "Python script", "py"), ""},
        {"Discard", ConfirmAnswer::Alternative, {}, "Recording discarded"},
        {"Cancel", ConfirmAnswer::Cancel, {}, kRecordingStatus.data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Saving saving("typed");
        auto& [dir, f, dialog, path] = saving;
        const std::uint64_t id = recording_tab(f, "typing");
        toggle_recording(f.app);
        ASSERT_TRUE(save_question(f.app));
        EXPECT_EQ(*save_question(f.app), (ConfirmDialog::SaveRecording{id, Because::Stopped}));
        EXPECT_EQ(confirm_text(f.app, *f.app.pending_confirm),
                  (ConfirmText{"Save Recording",
                               "Save what was typed in the tab \"typing\" as a Lua script or as a Python script? "
                               "The file chooser opens next.",
                               "Save as Lua\xE2\x80\xA6", "Discard", "Save as Python\xE2\x80\xA6"}));
        EXPECT_FALSE(file_dialog_open(f.app)) << "the question comes first";
        f.app.quit_requested = true;
        EXPECT_FALSE(ready_to_quit(f.app));
        EXPECT_EQ(save_question(f.app)->because, Because::Stopped) << "the open question is not replaced";
        f.app.quit_requested = false;

        answer_confirmation(f.app, c.answer);
        EXPECT_FALSE(f.app.pending_confirm);
        EXPECT_EQ(file_dialog_open(f.app), !c.asked.title.empty());
        EXPECT_EQ(f.app.tabs[*tab_index(f.app, id)].tab.recorder.has_value(), c.answer == ConfirmAnswer::Cancel);
        EXPECT_EQ(visible_status(f.app), c.status);
        if (c.asked.title.empty()) continue;
        const auto asked = dialog.asked(1);
        ASSERT_EQ(asked.size(), 1U);
        EXPECT_EQ(asked[0], c.asked);
        dialog.answer(f.app);
    }
}

// The name the save dialog gives back and the language chosen before it
// opened: a name ending in ".py" or ".lua" decides the language, any other
// name gets the chosen one's extension; the proposed extension the chooser
// kept behind a name typed over its stem is taken off.
TEST(Recordings, TheNameDecidesTheLanguageAndTheChosenOneOnlyWhenItCannot) {
    const struct {
        const char* answered;
        bool python;  // chosen
        const char* saved;
        const char* language;
    } cases[] = {
        {"rec2.py", false, "rec2.py", "python"},
        {"rec2.lua", true, "rec2.lua", "lua"},
        {"rec3", true, "rec3.py", "python"},
        {"rec3", false, "rec3.lua", "lua"},
        {"rec2.py.lua", false, "rec2.py", "python"},  // "rec2.py" typed over "recording"
        {"rec2.lua.py", true, "rec2.lua", "lua"},
        {"rec2.py.lua", true, "rec2.py.lua", "lua"},  // typed so
        {"rec.py.py", true, "rec.py", "python"},      // "rec.py" typed over "recording" of "recording.py"
        {"rec.lua.lua", false, "rec.lua", "lua"},
        {"rec.PY.py", true, "rec.PY", "python"},
        {"rec.py.py", false, "rec.py.py", "python"},  // typed so: the proposal was "recording.lua"
        {".py.py", true, ".py", "python"},
        {"notes.txt", true, "notes.txt.py", "python"},
        {"macro.PY", false, "macro.PY.lua", "lua"},
        {"macro.PY", true, "macro.PY", "python"},
        {".py", false, ".py.lua", "lua"},
        {".py", true, ".py", "python"},
        {".py.lua", false, ".py.lua", "lua"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.answered) + (c.python ? " as Python" : " as Lua"));
        test::TempDir dir;
        AppFixture f;
        SaveDialog dialog;
        dialog.install(f.app, (dir.path / c.answered).string());
        f.app.env.services.menus.recording_script_text = [](std::span<const R>, bool python) {
            return std::string(python ? "python" : "lua");
        };
        recording_tab(f, "typing");
        stop_and_save(f, c.python);
        ASSERT_TRUE(file_dialog_open(f.app));
        dialog.answer(f.app);
        EXPECT_EQ(test::read_file(dir.path / c.saved), c.language);
        EXPECT_EQ(visible_status(f.app), "Recording saved to " + (dir.path / c.saved).string());
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(dir.path)) ++files;
        EXPECT_EQ(files, 1U) << "only the file saved";
    }

    // A name the dialog did not ask about replacing is not written over: the
    // tab gets its recording back.
    for (const auto& [answered, mine] : {std::pair{"kept.py.lua", "kept.py"}, std::pair{"kept", "kept.lua"}}) {
        SCOPED_TRACE(answered);
        test::TempDir dir;
        AppFixture f;
        SaveDialog dialog;
        dialog.install(f.app, (dir.path / answered).string());
        {
            std::ofstream file(dir.path / mine);
            file << "print('mine')\n";
        }
        const std::uint64_t id = recording_tab(f, "typing");
        stop_and_save(f);
        dialog.answer(f.app);
        EXPECT_EQ(test::read_file(dir.path / mine), "print('mine')\n");
        EXPECT_FALSE(std::filesystem::exists(dir.path / answered));
        EXPECT_EQ(visible_status(f.app), "Could not save the recording: " + (dir.path / mine).string() +
                                             " exists already, and the file dialog did not ask whether to replace "
                                             "it. The recording goes on.");
        EXPECT_EQ(*f.app.tabs[*tab_index(f.app, id)].tab.recorder, kTyped);
    }
}

// The same through the program's own chooser layer, zenity, with a stand-in
// zenity on PATH that writes down its arguments and answers as the real one
// does (the path alone, whatever filter the user looked at): Python chosen in
// the program's window and "rec3" typed saves rec3.py in Python, and the
// chooser was offered the Python filter alone.
TEST(Recordings, ZenityIsOfferedTheChosenLanguageAlone) {
    test::TempDir dir, bin;
    const std::filesystem::path args = dir.path / "args";
    std::ofstream(bin.path / "zenity") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << "'\necho '"
                                       << (dir.path / "rec3").string() << "'\n";
    std::filesystem::permissions(bin.path / "zenity", std::filesystem::perms::owner_all);
    test::EnvGuard env;
    env.set("PATH", bin.path.string() + ":/usr/bin:/bin");
    AppFixture f;
    ASSERT_FALSE(f.app.env.file_dialog) << "the program's own chooser";
    f.app.env.services.menus.recording_script_text = [](std::span<const R>, bool python) {
        return std::string(python ? "python" : "lua");
    };
    recording_tab(f, "typing");
    stop_and_save(f, true);
    ASSERT_TRUE(test::wait_until([&] {
        apply_file_dialog_answers(f.app);
        return f.app.file_dialogs.pending.empty();
    }));
    EXPECT_EQ(test::read_file(args),
              "--file-selection\n--save\n--confirm-overwrite\n--title=Save the recording as a Python (.py) script\n"
              "--filename=recording.py\n--file-filter=Python script | *.py\n");
    EXPECT_EQ(test::read_file(dir.path / "rec3.py"), "python");
    EXPECT_EQ(visible_status(f.app), "Recording saved to " + (dir.path / "rec3.py").string());
}

// A logout or a kill: no question; what was not saved (in a tab and in a
// save dialog still open) is written to the configuration folder, and the
// next start says where.
TEST(Recordings, WhatNobodyCouldBeAskedAboutIsKeptAndToldAtTheNextStart) {
    test::TempDir config;
    test::EnvGuard env;
    env.set("KELVARAN_CONFIG", config.path.string());
    {
        AppFixture f;
        SaveDialog dialog;
        dialog.install(f.app, std::nullopt);
        recording_tab(f, "stopped", {R{R::Text{"a\r"}}});
        stop_and_save(f);
        ASSERT_TRUE(file_dialog_open(f.app));
        recording_tab(f, "typing");
        recording_tab(f, "idle", {});
        f.app.quit_requested = true;
        set_termination_requested(true);
        EXPECT_TRUE(ready_to_quit(f.app));
        set_termination_requested(false);
        EXPECT_FALSE(f.app.pending_confirm);
        // The dialog answers meanwhile; its answer is never taken in.
        dialog.release();
        app_exit(f.app);
    }
    const std::filesystem::path folder = config.path / "recordings";
    std::vector<std::string> texts;
    for (const auto& file : std::filesystem::directory_iterator(folder / "new")) {
        EXPECT_TRUE(file.path().filename().string().starts_with("recording-")) << file.path();
        EXPECT_EQ(file.path().extension(), ".lua");
        texts.push_back(test::read_file(file.path()));
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"1 steps", "3 steps"}));

    AppFixture next;
    report_kept_recordings(next.app);
    EXPECT_EQ(visible_status(next.app), "2 recordings you had not saved were kept when Kelvaran closed, in " +
                                            folder.string());
    EXPECT_EQ(next.app.activity().activity_lines.back().text, visible_status(next.app));
    EXPECT_TRUE(std::filesystem::is_empty(folder / "new"));
    std::size_t moved = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) moved += file.is_regular_file() ? 1 : 0;
    EXPECT_EQ(moved, 2U);

    // Told once.
    AppFixture later;
    report_kept_recordings(later.app);
    EXPECT_EQ(visible_status(later.app), "");
}

// A tab closed with Save… whose dialog then could not be shown: the
// recording, which no tab can take back, is kept.
TEST(Recordings, ARecordingWhoseTabIsGoneIsKeptWhenItCannotBeSaved) {
    test::TempDir config;
    test::EnvGuard env;
    env.set("KELVARAN_CONFIG", config.path.string());
    AppFixture f;
    f.app.env.services.menus.recording_script_text = [](std::span<const R> events, bool) {
        return std::to_string(events.size()) + " steps";
    };
    f.app.env.file_dialog = [](const FileDialogRequest&) -> std::expected<FileDialogAnswer, std::string> {
        return std::unexpected(std::string("The file dialog could not be shown: zenity is missing"));
    };
    const std::uint64_t id = recording_tab(f, "typing");
    close_tab(f.app, *tab_index(f.app, id));
    answer_confirmation(f.app, ConfirmAnswer::Action);
    EXPECT_FALSE(tab_index(f.app, id));
    ASSERT_TRUE(test::wait_until([&] {
        apply_file_dialog_answers(f.app);
        return f.app.file_dialogs.pending.empty();
    }));
    const std::string status(visible_status(f.app));
    const std::string said = "The file dialog could not be shown: zenity is missing. The recording was kept in ";
    ASSERT_TRUE(status.starts_with(said)) << status;
    EXPECT_EQ(test::read_file(status.substr(said.size())), "3 steps");
}

}  // namespace
}  // namespace kv
