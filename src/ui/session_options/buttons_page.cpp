// Buttons: which button bar the session shows.
#include "ui/session_options/form_widgets.hpp"

namespace kv {

void buttons_page(SessionProfile& profile, PageContext& context) {
    section_header("Buttons", "Show a row of buttons that send text or run actions.");
    form_text("Button bar:");
    // The profile's current bar goes in along with the context's bars, and the list is built anew
    // in each frame, so it follows changes to either.
    const auto choices = button_bar_choices(context.button_bars, profile.button_bar);
    choice_combo("##button-bar", KV_FIELD(profile, button_bar), choices, 260);
    form_space(8);
    hint_line("Create and edit button bars in Tools > Button Bars. The global selection is in Global Options.");
}

}  // namespace kv
