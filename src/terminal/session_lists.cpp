/*
 * Compiles highlight rules into RE2 patterns, finds their matches in a text, and reads key
 * mappings. Both parsers go through the text with for_each_trimmed_line and drop lines they cannot
 * read, so a result may have fewer entries than the text has lines. The compiled patterns are what
 * keyword_match_ranges searches with.
 */
#include "terminal/session_lists.hpp"

#include <re2/re2.h>

#include <string>

#include "core/text.hpp"
#include "config/field_parsers.hpp"

namespace kv {

namespace {

// Empty fields are kept: "a", TAB, TAB, "b" gives three, and an empty line gives one. The fields
// are views into the line and are valid only as long as its text.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

// Calls f with each line of the text (split at LF) that is not blank, trimmed.
template <class F>
void for_each_trimmed_line(std::string_view text, F&& f) {
    (void)for_each_filled_line(text, [&](std::string_view line) -> std::expected<void, std::string> {
        f(trim(line));
        return {};
    });
}

}  // namespace

std::vector<Keyword> parse_keyword_lines(std::string_view text, const SessionProfile& profile) {
    std::vector<Keyword> keywords;
    for_each_trimmed_line(text, [&](std::string_view line) {
        std::vector<std::string_view> fields = split_tabs(line);
        if (fields.size() < 2) return;
        std::optional<Rgb> colour = parse_colour(fields[1]);
        if (!colour) return;
        const bool regex = fields.size() >= 3 && trim(fields[2]) == "1";
        // Quoting makes a literal "a.b" match the dot alone, not any character in its place.
        std::string pattern = regex ? std::string(fields[0]) : RE2::QuoteMeta(re2::StringPiece(fields[0].data(), fields[0].size()));
        // The group puts both word boundaries around the whole pattern: without it, "err|fail"
        // would need a boundary only before "err" and after "fail".
        if (profile.keyword_whole) pattern = "\\b(?:" + pattern + ")\\b";
        RE2::Options options;
        options.set_log_errors(false);
        options.set_case_sensitive(profile.keyword_case);
        auto compiled = std::make_shared<const RE2>(pattern, options);
        if (!compiled->ok()) return;
        keywords.push_back({std::move(compiled), *colour});
    });
    return keywords;
}

std::optional<std::string> keyword_pattern_problem(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 compiled(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (compiled.ok()) return std::nullopt;
    std::string_view text = compiled.error();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (const std::size_t line = text.rfind('\n'); line != std::string_view::npos) text.remove_prefix(line + 1);
    if (text.empty()) return std::string("Invalid regular expression");
    return std::string(text);
}

std::vector<std::pair<std::size_t, std::size_t>> keyword_match_ranges(const Keyword& keyword, std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    if (!keyword.pattern) return ranges;
    re2::StringPiece input(text.data(), text.size());
    std::size_t pos = 0;
    // pos may equal the size, so an empty match at the end is tried too. With "x*" on "ax", the
    // empty match at 0 moves pos to 1, [1, 2) is recorded, the empty match at 2 moves pos to 3,
    // and the loop ends.
    while (pos <= text.size()) {
        re2::StringPiece match;
        // The search starts at pos but is given the whole text, so a word boundary at pos still
        // takes the character before it into account.
        if (!keyword.pattern->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
        std::size_t begin = static_cast<std::size_t>(match.data() - text.data());
        std::size_t end = begin + match.size();
        if (end > begin) {
            ranges.emplace_back(begin, end);
            pos = end;
        } else {
            // An empty match: step over one character.
            pos = begin + 1;
            while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        }
    }
    return ranges;
}

std::vector<KeyMapping> parse_keymap_lines(std::string_view text) {
    std::vector<KeyMapping> mappings;
    for_each_trimmed_line(text, [&](std::string_view line) {
        if (auto mapping = parse_key_mapping(line)) mappings.push_back(std::move(*mapping));
    });
    return mappings;
}

}  // namespace kv
