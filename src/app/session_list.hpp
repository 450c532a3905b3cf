// The session manager's list as it is shown: the sessions that match the
// filter, sorted by folder and name, with the folder headings placed. The
// list keeps every session's lower-cased texts in display order, so a new
// filter is one pass over them (and a filter that extends the last one looks
// only at the sessions that matched it); the sessions are sorted and
// lower-cased again only when they change.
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
    const SessionProfile* data = nullptr;
    std::size_t size = 0;
    bool valid = false;

    // Every session in display order: its index in the saved sessions, a
    // number per stored folder text (equal numbers, equal texts), and its
    // lower-cased name, host name, folder and description, one after another
    // in `lowered`; position p's fields start at bounds[4p] .. bounds[4p + 3]
    // and end where the next begins (bounds[4 * size] is the end).
    std::vector<std::size_t> order;
    std::vector<std::uint32_t> folder_ids;
    std::string lowered;
    std::vector<std::size_t> bounds;

    // Sessions changed in place are found by hashing them in slices, a slice
    // a call, a round at most every half second: one hash per slice.
    std::vector<std::uint64_t> slice_hashes;
    std::size_t next_slice = 0;
    Instant round_at{};
    // Every slice is looked at in the next use.
    bool check_all = false;

    // The filter shown, as typed and lower-cased, and the display positions
    // that match it.
    std::string filter;
    std::string lower_filter;
    std::vector<std::size_t> positions;

    // Indices into the saved sessions in display order, and for each row the
    // number of folder headings drawn up to and including it.
    std::vector<std::size_t> rows;
    std::vector<std::uint32_t> headings;
};

// The shown list, rebuilt when the session vector is moved, grown or shrunk,
// or when, looked at within half a second (within some hundred frames with
// tens of thousands of sessions), any session's id, protocol, name, host,
// folder or description changed; filtered again when the filter text changed.
const SessionListCache& session_list(AppState& app);

// The list with no filter, made ahead of the state it is for (on the thread
// that read the settings at start): it serves the first frame as long as the
// session vector is moved, not copied, into the state's settings.
SessionListCache unfiltered_session_list(const std::vector<SessionProfile>& sessions);

// Code that edits sessions in place calls this so the list is rebuilt in the
// next frame rather than within half a second.
void session_list_changed(AppState& app);

// After an edit that may have changed sessions in place (every save of the
// settings): the next use looks at every session, not a slice.
void session_list_check_all(AppState& app);

// Whether row `row` opens a new folder heading.
bool session_row_starts_folder(const SessionListCache& list, std::size_t row);

// The first row whose bottom lies below `y`, for rows of `row_height` with a
// heading of `heading_height` above each new folder; rows.size() when none.
std::size_t first_session_row_below(const SessionListCache& list, float y, float row_height, float heading_height);

// Where row `row` starts (its heading included).
float session_row_top(const SessionListCache& list, std::size_t row, float row_height, float heading_height);

}  // namespace kv
