// Finding text in the screen and its scrollback: literal, case-insensitive,
// cell by cell (the first character of each cell, lower-cased; combining
// marks are ignored), forwards and backwards with wrapping. No toolkit here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

struct EmulatorScreen;

// One searchable cell of a line: its column and its key character.
struct KeyCell {
    std::uint16_t column = 0;
    char32_t key = U' ';
};

// The key characters of a buffer line (second halves of wide characters
// left out; an empty cell is a space).
void line_key_cells(const EmulatorScreen& screen, std::uint64_t line, std::vector<KeyCell>& out);

// The pattern as key characters: each character lower-cased on its own, as
// the cells are.
std::u32string pattern_keys(std::string_view pattern);

// Whether buffer line `line` holds the key characters `keys` from `column`
// on (the cells a found text took): false once they were erased or written
// over, or the line is gone.
bool keys_at(const EmulatorScreen& screen, std::uint64_t line, std::uint64_t column, std::u32string_view keys);

struct LineMatch {
    std::uint16_t column = 0;
    std::uint16_t length = 0;  // columns
    bool operator==(const LineMatch&) const = default;
};

// The leftmost match starting at a column >= limit (no limit: anywhere).
std::optional<LineMatch> find_in_line_forward(const std::vector<KeyCell>& cells, std::u32string_view pattern,
                                              std::optional<std::uint64_t> limit);
// The rightmost match starting at a column < limit (no limit: anywhere).
std::optional<LineMatch> find_in_line_backward(const std::vector<KeyCell>& cells, std::u32string_view pattern,
                                               std::optional<std::uint64_t> limit);

struct ScreenMatch {
    std::uint64_t line = 0;  // buffer line
    std::uint64_t column = 0;
    std::uint64_t length = 0;
    bool operator==(const ScreenMatch&) const = default;
};

// The next match after the previous one (buffer line, column), wrapping at
// the end; without one, from the top.
std::optional<ScreenMatch> find_next_in_screen(const EmulatorScreen& screen, std::string_view pattern,
                                               std::optional<std::pair<std::uint64_t, std::uint64_t>> previous);
// The match before the previous one, wrapping at the top; without one, from
// the bottom.
std::optional<ScreenMatch> find_previous_in_screen(const EmulatorScreen& screen, std::string_view pattern,
                                                   std::optional<std::pair<std::uint64_t, std::uint64_t>> previous);

}  // namespace kv
