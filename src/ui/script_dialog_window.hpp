// The window that shows the first dialog a script asked for: its message,
// a text field for prompts (masked for passwords) and its buttons. The
// answer goes back to the script in the frame the button is pressed.
#pragma once

#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "json/value.hpp"

namespace kv {

enum class ScriptDialogKind : std::uint8_t;

// The inside of the window: message, field and buttons. The result is set
// when a button (or Enter in a prompt) answers the dialog.
void script_dialog_contents(ScriptDialogKind kind, const std::string& message, std::string& answer,
                            std::optional<JsonValue>& result);

// Shows the front script dialog, if any, and answers it once pressed.
void draw_script_dialog(AppState& app);

}  // namespace kv
