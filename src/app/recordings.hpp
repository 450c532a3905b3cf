// Recordings of typed input that end with their tab or with the program.
// Before a tab that records closes, and before the program quits, the user is
// asked whether to save the recording; Save… opens the save dialog of Script >
// Stop Recording…, and the program waits for it without holding up its
// frames. A recording nobody can be asked about (a logout, a kill, a restart
// for an update) is written to the configuration folder, and the next start
// says where.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/confirm.hpp"
#include "app/file_dialog.hpp"

namespace kv {

struct AppState;

inline constexpr std::string_view kRecordingStatus =
    "Recording what you type. Script > Stop Recording saves it as a script.";

// The tab records and has something to lose.
bool has_unsaved_recording(const TerminalTab& tab);

// Starts the tab's recording (Script > Start Recording) and says so.
void begin_recording(AppState& app, TerminalTab& tab);
// Takes the tab's recording: the tab no longer records, and the status line
// no longer says that something records once nothing does.
std::vector<RecordedInput> take_recording(AppState& app, TerminalTab& tab);

// Script > Stop Recording… on the tab at `index`: asks in the program's own
// window whether to save the recording as a Lua or a Python script (or to
// discard it); the tab records on until the answer.
void ask_to_save_recording(AppState& app, std::size_t index);

// Stops the recording of the tab at `index` and opens the save dialog for it,
// for a script in Python or in Lua: its title names the language, the name it
// proposes ends in its extension and its one filter is that language's.
// False, the tab recording on, when no dialog could open (another one is
// open and the status line says so, or nothing turns recordings into
// scripts).
bool save_tab_recording(AppState& app, std::size_t index, bool python);

// Where a recording goes and in which language, from the name the save
// dialog gave back and the language chosen before it opened: a name that
// ends in ".py" or ".lua" (exactly so: a name of ".py" alone, or "macro.PY",
// ends in neither) decides; any other name takes the chosen language and its
// extension ("rec3" saved as Python is "rec3.py"; "macro.PY" stays as it is
// for Python). A name that ends in the chosen language's extension after the
// other one's ("rec.py.lua": "rec.py" typed over the "recording" of the
// proposed "recording.lua", whose extension the chooser keeps) is the name
// typed, "rec.py"; so is one that ends in it twice ("rec.py.py": "rec.py"
// typed over the "recording" of "recording.py"; "rec.PY.py" is "rec.PY").
struct RecordingTarget {
    std::filesystem::path path;
    bool python = false;
    bool operator==(const RecordingTarget&) const = default;
};
RecordingTarget recording_target(const std::filesystem::path& chosen, bool python);

// The save dialog's answer for a stopped recording. Cancelled, the recording
// is discarded; a path chosen, it is written where recording_target says (a
// file the dialog did not ask to replace, as one whose extension was added,
// is never written over). When no
// dialog could ask or the file could not be written, the tab gets the
// recording back and records on; a tab that is gone or records again
// meanwhile has it kept in the configuration folder.
void apply_recording_answer(AppState& app, FileDialogPurpose::Recording recording,
                            const std::expected<FileDialogAnswer, std::string>& answer);

// The question of Stop Recording…, before a tab that records closes, or
// before the program quits with one; and its answer: Save as Lua… or Save as
// Python… (the save dialog, then the close or the quit goes on), Discard or
// Don't Save (the recording is dropped and the close or the quit goes on) or
// Cancel (the tab stays and records on; no quit).
ConfirmText save_recording_question(const AppState& app, const ConfirmDialog::SaveRecording& question);
void answer_save_recording(AppState& app, const ConfirmDialog::SaveRecording& question, ConfirmAnswer answer);

// The program was asked to quit: whether it may close now. While a recording
// is not saved it asks about it, one tab at a time, and while a recording's
// save dialog is open it waits for its answer; a quit asked by a signal (a
// logout, a kill) goes on at once, app_exit keeping what was not saved.
bool ready_to_quit(AppState& app);

// Where recordings nobody could be asked about are written.
std::filesystem::path kept_recordings_folder();
// Writes a recording there as a Lua script; its path, or the sentence why not.
std::expected<std::filesystem::path, std::string> keep_recording(AppState& app, std::span<const RecordedInput> events);
// Writes every recording not saved yet (in the tabs and in the save dialogs
// still open) there, and gives their paths; the recordings stay where they
// are.
std::vector<std::filesystem::path> keep_unsaved_recordings(AppState& app);
// At start: says in the status line and the Activity log which recordings
// were kept when the program last closed.
void report_kept_recordings(AppState& app);

}  // namespace kv
