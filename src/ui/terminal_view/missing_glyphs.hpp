// Characters the terminal font could not draw, noted while painting. Each
// character is noted once per run of the program: the owner of the fonts
// takes the new ones after the frame, looks them up among the installed
// fonts and adds what it finds to the atlas between frames.
#pragma once

#include <bitset>
#include <utility>
#include <vector>

namespace kv {

class MissingGlyphs {
public:
    // Characters above U+FFFF are left out: the toolkit's characters are 16 bits.
    void note(char32_t c) {
        if (c > 0xFFFF || seen_[c]) return;
        seen_[c] = true;
        fresh_.push_back(c);
    }
    bool noted(char32_t c) const { return c <= 0xFFFF && seen_[c]; }
    // The characters noted since the last call, in the order they came.
    std::vector<char32_t> take() { return std::exchange(fresh_, {}); }

private:
    std::bitset<0x10000> seen_;
    std::vector<char32_t> fresh_;
};

}  // namespace kv
