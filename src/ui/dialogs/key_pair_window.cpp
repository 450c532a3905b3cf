#include "ui/dialogs/key_pair_window.hpp"

namespace kv {

// The window itself is not part of the program yet: nothing shows.
void show_generate_key_window(AppState&) {}

}  // namespace kv
