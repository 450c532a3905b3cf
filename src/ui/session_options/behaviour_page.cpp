// Behaviour: bells, reconnection, keepalive and anti-idle.
#include "ui/session_options/form_widgets.hpp"

namespace kv {

// The rows edit the profile directly, frame by frame; the page keeps no copy and has no apply
// step. It needs nothing from the page context.
void behaviour_page(SessionProfile& profile, PageContext&) {
    section_header("Behaviour", "Bells, reconnection and keeping connections alive.");
    check_box("Audio bell", KV_FIELD(profile, audio_bell));
    check_box("Visual bell (flash)", KV_FIELD(profile, visual_bell));
    form_space(8);
    check_box("Reconnect automatically after the connection drops", KV_FIELD(profile, auto_reconnect));
    form_text("First reconnect delay (seconds):");
    ImGui::SameLine();
    number_input(KV_FIELD(profile, reconnect_seconds), 1, 3600);
    hint_line("The delay doubles after each failed attempt, up to 5 minutes. Sessions that close within 10 seconds "
              "of connecting are not reconnected.");
    form_space(8);
    check_box("Close the tab when the connection closes", KV_FIELD(profile, close_on_disconnect));
    check_box("Clear the terminal when the connection closes", KV_FIELD(profile, clear_on_disconnect));
    form_space(8);
    // The rows from here on belong to the grid, which lives until the function returns; a plain
    // row added below would fall inside it.
    FormGrid grid("behaviour-grid", 9);
    grid.row("SSH keepalive (seconds, 0 = off):");
    // Zero is allowed here because it turns keepalive off. The anti-idle interval starts at 1
    // instead, since there a blank text is what turns it off.
    number_input(KV_FIELD(profile, keepalive_seconds), 0, 3600);
    hinted_text_field(grid, "Anti-idle text:", KV_FIELD(profile, idle_string), 200, "blank = off; e.g. \\x00 or \\r");
    grid.row("Anti-idle interval (seconds):");
    number_input(KV_FIELD(profile, idle_seconds), 1, 86400);
}

}  // namespace kv
