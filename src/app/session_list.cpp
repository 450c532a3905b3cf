#include "app/session_list.hpp"

#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "app/app_state.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckEvery = 500ms;
// Sessions hashed per look: a list of up to this many is looked at whole
// every half second; a longer one a slice a frame, so that no frame pays for
// all of them (a session not in the caches costs several misses, each up to
// a microsecond on a busy machine).
constexpr std::size_t kCheckSlice = 256;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

// Mixes in the fields the filter, the order, the headings and the rows read
// of one session.
std::uint64_t mix_session(std::uint64_t h, const SessionProfile& p) {
    const std::hash<std::string_view> text_hash;
    h = mix(h, p.id);
    h = mix(h, static_cast<std::uint64_t>(p.protocol));
    for (const std::string* text : {&p.name, &p.folder, &p.hostname, &p.description}) h = mix(h, text_hash(*text));
    return h;
}

// Those fields of the sessions of one slice.
std::uint64_t slice_hash(const std::vector<SessionProfile>& sessions, std::size_t slice) {
    std::uint64_t h = slice;
    const std::size_t end = std::min(sessions.size(), (slice + 1) * kCheckSlice);
    for (std::size_t i = slice * kCheckSlice; i < end; ++i) h = mix_session(h, sessions[i]);
    return h;
}

// Appends the text lower-cased: ASCII in place, anything else through the
// full mapping.
void append_lower(std::string& out, std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            out += unicode_lower(text);
            return;
        }
    const std::size_t from = out.size();
    out += text;
    for (std::size_t i = from; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
}

// The lower-cased texts of session i, in the field order the filter tries.
void append_lowered(const SessionProfile& p, std::string& text, std::size_t* bounds) {
    const std::string* fields[] = {&p.name, &p.hostname, &p.folder, &p.description};
    for (const std::string* field : fields) {
        *bounds++ = text.size();
        append_lower(text, *field);
    }
}

// Eight bytes of a text from `from` as one number whose order is theirs
// (past its end, zero bytes).
std::uint64_t order_word(std::string_view text, std::size_t from) {
    std::uint64_t key = 0;
    for (std::size_t i = from; i < from + 8; ++i)
        key = key << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0U);
    return key;
}

void rebuild(const std::vector<SessionProfile>& sessions, Instant now, SessionListCache& list) {
    const std::size_t n = sessions.size();
    // The texts in the sessions' own order first, to sort by; and each
    // session's stored folder text as a number, in order of first use.
    std::string by_index;
    std::vector<std::size_t> index_bounds(4 * n + 1);
    std::vector<std::uint32_t> stored_folder(n);
    std::unordered_map<std::string_view, std::uint32_t> stored_folders;
    // The slices' hashes too, while each session is at hand.
    list.slice_hashes.assign((n + kCheckSlice - 1) / kCheckSlice, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t& slice = list.slice_hashes[i / kCheckSlice];
        slice = mix_session(i % kCheckSlice == 0 ? i / kCheckSlice : slice, sessions[i]);
        append_lowered(sessions[i], by_index, &index_bounds[4 * i]);
        // Sessions of one folder often stand together.
        stored_folder[i] = i > 0 && sessions[i].folder == sessions[i - 1].folder
                               ? stored_folder[i - 1]
                               : stored_folders.try_emplace(sessions[i].folder, static_cast<std::uint32_t>(stored_folders.size()))
                                     .first->second;
    }
    index_bounds[4 * n] = by_index.size();
    auto field = [&](std::size_t i, std::size_t k) {
        return std::string_view(by_index).substr(index_bounds[4 * i + k], index_bounds[4 * i + k + 1] - index_bounds[4 * i + k]);
    };
    // By folder, then name, both lower-cased; equal sessions in stored order.
    // The lower-cased folders are ranked once, so that hundreds of thousands
    // of sessions are sorted mostly by numbers: their folder's rank and the
    // first bytes of their names; texts are compared only where those tie.
    std::unordered_map<std::string_view, std::uint32_t> folder_groups;
    std::vector<std::string_view> group_texts;
    std::vector<std::uint32_t> group_of(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view folder = field(i, 2);
        auto [it, added] = folder_groups.try_emplace(folder, static_cast<std::uint32_t>(group_texts.size()));
        if (added) group_texts.push_back(folder);
        group_of[i] = it->second;
    }
    std::vector<std::uint32_t> by_text(group_texts.size());
    std::iota(by_text.begin(), by_text.end(), std::uint32_t{0});
    std::sort(by_text.begin(), by_text.end(), [&](std::uint32_t a, std::uint32_t b) { return group_texts[a] < group_texts[b]; });
    std::vector<std::uint32_t> rank(group_texts.size());
    for (std::uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
    struct Key {
        std::uint64_t name_head, name_next;  // the name's first sixteen bytes
        std::uint32_t folder_rank;
        std::uint32_t index;
    };
    std::vector<Key> keys(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = Key{order_word(field(i, 0), 0), order_word(field(i, 0), 8), rank[group_of[i]],
                      static_cast<std::uint32_t>(i)};
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.folder_rank != b.folder_rank) return a.folder_rank < b.folder_rank;
        if (a.name_head != b.name_head) return a.name_head < b.name_head;
        if (a.name_next != b.name_next) return a.name_next < b.name_next;
        if (const int name = field(a.index, 0).compare(field(b.index, 0)); name != 0) return name < 0;
        return a.index < b.index;
    });
    list.order.resize(n);
    for (std::size_t p = 0; p < n; ++p) list.order[p] = keys[p].index;

    list.lowered.clear();
    list.lowered.reserve(by_index.size());
    list.bounds.resize(4 * n + 1);
    list.folder_ids.resize(n);
    // Folder numbers in display order of first use.
    std::vector<std::uint32_t> display_folder(stored_folders.size(), std::numeric_limits<std::uint32_t>::max());
    std::uint32_t next_folder = 0;
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t i = list.order[p];
        const std::size_t start = index_bounds[4 * i];
        for (std::size_t k = 0; k < 4; ++k) list.bounds[4 * p + k] = list.lowered.size() + index_bounds[4 * i + k] - start;
        list.lowered.append(by_index, start, index_bounds[4 * i + 4] - start);
        std::uint32_t& id = display_folder[stored_folder[i]];
        if (id == std::numeric_limits<std::uint32_t>::max()) id = next_folder++;
        list.folder_ids[p] = id;
    }
    list.bounds[4 * n] = list.lowered.size();

    list.next_slice = list.slice_hashes.size();
    list.round_at = now;
    list.data = sessions.data();
    list.size = n;
    list.valid = true;
}

// Where `needle` (not empty) first stands in [from, end), or null. Places
// where its first two bytes stand together are found sixteen bytes at a
// time, then the rest is compared: glibc's memmem can skip ahead no further
// than the needle is long, which for the few letters of a filter is a byte
// or two at a time.
const char* find_text(const char* from, const char* end, std::string_view needle) {
    const std::size_t n = needle.size();
    if (n == 1) return static_cast<const char*>(::memchr(from, needle[0], static_cast<std::size_t>(end - from)));
    if (end - from < static_cast<std::ptrdiff_t>(n)) return nullptr;
    const char* const last = end - n;  // the last place the needle can start
    const char a = needle[0], b = needle[1];
    auto matches = [&](const char* p) { return std::memcmp(p + 2, needle.data() + 2, n - 2) == 0; };
    const char* p = from;
#ifdef __SSE2__
    const __m128i first = _mm_set1_epi8(a), second = _mm_set1_epi8(b);
    for (; last - p >= 16; p += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        auto pairs = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(next, second))));
        for (; pairs != 0; pairs &= pairs - 1) {
            const char* candidate = p + std::countr_zero(pairs);
            if (matches(candidate)) return candidate;
        }
    }
#endif
    for (; p <= last; ++p)
        if (p[0] == a && p[1] == b && matches(p)) return p;
    return nullptr;
}

// Calls found(p) for each display position p in [first, last) that holds
// `needle` (not empty) within one of its fields, in order.
template <class Found>
void scan(const SessionListCache& list, std::size_t first, std::size_t last, std::string_view needle, Found found) {
    const char* text = list.lowered.data();
    const std::size_t end = list.bounds[4 * last];
    std::size_t at = list.bounds[4 * first];
    std::size_t field = 4 * first;  // the field that holds `at`
    while (at + needle.size() <= end) {
        const char* hit = find_text(text + at, text + end, needle);
        if (!hit) break;
        const auto offset = static_cast<std::size_t>(hit - text);
        while (list.bounds[field + 1] <= offset) ++field;
        if (offset + needle.size() <= list.bounds[field + 1]) {
            const std::size_t position = field / 4;
            found(position);
            field = 4 * (position + 1);
            at = list.bounds[field];
        } else {
            at = offset + 1;  // the hit runs on into the next field
        }
    }
}

// The rows for the filter text `shown`. When the lower-cased filter holds
// the last one, only the positions that matched that can match it.
void apply_filter(const std::string& shown, bool keep_matches, SessionListCache& list) {
    std::string lower = unicode_lower(shown);
    std::vector<std::size_t>& positions = list.positions;
    const std::size_t n = list.order.size();
    if (lower.empty()) {
        positions.resize(n);
        std::iota(positions.begin(), positions.end(), std::size_t{0});
    } else if (keep_matches && !list.lower_filter.empty() && lower.find(list.lower_filter) != std::string::npos) {
        // Runs of consecutive matches are scanned as one stretch of text.
        // The matches found are never more than those read, so they are
        // written over the ones already read.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < positions.size();) {
            std::size_t j = i + 1;
            while (j < positions.size() && positions[j] == positions[j - 1] + 1) ++j;
            scan(list, positions[i], positions[j - 1] + 1, lower, [&](std::size_t p) { positions[kept++] = p; });
            i = j;
        }
        positions.resize(kept);
    } else {
        positions.clear();
        scan(list, 0, n, lower, [&](std::size_t p) { positions.push_back(p); });
    }

    list.rows.resize(positions.size());
    list.headings.resize(positions.size());
    std::uint32_t headings = 0;
    for (std::size_t r = 0; r < positions.size(); ++r) {
        const std::size_t p = positions[r];
        if (r == 0 || list.folder_ids[p] != list.folder_ids[positions[r - 1]]) ++headings;
        list.rows[r] = list.order[p];
        list.headings[r] = headings;
    }
    list.filter = shown;
    list.lower_filter = std::move(lower);
}

}  // namespace

SessionListCache unfiltered_session_list(const std::vector<SessionProfile>& sessions) {
    SessionListCache list;
    // Looked at from the clock's epoch: its first use starts a round of the
    // check, which sees sessions changed in place meanwhile.
    rebuild(sessions, Instant{}, list);
    apply_filter(std::string(), false, list);
    return list;
}

const SessionListCache& session_list(AppState& app) {
    SessionListCache& list = app.session_list_cache;
    const std::vector<SessionProfile>& sessions = app.settings.sessions;
    const Instant now = app.env.clock.now();
    bool stale = !list.valid || list.data != sessions.data() || list.size != sessions.size();
    const bool filter_changed = list.filter != app.session_filter;
    if (!stale && list.check_all) {
        for (std::size_t s = 0; s < list.slice_hashes.size() && !stale; ++s)
            stale = slice_hash(sessions, s) != list.slice_hashes[s];
    } else if (!stale && !filter_changed) {
        // A frame that filters anew does enough: the next one looks.
        if (list.next_slice >= list.slice_hashes.size() && now - list.round_at >= kCheckEvery) {
            list.next_slice = 0;
            list.round_at = now;
        }
        if (list.next_slice < list.slice_hashes.size()) {
            stale = slice_hash(sessions, list.next_slice) != list.slice_hashes[list.next_slice];
            ++list.next_slice;
        }
    }
    list.check_all = false;
    if (stale) {
        rebuild(sessions, now, list);
        apply_filter(app.session_filter, false, list);
    } else if (filter_changed) {
        apply_filter(app.session_filter, true, list);
    }
    return list;
}

void session_list_changed(AppState& app) { app.session_list_cache.valid = false; }

void session_list_check_all(AppState& app) { app.session_list_cache.check_all = true; }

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
