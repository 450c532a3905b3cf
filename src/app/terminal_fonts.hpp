// A session's terminal font: its family text turned into a font family of
// the GUI, loaded from the installed fonts the first time it is asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace kv {

// The family to draw with this frame, or none (the monospace family). A
// family is looked up once per run; a missing one says so once. A loaded
// family is used from the next frame on.
std::optional<std::string> terminal_font_family(AppState& app, std::string_view family);

// The installed monospace families (read once per run).
const std::vector<std::string>& installed_font_families(AppState& app);

}  // namespace kv
