// The session manager's list as it is shown: the sessions that match the
// filter, sorted by folder and name, with the folder headings placed. Sorting
// ten thousand sessions every frame is too slow, so the list is kept and
// rebuilt only when the filter or the sessions change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "terminal/clock.hpp"

namespace kv {

struct AppState;
struct SessionProfile;

struct SessionListCache {
    // What the list was built from.
    std::string filter;
    const SessionProfile* data = nullptr;
    std::size_t size = 0;
    std::uint64_t fingerprint = 0;
    Instant fingerprint_at{};
    bool valid = false;

    // Indices into the saved sessions in display order, and for each row the
    // number of folder headings drawn up to and including it.
    std::vector<std::size_t> rows;
    std::vector<std::uint32_t> headings;
};

// The shown list, rebuilt when the filter text, the session vector (moved,
// grown or shrunk) or, looked at twice a second, any session's name, host,
// folder or description changed.
const SessionListCache& session_list(AppState& app);

// The list with no filter, made ahead of the state it is for (on the thread
// that read the settings at start): it serves the first frame as long as the
// session vector is moved, not copied, into the state's settings.
SessionListCache unfiltered_session_list(const std::vector<SessionProfile>& sessions);

// Code that edits sessions in place calls this so the list is rebuilt in the
// next frame rather than within half a second.
void session_list_changed(AppState& app);

// Whether row `row` opens a new folder heading.
bool session_row_starts_folder(const SessionListCache& list, std::size_t row);

// The first row whose bottom lies below `y`, for rows of `row_height` with a
// heading of `heading_height` above each new folder; rows.size() when none.
std::size_t first_session_row_below(const SessionListCache& list, float y, float row_height, float heading_height);

// Where row `row` starts (its heading included).
float session_row_top(const SessionListCache& list, std::size_t row, float row_height, float heading_height);

}  // namespace kv
