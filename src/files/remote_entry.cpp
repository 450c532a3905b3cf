#include "files/remote_entry.hpp"

#include <algorithm>
#include <chrono>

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

void sort_entries(std::vector<RemoteEntry>& entries) {
    // Positions are sorted, not the keys, so a listing of half a million
    // entries moves numbers rather than texts.
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(unicode_lower(e.name));
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a] < keys[b];
    });
    std::vector<RemoteEntry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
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

std::string format_transfer_summary(const TransferTotals& totals, std::string_view verb, std::string_view suffix) {
    std::string text = std::string(verb) + " " + std::to_string(totals.files) + " file(s)" + std::string(suffix);
    if (totals.resumed != 0) text += " (" + std::to_string(totals.resumed) + " resumed)";
    if (totals.links_skipped != 0) text += "; " + std::to_string(totals.links_skipped) + " link(s) to folders skipped";
    return text;
}

std::string map_cancelled(std::string_view failure) {
    if (failure == kCancelled) return "Cancelled. Start the same transfer again to resume it.";
    return std::string(failure);
}

}  // namespace kv
