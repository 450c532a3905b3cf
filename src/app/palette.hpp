// The command palette: the program's commands reached by typing part of
// their names. Running one calls the same operation as its menu entry,
// shortcut or toolbar button; the transfer commands act on the tab of the
// window that had the focus, as the Transfer menu's entries do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace kv {

struct PaletteEntry {
    std::string label;     // the command's name and its identity
    std::string shortcut;  // empty: none
    bool operator==(const PaletteEntry&) const = default;
};

// Every command in its fixed order.
std::vector<PaletteEntry> palette_entries();
// The entries whose lower-cased label contains the lower-cased filter as
// one piece of text (an empty filter keeps them all), in the fixed order.
std::vector<PaletteEntry> palette_matches(std::string_view filter);

// A chosen command: the filter empties, the palette closes, then the command
// whose label is exactly this text runs (another text runs nothing).
void run_palette_command(AppState& app, std::string_view label);

}  // namespace kv
