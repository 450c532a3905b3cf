/*
 * Carries typed input from a tab's recorder to a script file over several frames. A confirmation
 * holds only the tab's id, its answer opens a save dialog that takes the events with it, and the
 * dialog's answer writes the file. If that fails, the events go back to the tab or, failing that,
 * to the configuration folder. Kept recordings are first written to a "new" subfolder, and the
 * report at the next start moves them up one level, which is how it tells those not yet announced.
 */
#include "app/recordings.hpp"

#include <cstdio>
#include <system_error>

#include "app/app_state.hpp"
#include "app/signals.hpp"
#include "app/status.hpp"
#include "core/text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace {

// A recorder that is present but still empty counts too, because recording has begun even when
// nothing was typed.
bool anything_records(const AppState& app) {
    return std::ranges::any_of(app.tabs, [](const TabEntry& entry) { return entry.tab.recorder.has_value(); });
}

// Looks at the purpose of each pending dialog, so that a file dialog opened for something else
// does not hold up a quit.
bool recording_dialog_open(const AppState& app) {
    return std::ranges::any_of(app.file_dialogs.pending, [](const PendingFileDialog& d) {
        return std::holds_alternative<FileDialogPurpose::Recording>(d.purpose.value);
    });
}

bool asking_about_recording(const AppState& app) {
    return app.pending_confirm && std::holds_alternative<ConfirmDialog::SaveRecording>(app.pending_confirm->kind);
}

// A recording that could not be saved where it was meant to go: back to its
// tab while that records no more, else kept in the configuration folder.
void hold_on_to(AppState& app, FileDialogPurpose::Recording& recording, const std::string& why) {
    // Looked up again by id, because tabs may have closed or changed position while the dialog was
    // open.
    const auto index = tab_index(app, recording.tab_id);
    if (index && !app.tabs[*index].tab.recorder) {
        start_recording(app.tabs[*index].tab, std::move(recording.events));
        set_status_text(app, why + ". The recording goes on.");
        return;
    }
    // The error of keep_recording is a sentence of its own, so it can follow the reason directly
    // and the user reads both failures.
    auto kept = keep_recording(app, recording.events);
    set_status_text(app, why + (kept ? ". The recording was kept in " + kept->string() : ". " + kept.error()));
}

// "recording-2024-05-01-093000.lua", with "-2", "-3", … when that is taken.
std::filesystem::path free_file_name(const std::filesystem::path& folder, std::int64_t unix_seconds) {
    const LocalDateTime t = local_date_time(unix_seconds);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    std::error_code ec;
    // The first try has no suffix. When several recordings are kept within one second, the second
    // becomes "…-2.lua". A lookup that fails counts as a free name, so an unreadable folder cannot
    // keep the loop running.
    for (int n = 1;; ++n) {
        const std::string name =
            std::string("recording-") + stamp + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".lua";
        // Both the folder of new ones and the folder they move on to.
        if (!std::filesystem::exists(folder / name, ec) && !std::filesystem::exists(folder.parent_path() / name, ec))
            return folder / name;
    }
}

std::filesystem::path new_kept_folder() { return kept_recordings_folder() / "new"; }

}  // namespace

// A recording in which nothing was typed yet does not count, so it neither asks a question nor
// delays a quit.
bool has_unsaved_recording(const TerminalTab& tab) { return tab.recorder && !tab.recorder->empty(); }

void begin_recording(AppState& app, TerminalTab& tab) {
    start_recording(tab);
    // take_recording compares the status line with this same constant to know whether it may clear
    // it.
    set_status(app, kRecordingStatus);
}

std::vector<RecordedInput> take_recording(AppState& app, TerminalTab& tab) {
    // Moving out the events leaves the optional engaged with a moved-from vector, so the reset
    // below is what really ends the recording. A tab that does not record gives an empty vector.
    std::vector<RecordedInput> events = tab.recorder ? std::move(*tab.recorder) : std::vector<RecordedInput>{};
    tab.recorder.reset();
    // The line is cleared only while it still shows the recording message, so a newer message
    // survives, and only once no other tab records.
    if (app.status_text == kRecordingStatus && !anything_records(app)) {
        app.status_text.clear();
        app.status_until = app.now();
    }
    return events;
}

void ask_to_save_recording(AppState& app, std::size_t index) {
    if (index >= app.tabs.size() || !app.tabs[index].tab.recorder) return;
    set_confirmation(app, ConfirmDialog{ConfirmDialog::SaveRecording{app.tabs[index].id}});
}

bool save_tab_recording(AppState& app, std::size_t index, bool python) {
    if (index >= app.tabs.size() || !app.tabs[index].tab.recorder) return false;
    // The recording stays in the tab until a dialog is open to save it.
    if (!app.env.services.menus.recording_script_text) return false;
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::Save;
    request.title =
        python ? "Save the recording as a Python (.py) script" : "Save the recording as a Lua (.lua) script";
    request.file_name = python ? "recording.py" : "recording.lua";
    // Only the chosen language's: another filter could be chosen there, and
    // the chooser would not say so.
    request.filters = {python ? std::pair<std::string, std::string>{"Python script", "py"}
                              : std::pair<std::string, std::string>{"Lua script", "lua"}};
    TerminalTab& tab = app.tabs[index].tab;
    // open_file_dialog gives no result that is used here, so success is read from the pending list
    // having grown. The request gets a copy of the events, and the tab's own are dropped only
    // after that check; a dialog that did not open therefore costs nothing.
    const std::size_t open_before = app.file_dialogs.pending.size();
    open_file_dialog(app, std::move(request),
                     FileDialogPurpose{FileDialogPurpose::Recording{app.tabs[index].id, *tab.recorder, python}});
    if (app.file_dialogs.pending.size() == open_before) return false;
    (void)take_recording(app, tab);
    return true;
}

RecordingTarget recording_target(const std::filesystem::path& chosen, bool python) {
    // True for Python, false for Lua, nothing for other names. An empty result equals neither
    // bool, so the comparisons below fail for an unknown extension.
    const auto language_of = [](const std::filesystem::path& path) -> std::optional<bool> {
        const std::filesystem::path extension = path.extension();
        if (extension == ".py") return true;
        if (extension == ".lua") return false;
        return std::nullopt;
    };
    const std::string_view extension = python ? ".py" : ".lua";
    const std::string name = chosen.filename().string();
    // The chooser keeps the proposed name's extension behind a name typed
    // over its stem: one typed with that extension already ("rec.py" typed,
    // "rec.py.py" given back) is the name typed.
    if (name.ends_with(extension)) {
        const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
        // The size check must come first: for "rec.lua" the stem "rec" is shorter than ".lua", and
        // the subtraction would wrap around to a position outside the string.
        if (stem.size() >= extension.size() && ascii_lower(stem.substr(stem.size() - extension.size())) == extension)
            return {chosen.parent_path() / std::string(stem), python};
    }
    const std::filesystem::path typed = chosen.parent_path() / chosen.stem();
    // With Python chosen, "notes.lua.py" has the stem "notes.lua", which names the other language,
    // so the result is "notes.lua" as Lua. This has to come before the next test, which would
    // accept the outer ".py".
    if (language_of(chosen) == python && language_of(typed) == !python) return {typed, !python};
    if (const std::optional<bool> language = language_of(chosen)) return {chosen, *language};
    // Catches what language_of cannot place but already ends in the chosen extension when case is
    // ignored. A bare ".py" has no extension for std::filesystem, yet for Python it is kept rather
    // than becoming ".py.py".
    if (name.size() >= extension.size() &&
        ascii_lower(std::string_view(name).substr(name.size() - extension.size())) == extension)
        return {chosen, python};
    std::filesystem::path with_extension = chosen;
    // Appended rather than replaced, so that "v1.2" becomes "v1.2.py" and not "v1.py".
    with_extension += extension;
    return {with_extension, python};
}

void apply_recording_answer(AppState& app, FileDialogPurpose::Recording recording,
                            const std::expected<FileDialogAnswer, std::string>& answer) {
    // An error means that the dialog could not ask, so the recording is held on to. An answer
    // without a path means that the user cancelled, and only that discards it.
    if (!answer) {
        hold_on_to(app, recording, answer.error());
        return;
    }
    if (!*answer || (*answer)->empty()) {
        set_status(app, "Recording discarded");
        return;
    }
    const auto& script_text = app.env.services.menus.recording_script_text;
    if (!script_text) return;
    const std::filesystem::path chosen = (*answer)->front();
    const auto [path, python] = recording_target(chosen, recording.python);
    // The dialog asked about replacing the name it gave, not this one.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing, and so does a
    // path whose state cannot be read. For example, "rec3" chosen for Python becomes "rec3.py", a
    // name the dialog never checked.
    if (path != chosen && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        hold_on_to(app, recording,
                   "Could not save the recording: " + path.string() +
                       " exists already, and the file dialog did not ask whether to replace it");
        return;
    }
    auto written = replace_file_atomically(path, script_text(recording.events, python), 0644);
    if (written)
        set_status_text(app, "Recording saved to " + path.string());
    else
        hold_on_to(app, recording, "Could not save the recording: " + written.error());
}

// Only the wording depends on the reason. A tab that has closed since the question was set is
// called "a tab", so the text can still be built.
ConfirmText save_recording_question(const AppState& app, const ConfirmDialog::SaveRecording& question) {
    using Because = ConfirmDialog::SaveRecording::Because;
    const auto index = tab_index(app, question.tab_id);
    const std::string name = index ? app.tabs[*index].tab.title : std::string("a tab");
    ConfirmText text{"Save Recording", "", "Save as Lua\xE2\x80\xA6", "Don't Save", "Save as Python\xE2\x80\xA6"};
    if (question.because == Because::Stopped) {
        text.message = "Save what was typed in the tab \"" + name +
                       "\" as a Lua script or as a Python script? The file chooser opens next.";
        text.alternative = "Discard";
    } else {
        text.message = "The tab \"" + name + "\" is recording what you type. Save the recording as a script before " +
                       (question.because == Because::Quitting ? std::string("Kelvaran quits?")
                                                              : std::string("the tab closes?"));
    }
    return text;
}

// Cancel leaves the recorder alone and withdraws a quit. After the other answers quit_requested
// stays set, so the next ready_to_quit finds this tab settled and goes on to the next one.
void answer_save_recording(AppState& app, const ConfirmDialog::SaveRecording& question, ConfirmAnswer answer) {
    using Because = ConfirmDialog::SaveRecording::Because;
    const bool quitting = question.because == Because::Quitting;
    const auto index = tab_index(app, question.tab_id);
    if (answer == ConfirmAnswer::Cancel) {
        if (quitting) app.quit_requested = false;
        return;
    }
    // The tab closed meanwhile (its recording went with it, asked about).
    if (!index) return;
    if (answer == ConfirmAnswer::Alternative) {
        (void)take_recording(app, app.tabs[*index].tab);
        set_status(app, "Recording discarded");
    } else if (!save_tab_recording(app, *index, answer == ConfirmAnswer::OtherAction)) {
        // No dialog could ask: the tab stays and records on, and the quit
        // waits for another try.
        if (quitting) app.quit_requested = false;
        return;
    }
    // The tab may close before the save dialog is answered, because the dialog owns the events by
    // now. Should the save fail later, hold_on_to finds no tab and keeps them on disk.
    if (question.because == Because::Closing) close_tab(app, *index);
}

// Returns false right after asking about the first unsaved tab and relies on being called again.
// With two such tabs, the second is asked about once the first is answered and any save dialog for
// it is done.
bool ready_to_quit(AppState& app) {
    if (termination_requested()) return true;
    if (asking_about_recording(app) || recording_dialog_open(app)) return false;
    for (const TabEntry& entry : app.tabs) {
        if (!has_unsaved_recording(entry.tab)) continue;
        using Because = ConfirmDialog::SaveRecording::Because;
        set_confirmation(app, ConfirmDialog{ConfirmDialog::SaveRecording{entry.id, Because::Quitting}});
        return false;
    }
    return true;
}

std::filesystem::path kept_recordings_folder() { return config_dir() / "recordings"; }

std::expected<std::filesystem::path, std::string> keep_recording(AppState& app, std::span<const RecordedInput> events) {
    const auto& script_text = app.env.services.menus.recording_script_text;
    if (!script_text) return std::unexpected("Nothing could keep the recording");
    const std::filesystem::path folder = new_kept_folder();
    // The folder must exist before a name is sought in it and the file written. Folder and file
    // are private to the user, unlike the 0644 of a script saved through the dialog.
    if (auto made = create_private_directories(folder); !made)
        return std::unexpected("The recording could not be kept in " + folder.string() + ": " +
                               os_error_text(made.error()));
    const std::filesystem::path path = free_file_name(folder, app.env.clock.now_ms() / 1000);
    if (auto written = replace_file_atomically(path, script_text(events, false), 0600); !written)
        return std::unexpected("The recording could not be kept in " + path.string() + ": " + written.error());
    return path;
}

// A recording is either in its tab or in a save dialog, since save_tab_recording takes it from the
// tab once the dialog is open, so the two loops do not write it twice. Empty ones are skipped, and
// failures go to standard error and are missing from the result.
std::vector<std::filesystem::path> keep_unsaved_recordings(AppState& app) {
    std::vector<std::filesystem::path> kept;
    const auto keep = [&](const std::vector<RecordedInput>& events) {
        if (events.empty()) return;
        auto path = keep_recording(app, events);
        if (path) {
            kept.push_back(*path);
            std::fprintf(stderr, "kelvaran: a recording that was not saved is kept in %s\n", path->c_str());
        } else {
            std::fprintf(stderr, "kelvaran: %s\n", path.error().c_str());
        }
    };
    for (TabEntry& entry : app.tabs)
        if (entry.tab.recorder) keep(*entry.tab.recorder);
    for (PendingFileDialog& dialog : app.file_dialogs.pending)
        if (auto* recording = std::get_if<FileDialogPurpose::Recording>(&dialog.purpose.value)) keep(recording->events);
    return kept;
}

void report_kept_recordings(AppState& app) {
    const std::filesystem::path from = new_kept_folder();
    const std::filesystem::path to = kept_recordings_folder();
    std::error_code ec;
    std::vector<std::filesystem::path> moved;
    // If the folder does not exist, the iterator with an error code starts at its end, so nothing
    // is reported.
    for (const auto& file : std::filesystem::directory_iterator(from, ec)) {
        if (!file.is_regular_file(ec)) continue;
        const std::filesystem::path target = to / file.path().filename();
        std::filesystem::rename(file.path(), target, ec);
        // A file that could not be moved is listed where it still is. As it stays in "new", the
        // next start finds it again.
        moved.push_back(ec ? file.path() : target);
    }
    if (moved.empty()) return;
    std::sort(moved.begin(), moved.end());
    std::string text = moved.size() == 1
                           ? "A recording you had not saved was kept when Kelvaran closed: " + moved.front().string()
                           : std::to_string(moved.size()) +
                                 " recordings you had not saved were kept when Kelvaran closed, in " + to.string();
    // Logged first, because the next line moves the text away.
    log_activity(app.activity(), false, text);
    set_status_for(app, std::move(text), kStartMessageTime);
}

}  // namespace kv
