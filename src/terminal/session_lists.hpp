// A session's keyword highlights and key mappings, built from the profile's
// `keywords` and `keymap` texts when a tab opens and when its settings
// change. Lines that cannot be read are skipped without a message (the
// profile check explains them before a profile is saved).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/session_profile.hpp"
#include "config/key_mapping.hpp"

namespace re2 {
class RE2;
}

namespace kv {

struct Keyword {
    std::shared_ptr<const re2::RE2> pattern;
    Rgb colour;
};

// One rule a line: pattern, TAB, colour (a name or #rrggbb), and an optional
// TAB and "1" that makes the pattern a regular expression (otherwise it is
// literal text). `keyword_whole` limits matches to whole words,
// `keyword_case` makes them case-sensitive.
std::vector<Keyword> parse_keyword_lines(std::string_view text, const SessionProfile& profile);

// Why the highlighting engine refuses a regular expression: the last line
// of its complaint ("Invalid regular expression" when it gives none); none
// when it takes the pattern.
std::optional<std::string> keyword_pattern_problem(std::string_view pattern);

// The byte ranges [begin, end) of every non-empty match in a line of text,
// left to right.
std::vector<std::pair<std::size_t, std::size_t>> keyword_match_ranges(const Keyword& keyword, std::string_view text);

// The session's key mappings in line order; the first one bound to a chord wins.
std::vector<KeyMapping> parse_keymap_lines(std::string_view text);

}  // namespace kv
