/*
 * Fills the Run Script form from a file dialog and, on Run, turns it into a call of the script
 * service. The chosen path arrives through take_chosen_script after the dialog is answered, and
 * the settings carry folder, script and arguments to the next use.
 */
#include "app/run_script.hpp"

#include <filesystem>

#include "core/shell_words.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace {

// An empty path or a failed lookup gives false rather than an exception, so callers can pass
// remembered text unchecked.
bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

}  // namespace

std::optional<std::vector<std::string>> split_script_arguments(std::string_view text) {
    return split_shell_words(text, ShellComments::Honour);
}

void browse_for_script(AppState& app) {
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::Open;
    request.title = "Run Script";
    request.filters = {{"Scripts", "py lua"}};
    const std::filesystem::path last = expand_home(trim(app.settings.last_script_dir));
    if (is_folder(last))
        request.start_folder = last;
    else if (const std::filesystem::path home = home_dir(); !home.empty())
        request.start_folder = home;
    open_file_dialog(app, std::move(request), FileDialogPurpose{FileDialogPurpose::ScriptFile{}});
}

void take_chosen_script(AppState& app, const std::string& path) {
    const std::filesystem::path chosen(path);
    // A bare file name has no parent, and the remembered folder then stays as it was.
    if (chosen.has_parent_path()) app.settings.last_script_dir = chosen.parent_path().string();
    app.run_script.script_path = path;
}

void run_script_from_dialog(AppState& app) {
    RunScriptDialog& form = app.run_script;
    const std::string path(trim(form.script_path));
    // Checked before the path, so with both wrong the quote is reported first. Until both pass,
    // the window stays open and no setting changes.
    std::optional<std::vector<std::string>> words = split_script_arguments(form.script_args);
    if (!words) {
        form.script_error = "The arguments have an unmatched quote.";
        return;
    }
    if (path.empty()) {
        form.script_error = "Choose a script.";
        return;
    }
    app.open_dialog.reset();
    app.activity().activity_show = true;
    // The home shortcut is expanded only to find the folder; the settings and the service get the
    // path as typed, trimmed.
    const std::filesystem::path parent = expand_home(path).parent_path();
    if (is_folder(parent)) app.settings.last_script_dir = parent.string();
    app.settings.last_script = path;
    app.settings.last_script_args = form.script_args;
    (void)save_settings_now(app);  // a failure shows itself
    if (app.env.services.start_script) app.env.services.start_script(app, path, std::move(*words));
}

}  // namespace kv
