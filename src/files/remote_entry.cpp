#include "files/remote_entry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

TimeStamp time_stamp_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    if (since < decltype(since)::zero()) return {};
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return {seconds.count(), static_cast<std::uint32_t>(nanos.count())};
}

namespace {

// A full listing takes nothing more and counts as cut.
bool listing_has_room(FolderListing& listing, const ListingLimits& limits) {
    if (listing.entries.size() + listing.left_out < limits.entries) return true;
    listing.cut = true;
    return false;
}

}  // namespace

bool take_listed_entry(FolderListing& listing, RemoteEntry entry, const ListingLimits& limits) {
    if (entry.name.size() > limits.name_bytes) return leave_out_entry(listing, limits);
    if (!listing_has_room(listing, limits)) return false;
    listing.entries.push_back(std::move(entry));
    return true;
}

bool leave_out_entry(FolderListing& listing, const ListingLimits& limits) {
    if (!listing_has_room(listing, limits)) return false;
    ++listing.left_out;
    return true;
}

std::string listing_note(const FolderListing& listing, const ListingLimits& limits) {
    std::string note;
    if (listing.left_out != 0)
        note = "Left out " + std::to_string(listing.left_out) + " entry(s) whose names are longer than " +
               std::to_string(limits.name_bytes) + " bytes.";
    if (listing.cut) {
        if (!note.empty()) note += ' ';
        note += "The listing was cut: only its first " + std::to_string(listing.entries.size()) +
                " entries are shown.";
    }
    return note;
}

namespace {

// Whether a comes before b, or with b, in the order sort_entries makes
// (folders first, then by lower-cased name); none when a byte that is not
// ASCII comes up before they differ (then only the whole names, lower-cased,
// can tell). An ASCII letter lower-cases alone, whatever follows it, so a
// name that is a prefix of the other, lower-cased, is that prefix.
std::optional<bool> in_order_by_ascii(const RemoteEntry& a, const RemoteEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    const std::size_t common = std::min(a.name.size(), b.name.size());
    for (std::size_t i = 0; i < common; ++i) {
        auto x = static_cast<unsigned char>(a.name[i]), y = static_cast<unsigned char>(b.name[i]);
        if ((x | y) & 0x80) return std::nullopt;
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return x < y;
    }
    return a.name.size() <= b.name.size();
}

}  // namespace

void sort_entries(std::vector<RemoteEntry>& entries) {
    // Many servers list a folder in this order already (by name, and all
    // lower case): a look at each neighbour shows it, without a copy of any
    // name, and then nothing is moved.
    std::size_t next = 1;
    while (next < entries.size() && in_order_by_ascii(entries[next - 1], entries[next]).value_or(false)) ++next;
    if (next >= entries.size()) return;
    // The lower-cased names side by side in one text, and small records of
    // where each lies sorted by them, most compared by their first sixteen
    // bytes alone: a listing of half a million entries moves neither texts
    // nor entries until each is put in its place. Equal keys keep their
    // order by their position.
    struct Key {
        std::uint64_t head[2];  // the first sixteen bytes, big-endian, zero after the end
        std::size_t at;
        std::size_t size;
        std::size_t position;
        bool is_dir;
    };
    std::size_t bytes = 0;
    for (const auto& e : entries) bytes += e.name.size();
    std::string lowered;
    lowered.reserve(bytes + bytes / 8 + 16);
    std::vector<Key> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& name = entries[i].name;
        const std::size_t at = lowered.size();
        if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            for (char c : name) lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        } else {
            lowered += unicode_lower(name);
        }
        Key key{{0, 0}, at, lowered.size() - at, i, entries[i].is_dir};
        // The first sixteen bytes as two big-endian words, zero after the end.
        unsigned char head[16] = {};
        std::memcpy(head, lowered.data() + at, std::min<std::size_t>(key.size, 16));
        for (int w = 0; w < 2; ++w) {
            std::uint64_t word = 0;
            for (int b = 0; b < 8; ++b) word = (word << 8) | head[8 * w + b];
            key.head[w] = word;
        }
        keys.push_back(key);
    }
    const std::string_view text = lowered;
    auto before = [text](const Key& a, const Key& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
        if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
        const int order = text.substr(a.at, a.size).compare(text.substr(b.at, b.size));
        if (order != 0) return order < 0;
        return a.position < b.position;
    };
    // Names beyond ASCII in that order already are not moved either.
    if (std::is_sorted(keys.begin(), keys.end(), before)) return;
    std::sort(keys.begin(), keys.end(), before);
    std::vector<RemoteEntry> sorted;
    sorted.reserve(entries.size());
    for (const Key& key : keys) sorted.push_back(std::move(entries[key.position]));
    entries = std::move(sorted);
}

std::optional<std::string> safe_file_name(std::string_view server_path) {
    std::size_t cut = server_path.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? server_path : server_path.substr(cut + 1);
    // Blanks and leading dots go in turn until neither is left; "." or ".."
    // after any step (". ..", ".\t..", "... ..") is refused.
    for (;;) {
        name = trim(name);
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        if (name.front() != '.') break;
        while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    }
    if (name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos) return std::nullopt;
    // Control characters would steer a terminal that lists the folder later.
    std::string safe;
    safe.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        std::size_t start = pos;
        char32_t cp = next_code_point(name, pos);
        if (is_control(cp)) safe.push_back('_');
        else safe.append(name.substr(start, pos - start));
    }
    return safe;
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
    if (!folder.empty() && folder.back() == '/') return std::string(folder) + std::string(name);
    return std::string(folder) + "/" + std::string(name);
}

std::string kept_copy_name(std::string_view name, int n) {
    std::string suffix = ".kelvaran-old";
    if (n > 1) suffix.append("-").append(std::to_string(n));
    std::string kept;
    if (name.size() + suffix.size() <= kLongestNamePart) {
        kept.append(name);
    } else {
        // Cut before a character, never inside one, with room for the mark.
        std::size_t keep = kLongestNamePart - suffix.size() - 1;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        kept.append(name.substr(0, keep)).append("~");
    }
    return kept.append(suffix);
}

std::string format_transfer_summary(const TransferTotals& totals, std::string_view verb, std::string_view suffix) {
    std::string text = std::string(verb) + " " + std::to_string(totals.files) + " file(s)" + std::string(suffix);
    if (totals.resumed != 0) text += " (" + std::to_string(totals.resumed) + " resumed)";
    if (totals.links_skipped != 0) text += "; " + std::to_string(totals.links_skipped) + " link(s) to folders skipped";
    return with_notes(std::move(text), totals.notes);
}

std::string with_notes(std::string text, const std::vector<std::string>& notes) {
    // A status line, not a log: a folder of many such files shows a few.
    constexpr std::size_t kShown = 3;
    auto add = [&text](std::string_view sentence) {
        if (!text.empty()) text += text.ends_with('.') ? " " : ". ";
        text += sentence;
    };
    for (std::size_t i = 0; i < notes.size() && i < kShown; ++i) add(notes[i]);
    if (notes.size() > kShown) add("And " + std::to_string(notes.size() - kShown) + " more like these.");
    return text;
}

std::string map_cancelled(std::string_view failure) {
    if (failure == kCancelled) return "Cancelled. Start the same transfer again to resume it.";
    return std::string(failure);
}

}  // namespace kv
