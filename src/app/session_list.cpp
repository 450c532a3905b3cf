#include "app/session_list.hpp"

#include <algorithm>
#include <chrono>

#include "app/app_state.hpp"
#include "app/connect.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr auto kFingerprintEvery = 500ms;

// FNV-1a over the fields the filter and the order read.
std::uint64_t sessions_fingerprint(const std::vector<SessionProfile>& sessions) {
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](std::string_view text) {
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xFF) * 1099511628211ull;
    };
    for (const SessionProfile& p : sessions) {
        h = (h ^ p.id) * 1099511628211ull;
        h = (h ^ static_cast<std::uint64_t>(p.protocol)) * 1099511628211ull;
        mix(p.name);
        mix(p.folder);
        mix(p.hostname);
        mix(p.description);
    }
    return h;
}

void rebuild(const std::vector<SessionProfile>& sessions, const std::string& shown_filter, Instant now,
             SessionListCache& list) {
    const std::string filter = unicode_lower(shown_filter);
    struct Keyed {
        std::string folder, name;
        std::size_t index;
    };
    std::vector<Keyed> keyed;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (session_matches_filter(filter, sessions[i]))
            keyed.push_back({unicode_lower(sessions[i].folder), unicode_lower(sessions[i].name), i});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.folder != b.folder) return a.folder < b.folder;
        return a.name < b.name;
    });
    list.rows.clear();
    list.headings.clear();
    list.rows.reserve(keyed.size());
    list.headings.reserve(keyed.size());
    std::uint32_t headings = 0;
    const std::string* folder = nullptr;
    for (const Keyed& k : keyed) {
        const SessionProfile& p = sessions[k.index];
        if (!folder || *folder != p.folder) ++headings;
        folder = &p.folder;
        list.rows.push_back(k.index);
        list.headings.push_back(headings);
    }
    list.filter = shown_filter;
    list.data = sessions.data();
    list.size = sessions.size();
    list.fingerprint = sessions_fingerprint(sessions);
    list.fingerprint_at = now;
    list.valid = true;
}

}  // namespace

SessionListCache unfiltered_session_list(const std::vector<SessionProfile>& sessions) {
    SessionListCache list;
    // Fingerprinted at the clock's epoch: its first use compares the
    // fingerprint, which sees sessions changed in place meanwhile.
    rebuild(sessions, std::string(), Instant{}, list);
    return list;
}

const SessionListCache& session_list(AppState& app) {
    SessionListCache& list = app.session_list_cache;
    const std::vector<SessionProfile>& sessions = app.settings.sessions;
    bool stale = !list.valid || list.filter != app.session_filter || list.data != sessions.data() ||
                 list.size != sessions.size();
    if (!stale) {
        const Instant now = app.env.clock.now();
        if (now - list.fingerprint_at >= kFingerprintEvery) {
            list.fingerprint_at = now;
            stale = sessions_fingerprint(sessions) != list.fingerprint;
        }
    }
    if (stale) rebuild(sessions, app.session_filter, app.env.clock.now(), list);
    return list;
}

void session_list_changed(AppState& app) { app.session_list_cache.valid = false; }

bool session_row_starts_folder(const SessionListCache& list, std::size_t row) {
    return row < list.headings.size() && (row == 0 || list.headings[row] != list.headings[row - 1]);
}

float session_row_top(const SessionListCache& list, std::size_t row, float row_height, float heading_height) {
    if (row >= list.rows.size()) {
        if (list.rows.empty()) return 0;
        return static_cast<float>(list.rows.size()) * row_height +
               static_cast<float>(list.headings.back()) * heading_height;
    }
    // Headings before this row's own one, plus its own when it opens a folder.
    return static_cast<float>(row) * row_height + static_cast<float>(list.headings[row]) * heading_height -
           (session_row_starts_folder(list, row) ? heading_height : 0);
}

std::size_t first_session_row_below(const SessionListCache& list, float y, float row_height, float heading_height) {
    std::size_t lo = 0, hi = list.rows.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const float bottom = static_cast<float>(mid + 1) * row_height + static_cast<float>(list.headings[mid]) * heading_height;
        if (bottom <= y) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

}  // namespace kv
