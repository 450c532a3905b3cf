// Native file dialogs. A dialog runs on a worker thread of its own (zenity,
// started with an argument list), so the window keeps drawing and the
// application lock is never held while the user chooses; the answer is
// carried out in a later frame (apply_file_dialog_answers, tab_commands.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "terminal/tab.hpp"

namespace kv {

struct AppState;

// A tab's status while the chooser for the host's Zmodem receiver is open.
inline constexpr const char* kZmodemChooserWaiting =
    "The host waits for files: choose them in the file chooser (it may be behind this window)";

struct FileDialogRequest {
    enum class Mode : std::uint8_t { Save, Open, OpenMany, Folder };
    Mode mode = Mode::Save;
    std::string title;                               // empty: "Kelvaran"
    std::string file_name;                           // proposed name (save dialogs)
    std::optional<std::filesystem::path> start_folder;
    // Name, and the extensions without the dot, separated by spaces ("py lua").
    std::vector<std::pair<std::string, std::string>> filters;
    bool operator==(const FileDialogRequest&) const = default;
};

// The chosen paths; none when the user cancelled. Only the paths: zenity
// cannot tell which of the request's filters was chosen, so a choice the
// program must know (a recording's language) is asked in its own window.
using FileDialogAnswer = std::optional<std::vector<std::string>>;
// Runs one dialog to its end, blocking the calling (worker) thread. A
// failure is the sentence why no dialog could be shown.
using FileDialogRunner = std::function<std::expected<FileDialogAnswer, std::string>(const FileDialogRequest&)>;

// What the answer is for.
struct FileDialogPurpose {
    struct SessionLog {
        std::uint64_t tab_id = 0;
        bool operator==(const SessionLog&) const = default;
    };
    struct Upload {
        std::uint64_t tab_id = 0;
        std::uint8_t kind = 0;  // TransferKind
        bool operator==(const Upload&) const = default;
    };
    struct ExportSettings {
        bool operator==(const ExportSettings&) const = default;
    };
    struct XmodemDownload {
        std::uint64_t tab_id = 0;
        bool operator==(const XmodemDownload&) const = default;
    };
    // The script of the Run Script window, and the dialling directory of
    // the Import BBS List window.
    struct ScriptFile {
        bool operator==(const ScriptFile&) const = default;
    };
    struct BbsListFile {
        bool operator==(const BbsListFile&) const = default;
    };
    // The host's Zmodem receiver waits: files for it, or its cancel. The
    // tab's status says so while the chooser is open; it had `status_before`.
    struct ZmodemRequest {
        std::uint64_t tab_id = 0;
        std::string status_before;
        bool operator==(const ZmodemRequest&) const = default;
    };
    // The public key of the Copy Public Key window with this salt.
    struct CopyKeyFile {
        std::uint64_t salt = 0;
        bool operator==(const CopyKeyFile&) const = default;
    };
    // A text field of the Session Options window (a profile field by its
    // saved key), for the window's opening that asked.
    struct ProfileField {
        std::string key;
        std::uint64_t opening = 0;
        bool operator==(const ProfileField&) const = default;
    };
    // The sync folder of the Global Options window.
    struct SyncFolder {
        bool operator==(const SyncFolder&) const = default;
    };
    // A stopped recording of the tab with this id, to be saved as a script
    // in the language chosen before the dialog opened; it travels with the
    // dialog, so a tab closed meanwhile loses nothing.
    struct Recording {
        std::uint64_t tab_id = 0;
        std::vector<RecordedInput> events;
        bool python = false;
        bool operator==(const Recording&) const = default;
    };
    std::variant<SessionLog, Upload, ExportSettings, XmodemDownload, ScriptFile, BbsListFile, ZmodemRequest, CopyKeyFile,
                 ProfileField, SyncFolder, Recording>
        value;
    bool operator==(const FileDialogPurpose&) const = default;
};

struct PendingFileDialog {
    FileDialogPurpose purpose;
    Receiver<std::expected<FileDialogAnswer, std::string>> answer;
};

// The programs of the native dialogs still open. Each dialog's worker
// registers its program here, so that the program's end closes them all.
class FileDialogPrograms {
public:
    // A dialog's worker starts and ends.
    void worker_started();
    void worker_ended();
    // A started dialog program; false when the dialogs are being closed (the
    // caller ends it at once).
    bool add(pid_t pid);
    void remove(pid_t pid);
    // Ends every dialog program still open and waits, at most `patience`, for
    // their workers. Dialogs started later end at once.
    void close_all(std::chrono::milliseconds patience);

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    bool closing_ = false;
    std::vector<pid_t> programs_;
    std::size_t workers_ = 0;
};

struct FileDialogs {
    // One dialog at a time: a request while one is open is refused.
    std::vector<PendingFileDialog> pending;
    std::shared_ptr<FileDialogPrograms> programs = std::make_shared<FileDialogPrograms>();
};

// The zenity arguments of a request (argv[0] first).
std::vector<std::string> zenity_arguments(const FileDialogRequest& request);
// Reads zenity's result: exit 0 with one path per line (separator "\n"), exit
// 1 cancelled, anything else a failure.
std::expected<FileDialogAnswer, std::string> zenity_answer(int exit_code, const std::string& out,
                                                           const std::string& err);
// The runner on zenity; its programs are registered with `programs`.
FileDialogRunner zenity_file_dialog(std::shared_ptr<FileDialogPrograms> programs);

// Starts the dialog on a worker thread (the environment's runner, else
// zenity); its answer waits in app.file_dialogs. While another dialog is
// open nothing starts and the status message says so (a held key asks for
// one dialog, not one per repeat). A thread that cannot start is reported as
// the status message.
void open_file_dialog(AppState& app, FileDialogRequest request, FileDialogPurpose purpose);
// Whether a native dialog is open.
bool file_dialog_open(const AppState& app);
// At exit: closes the dialogs still on the screen.
void close_file_dialogs(AppState& app);
// The answers that arrived, with their purposes, in the order the dialogs
// were opened; those still open stay.
std::vector<std::pair<FileDialogPurpose, std::expected<FileDialogAnswer, std::string>>> take_file_dialog_answers(
    AppState& app);

}  // namespace kv
