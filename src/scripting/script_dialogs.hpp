// Dialogs scripts ask for: a message, a yes-or-no question, a prompt for a
// text or a password, and a file choice. The first three wait in a queue that
// the window shows one at a time; each is answered when the user presses a
// button. The file choice runs the desktop's file dialog on a thread of its
// own and answers when it closes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "scripting/script_ops.hpp"

namespace kv {

struct ScriptRuntime;
enum class ScriptDialogKind : std::uint8_t;

// "dialog.message", "dialog.confirm", "dialog.prompt" and "dialog.file".
void register_script_dialog_ops(ScriptOpTable& table);

// The buttons of a dialog of that kind, left to right.
std::vector<std::string> script_dialog_buttons(ScriptDialogKind kind);

// The answer to the button pressed (its label), with the prompt's text.
JsonValue script_dialog_result(ScriptDialogKind kind, std::string_view button, const std::string& answer);

// Takes the front dialog off the queue and answers it; keeps the
// application's count of open dialogs.
void answer_front_script_dialog(AppState& app, ScriptRuntime& runtime, const JsonValue& result);

// Starts `zenity --file-selection` with the title on a thread of its own and
// calls `done` with the chosen path when it closes ("" when cancelled or when
// the dialog cannot be shown). Dropping the object ends dialogs still open.
class DesktopFileDialogs {
public:
    DesktopFileDialogs();
    ~DesktopFileDialogs();
    DesktopFileDialogs(const DesktopFileDialogs&) = delete;
    DesktopFileDialogs& operator=(const DesktopFileDialogs&) = delete;

    void pick(const std::string& title, std::function<void(std::string)> done);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kv
