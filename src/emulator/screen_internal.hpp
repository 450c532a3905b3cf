// Screen helpers shared by the emulator's own sources.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emulator/screen.hpp"

namespace kv::detail {

// A complete, valid UTF-8 character of two to four bytes at p: its length, or
// 0 when it is broken or not all there.
inline std::size_t whole_utf8(const std::uint8_t* p, std::size_t avail, char32_t& cp) {
    std::uint8_t b = p[0];
    if (b >= 0xC2 && b <= 0xDF) {
        if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
        cp = (char32_t{b & 0x1Fu} << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    std::size_t need;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0Fu;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07u;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (avail <= need) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        std::uint8_t c = p[k];
        if (c < low || c > high) return 0;
        cp = (cp << 6) | (c & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return need + 1;
}

// Whether write_text_run gathers the bits of UTF-8 characters with the
// processor's bit extraction (BMI2), where it is quick: set from the
// processor at start; tests switch it to run both ways.
extern bool fast_bit_extract;
// Whether put_ascii_cells writes two cells a store (AVX2): set from the
// processor at start; tests switch it to run both ways.
extern bool wide_cell_stores;

// Writes n narrow cells of the model (narrow_cell_model) with the n ASCII
// bytes at p as their characters.
void put_ascii_cells(Cell* cells, const std::uint8_t* p, std::size_t n, __m128i model);
// The same up to the first cell that is a wide character's half: how many
// it wrote.
std::size_t put_ascii_cells_to_half(Cell* cells, const std::uint8_t* p, std::size_t n, __m128i model);
// The same for n below 8 where 8 cells and 8 bytes are readable, without a
// loop: n, or 0 (nothing written) where one of the n cells is a wide half or
// the processor lacks the quick way.
std::size_t put_few_ascii_cells(Cell* cells, const std::uint8_t* p, std::size_t n, __m128i model);

// Prints UTF-8 text on the cursor row the quick way while nothing special
// applies (autowrap on, no insert mode, a single-size row without images, no
// character set mapping, no wrap, no wide halves or combining marks); the
// result is the same as print_char for each character. Returns how many bytes
// it took; the caller handles the next character the general way and may call
// again.
std::size_t write_text_run(EmulatorScreen& screen, const std::uint8_t* bytes, std::size_t n);

// A narrow cell of one code point with the given attributes and code point
// 0, as a register value: OR a character in and store it. Built from two
// words (bytes stored apart and read back as one 16-byte value would wait for
// the stores).
inline __m128i narrow_cell_model(const CellAttrs& attrs) {
    static_assert(sizeof(Cell) == 16 && offsetof(Cell, ch) == 0 && offsetof(Cell, attrs) == 4 &&
                  offsetof(Cell, len) == 14 && offsetof(Cell, spare) == 15);
    std::uint64_t low;
    std::uint16_t high;
    std::memcpy(&low, &attrs, 8);
    std::memcpy(&high, reinterpret_cast<const unsigned char*>(&attrs) + 8, 2);
    return _mm_set_epi64x(static_cast<long long>((low >> 32) | std::uint64_t{high} << 32 | std::uint64_t{1} << 48),
                          static_cast<long long>(low << 32));
}

// A bit for each of the 16 bytes at p that is printable ASCII below `limit`
// (0x7F, or 0x5F where the character set maps the bytes above).
inline unsigned printable_ascii_mask(const std::uint8_t* p, std::uint8_t limit) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: bytes from 0x80 on are negative, so below the space.
    const __m128i ok = _mm_andnot_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(limit - 1))),
                                        _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)));
    return static_cast<unsigned>(_mm_movemask_epi8(ok));
}

// Whether the n cells hold the ASCII bytes at p, each as a narrow cell of
// the model (narrow_cell_model) would.
bool same_ascii_cells(const Cell* cells, const std::uint8_t* p, std::size_t n, __m128i model);

// Whether short_ascii_run may write text under the present modes: the first
// byte the character set maps (0x7F, or 0x5F for line drawing), or 0 when
// it may not (autowrap off, insert mode, a single shift, margins, the UK
// set). Only mode changes alter it, never text, SGR or cursor moves.
std::uint8_t quick_ascii_limit(const EmulatorScreen& screen);

// The common run of ASCII between sequences: printable ASCII that ends on
// another ASCII byte (or at the line's end) on a plain row (single width, no
// images) of grid g, with `limit` from quick_ascii_limit (not 0). The run is
// found 16 bytes a compare and written from a cell model in a register, up
// to the first wide half it meets. Returns the bytes written (with the
// cursor and the last character updated), or 0 to leave the run to
// write_text_run, which would write the same cells.
inline std::size_t short_ascii_run(EmulatorScreen& s, Grid& g, std::uint8_t limit, const std::uint8_t* p,
                                   std::size_t n) {
    if (n < 16) return 0;
    Row& row = g.rows[g.cursor.row];
    if (row.line_size != kLineSingle || !row.image_spans.empty()) return 0;
    const std::size_t col = g.cursor.col;
    const std::size_t stop = std::min<std::size_t>(g.col_count, row.cells.size());
    if (col >= stop) return 0;
    const std::size_t room = stop - col;
    // Whole blocks of printable bytes until one that is not, or the line's
    // end, or fewer than 16 bytes are left to look at.
    std::size_t text = 0;
    unsigned mask = printable_ascii_mask(p, limit);
    while (mask == 0xFFFF) {
        text += 16;
        if (text >= room) break;
        if (n - text < 16) return 0;
        mask = printable_ascii_mask(p + text, limit);
    }
    if (mask != 0xFFFF) {
        text += static_cast<std::size_t>(std::countr_one(mask));
        // A byte from 0x80 on may carry the run on as mixed text: all of
        // it goes to write_text_run.
        if (text < room && p[text] >= 0x80) return 0;
    }
    const std::size_t k = std::min(text, room);
    if (k == 0) return 0;
    const __m128i model = narrow_cell_model(s.attrs);
    // Text written again as the cells hold it changes nothing shown (it
    // stops at a wide half, which it would change).
    if (!g.changed) [[unlikely]]
        g.changed = !same_ascii_cells(row.cells.data() + col, p, k, model);
    Cell* cells = row.cells.data() + col;
    std::size_t j;
    if (k < 8 && room >= 8 && (j = put_few_ascii_cells(cells, p, k, model)) != 0) {
        // A short run, written whole.
    } else if (row.known_plain) {
        // A known plain row has no wide halves.
        put_ascii_cells(cells, p, k, model);
        j = k;
    } else if (k >= 8) {
        // A wide half stops the run where the general code stops too.
        j = put_ascii_cells_to_half(cells, p, k, model);
        if (j == 0) return 0;
    } else {
        constexpr std::uint8_t kHalves = Cell::kWide | Cell::kContinuation;
        for (j = 0; j < k && !(cells[j].len & kHalves); ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + j), _mm_or_si128(model, _mm_cvtsi32_si128(p[j])));
        if (j == 0) return 0;
    }
    note_plain_text(row, col, p, j, s.attrs);
    g.cursor.col = static_cast<std::uint16_t>(col + j);
    s.last_char = p[j - 1];
    return j;
}

}  // namespace kv::detail
