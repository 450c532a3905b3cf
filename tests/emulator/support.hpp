// Helpers for the emulator tests: building screens from byte strings and
// reading them back as text or as a complete state dump.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "emulator/screen.hpp"

namespace kv::test {

inline EmulatorScreen screen_with(std::string_view bytes, std::uint16_t rows = 24, std::uint16_t cols = 80,
                                  std::size_t scrollback = 100) {
    EmulatorScreen s = new_screen(rows, cols, scrollback);
    feed_bytes(s, bytes);
    return s;
}

// A recorded session of the tests' data folder, as bytes.
inline std::string recording(const std::string& name) {
    std::ifstream f(std::string(KELVARAN_TEST_DATA) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Text of visible row i of the active grid.
inline std::string line(const EmulatorScreen& s, std::size_t i) {
    const Row* row = grid_row(active_grid(s), i);
    return row != nullptr ? row_text(*row) : std::string();
}

inline CursorPos cursor(const EmulatorScreen& s) { return active_grid(s).cursor; }
inline CursorPos at(std::uint16_t row, std::uint16_t col) { return {row, col}; }

// Every observable part of the screen, cells and scrollback included, as text.
std::string dump(const EmulatorScreen& s);

// Empty when the texts are equal, else their first differing lines.
std::string first_difference(const std::string& a, const std::string& b);

}  // namespace kv::test
