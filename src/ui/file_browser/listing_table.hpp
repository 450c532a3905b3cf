// The listing grid of one browser pane: a scroll area holding a header row
// and one row per entry, of which only the rows in view are drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/remote_entry.hpp"

namespace kv {

struct ListingClicks {
    std::optional<std::size_t> double_clicked;
    bool selection_changed = false;
    // Rows of the other pane of the same browser were dragged here.
    bool dropped_from_other_pane = false;
};

// Draws the entries under the id salt (e.g. "sftp-remote-3") with the
// scroll area "scroll" and the grid "grid" below it, `height` tall; the
// server side adds the Permissions column. Clicks change the selection as
// click_row says. Selected rows can be dragged onto the other pane of the
// same browser (`browser_id`); `accepts_drop` says whether this pane takes
// such a drag now.
ListingClicks listing_table(const std::string& salt, const std::vector<RemoteEntry>& entries,
                            std::vector<std::size_t>& selection, float height, bool server,
                            std::uint64_t browser_id, bool accepts_drop);

}  // namespace kv
