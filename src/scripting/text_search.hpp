// Searching and cleaning the text scripts read from a terminal: a literal
// search that reports positions in UTF-16 units, removal of escape sequences, and a backtracking regular-expression search over bytes with the
// calling convention of Lua's string.find.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct TextFound {
    std::int64_t start = -1;  // UTF-16 units from 0; -1 when not found
    std::int64_t end = -1;
    std::string before;  // decoded text in front of the match
    bool operator==(const TextFound&) const = default;
};

// Leftmost literal match of `pattern` in `text`, both read as UTF-8 with every
// invalid sequence taken as U+FFFD. An empty pattern never matches.
TextFound find_text(std::string_view text, std::string_view pattern, bool ignore_case);

// The text decoded as UTF-8 (U+FFFD for invalid sequences) with every whole
// escape sequence removed (without_escape_sequences).
std::string strip_escape_sequences(std::string_view text);

// Each byte read as the ISO-8859-1 character of the same number, as UTF-8.
std::string latin1_to_string(std::string_view bytes);

// A compiled backtracking expression; regex_find's engine.
class CompiledRegex;

// The compiled form of the expression's bytes from this thread's cache, or
// "bad regex <expression>: <engine error>". The cache is emptied when it has
// grown past kRegexCacheLimit entries.
inline constexpr std::size_t kRegexCacheLimit = 512;
std::expected<std::shared_ptr<const CompiledRegex>, std::string> cached_regex(std::string_view expression);
// Entries in this thread's cache.
std::size_t regex_cache_size();

struct RegexFound {
    std::size_t first = 0;  // one-based byte position of the match's first byte
    std::size_t last = 0;   // one-based position of its last byte (first - 1 when empty)
    std::vector<std::optional<std::string>> captures;  // from group 1; none for a group that took no part
};

// Searches `subject` for `expression` from the one-based `init` (negative
// counts from the end, 0 is the end). Nothing when there is no match or init
// lies beyond the subject; a message for a bad expression ("bad regex ...")
// or a failed search ("regex error: ...", the backtracking limit included).
std::expected<std::optional<RegexFound>, std::string> regex_find(std::string_view subject,
                                                                 std::string_view expression,
                                                                 std::int64_t init);

}  // namespace kv
