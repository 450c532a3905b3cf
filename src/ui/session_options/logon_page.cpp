// Logon: commands and answers when the session starts.
#include "ui/session_options/form_widgets.hpp"

namespace kv {

void logon_page(SessionProfile& profile, PageContext& context) {
    section_header("Logon", "Run commands and answer prompts when the session starts.");
    {
        // The braces close the grid before the boxes and fields below, which take the full width
        // of the page.
        FormGrid grid("logon-grid", 9);
        hinted_text_field(grid, "Pre-connect command:", KV_FIELD(profile, pre_connect), 300,
                          "trusted command run before connecting");
        hinted_text_field(grid, "Remote command (SSH2):", KV_FIELD(profile, remote_command), 300,
                          "blank = interactive shell");
    }
    check_box("Send a carriage return after connecting", KV_FIELD(profile, initial_cr));
    form_space(8);
    // The example holds a real tab between the expected text and the response, as the format
    // needs. Its last part is written with a doubled backslash, so the user sees \c as it has to
    // be typed.
    hinted_text_area("Logon pairs: expected text<TAB>response, one per line:", KV_FIELD(profile, expect_send),
                     "login:\tbob\nPassword:\t\\c", 4, 440, true);
    // Doubled backslashes again, so that the escapes appear as text and are not turned into
    // control characters by the compiler.
    hint_line("Each response is sent with Enter once its text appears. Escapes: \\r \\n \\t \\e \\xHH; end with \\c to "
              "leave out Enter. Responses are saved in the settings file, so do not put passwords here.");
    form_space(8);
    // Choosing a file is not done here: the request goes into the context, and
    // show_session_options opens the dialog after the frame.
    file_field("Logon script:", KV_FIELD(profile, logon_script), FileFieldKind::Open, context);
    hint_line("A Python (.py) or Lua (.lua) script started when the connection opens. It sees everything received "
              "since the connection started and uses the scripting interface (Script > Run); SyncTERM-Lua scripts "
              "also work. Output appears in the Activity pane.");
}

}  // namespace kv
