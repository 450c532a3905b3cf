/*
 * Folds one downloaded list into the directory, matching boards by lower-cased name. The parsed
 * boards become candidates; entries that came from this list claim theirs first, and only then are
 * the unclaimed candidates added, unless another entry already has their connection key. Entries
 * from other sources pass through unchanged, and one the user has connected to or overridden stays
 * even when the list drops it. The rebuilt vector replaces dir.entries at the end, so pointers
 * into the old entries are invalid after a merge.
 */
#include "bbs/list_merge.hpp"

#include <unordered_map>
#include <unordered_set>

#include "bbs/list_parse.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

std::string merge_downloaded_list(BbsDirectory& dir, std::string_view list_name, std::string_view bytes) {
    const std::vector<ListedBbs> listed = parse_bbs_list(utf8_lossy(bytes));
    // Returning before an entry is touched keeps a download without a usable section, such as a
    // web page, from counting every board as removed.
    if (listed.empty())
        return quoted_part(list_name) + ": no BBS entries found in the download; the old list was kept.";

    struct Candidate {
        Entry entry;
        bool taken = false;
    };
    std::vector<Candidate> candidates;
    std::unordered_map<std::string, std::size_t> by_name;
    for (const ListedBbs& bbs : listed) {
        std::string key = unicode_lower(bbs.name);
        // The first board of a name wins: after "[Alpha]", a later "[ALPHA]" is skipped.
        if (key.empty() || by_name.contains(key)) continue;
        // Stores an index, not a pointer, because candidates still grows; it is the place the
        // push_back below fills.
        by_name.emplace(std::move(key), candidates.size());
        Entry e;
        e.name = bbs.name;
        e.protocol = bbs.protocol;
        e.host = bbs.host;
        e.port = bbs.port;
        e.username = bbs.username;
        e.description = bbs.description;
        candidates.push_back({std::move(e), false});
    }

    std::uint32_t added = 0, changed = 0, removed = 0, elsewhere = 0, kept_used = 0, kept_changed = 0;
    std::vector<Entry> result;
    result.reserve(dir.entries.size() + candidates.size());
    // Entries are moved out one by one, so dir.entries holds emptied entries until result is
    // assigned back; an early return in between would lose them.
    for (Entry& e : dir.entries) {
        if (e.source != list_name) {
            result.push_back(std::move(e));
            continue;
        }
        const bool used = !e.lastConnected.empty();
        auto found = by_name.find(unicode_lower(trim(e.name)));
        // A second entry of the same name finds its candidate taken and is handled like a board
        // the list has dropped.
        if (found == by_name.end() || candidates[found->second].taken) {
            if (used) {
                e.newer.reset();
                ++kept_used;
                result.push_back(std::move(e));
            } else if (!e.override_.empty()) {
                // The user's own settings for this board are not thrown away
                // because a list stopped carrying it.
                e.newer.reset();
                ++kept_changed;
                result.push_back(std::move(e));
            } else {
                ++removed;
            }
            continue;
        }
        Candidate& c = candidates[found->second];
        c.taken = true;
        if (used) {
            // A used entry keeps its own address. A different one from the list is only offered in
            // newer, which is cleared once both agree again.
            if (bbs_entry_key(c.entry) != bbs_entry_key(e))
                e.newer = Address{c.entry.protocol, c.entry.host, c.entry.port};
            else
                e.newer.reset();
        } else {
            // Compared before the fields are overwritten, or changed would stay at zero. The
            // override is not touched.
            const bool differs = e.name != c.entry.name || e.protocol != c.entry.protocol || e.host != c.entry.host ||
                                 e.port != c.entry.port || e.username != c.entry.username ||
                                 e.description != c.entry.description;
            e.name = c.entry.name;
            e.protocol = c.entry.protocol;
            e.host = c.entry.host;
            e.port = c.entry.port;
            e.username = c.entry.username;
            e.description = c.entry.description;
            if (differs) ++changed;
        }
        result.push_back(std::move(e));
    }

    std::unordered_set<std::string> keys;
    keys.reserve(result.size() + candidates.size());
    for (const Entry& e : result) keys.insert(bbs_entry_key(e));
    for (Candidate& c : candidates) {
        if (c.taken) continue;
        // The insert also catches two new candidates with the same key: the first is added, the
        // second counts as elsewhere.
        if (!keys.insert(bbs_entry_key(c.entry)).second) {
            ++elsewhere;
            continue;
        }
        // Only new boards get an id; matched entries keep theirs.
        c.entry.id = new_bbs_id(c.entry.name);
        c.entry.source = std::string(list_name);
        result.push_back(std::move(c.entry));
        ++added;
    }
    dir.entries = std::move(result);

    std::size_t count = 0;
    // Counts kept entries too: 10 matched boards and 2 kept ones give 12.
    for (const Entry& e : dir.entries)
        if (e.source == list_name) ++count;
    std::string summary = quoted_part(list_name) + ": " + std::to_string(count) + " BBS systems (" +
                          std::to_string(added) + " new, " + std::to_string(changed) + " changed, " +
                          std::to_string(removed) + " removed)";
    if (elsewhere > 0) summary += ", " + std::to_string(elsewhere) + " already listed elsewhere";
    if (kept_used > 0)
        summary += ", " + std::to_string(kept_used) + " no longer listed but kept because you have used them";
    if (kept_changed > 0)
        summary += ", " + std::to_string(kept_changed) + " no longer listed but kept because you changed them";
    return summary + ".";
}

}  // namespace kv
