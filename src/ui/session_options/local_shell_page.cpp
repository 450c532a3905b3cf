// Local Shell: the program started for local shell sessions.
#include "ui/session_options/form_widgets.hpp"

namespace kv {

void local_shell_page(SessionProfile& profile, PageContext& context) {
    section_header("Local Shell", "The program started for local shell sessions.");
    // The 3 is this page's place in kOptionsPages, counted from zero, and must follow if the
    // table's order changes.
    protocol_notice(profile, 3);
    file_field("Shell program:", KV_FIELD(profile, shell), FileFieldKind::Open, context);
    hint_line("Blank uses your login shell ($SHELL).");
    form_space(6);
    {
        // The braces end the grid after its single row, so the fields that follow are laid out
        // outside it.
        FormGrid grid("shell-grid", 9);
        hinted_text_field(grid, "Arguments:", KV_FIELD(profile, shell_args), 300, "-l  (quote arguments with spaces)");
    }
    form_space(6);
    // The context is passed on because a Browse button leaves its request there for the window to
    // open.
    file_field("Starting folder:", KV_FIELD(profile, working_directory), FileFieldKind::Folder, context);
    hint_line("Blank starts in your home folder.");
    form_space(6);
    hinted_text_area("Environment (NAME=value, one per line):", KV_FIELD(profile, environment), "EDITOR=nano");
}

}  // namespace kv
