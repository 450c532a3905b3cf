// What the views keep between frames that is no business of the application
// object: sizes the user dragged panels to.
#pragma once

namespace kv {

struct UiState {
    float activity_height = 130;  // points
    float sessions_width = 240;   // points
};

}  // namespace kv
