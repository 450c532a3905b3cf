#include "emulator/scrollback.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>

namespace kv {

// Record of one row, byte-aligned:
//   u8 flags (bit 0 wrapped, bits 1-2 line size, bit 3 attribute runs follow,
//   bit 4 image spans follow, bit 5 every token is one ASCII character,
//   bit 6 the cells are words instead of tokens, bit 7 combining marks of
//   words follow at the end),
//   varint width, varint count of encoded columns (the cells after them are
//   blank with default attributes), varint length of the tokens (left out
//   with bit 5: one byte a column, and with bit 6), the tokens or words,
//   [varint run count, runs: varint first column + varint style reference],
//   [varint span count, spans: u64 id, u16 first column, u16 width, u16 image row],
//   [varint count of cells with marks, each: varint column, u8 count of its
//   marks, the marks in UTF-8 form].
// A style reference is 1 + an index into the scrollback's style table, or 0
// followed by the 10 attribute bytes (once the table is full).
// One token per cell:
//     0x20..0x7F, or 0xC0.. (a code point in UTF-8 form): a one-character cell;
//     0x00 an empty cell; 0x01 a lone right half of a wide character;
//     0x02 + code point: a wide character and its right half (default attributes);
//     0x03 + length byte + mask byte + the code points the mask names: any other cell.
// Attribute runs cover the encoded columns, except the right halves of 0x02 tokens.
// Rows of text past ASCII store a little-endian u32 word per column instead:
// the code point in bits 0-23, the cell's length byte in 24-31 (its count
// includes the marks at the record's end); a right half (no code point)
// after a wide character has default attributes and is left out of the
// runs, as with 0x02 tokens.

namespace {

constexpr std::size_t kBlockSize = 256 * 1024;
constexpr std::uint8_t kFlagWrapped = 0x01;
constexpr std::uint8_t kFlagRuns = 0x08;
constexpr std::uint8_t kFlagSpans = 0x10;
constexpr std::uint8_t kFlagAscii = 0x20;
constexpr std::uint8_t kFlagWords = 0x40;
constexpr std::uint8_t kFlagMarks = 0x80;
// Styles kept in the table at most; rarer ones past it are stored in full.
constexpr std::size_t kMaxStyles = std::size_t{1} << 18;
constexpr std::size_t kAttrBytes = 10;
constexpr std::size_t kSpanBytes = 14;

enum Token : std::uint8_t { kEmpty = 0x00, kLoneHalf = 0x01, kWidePair = 0x02, kGeneral = 0x03 };

// The writers take and return the output position in a buffer sized
// beforehand for the worst case.
std::uint8_t* put_varint(std::uint8_t* w, std::size_t v) {
    while (v >= 0x80) {
        *w++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *w++ = static_cast<std::uint8_t>(v);
    return w;
}

std::size_t get_varint(const std::uint8_t*& p) {
    std::size_t v = 0;
    int shift = 0;
    while (true) {
        std::uint8_t b = *p++;
        v |= std::size_t{b & 0x7Fu} << shift;
        if (b < 0x80) return v;
        shift += 7;
    }
}

template <class T>
std::uint8_t* put_raw(std::uint8_t* w, T v) {
    std::memcpy(w, &v, sizeof(T));
    return w + sizeof(T);
}

template <class T>
T get_raw(const std::uint8_t*& p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
}

// Code points in UTF-8 form without validation; values past 0x1FFFFF take a
// 0xF8 byte and four raw bytes.
[[gnu::always_inline]] inline std::uint8_t* put_code(std::uint8_t* w, char32_t c) {
    if (c < 0x80) {
        *w++ = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
        *w++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        *w++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *w++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        *w++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x200000) {
        *w++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
        *w++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
        *w++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
        *w++ = 0xF8;
        w = put_raw<std::uint32_t>(w, c);
    }
    return w;
}

// A code point below 0x10000 in UTF-8 form, the same bytes put_code writes;
// four bytes are stored whatever the length.
[[gnu::always_inline]] inline std::uint8_t* put_plane_code(std::uint8_t* w, std::uint32_t c) {
    const std::uint32_t two = (0xC0 | (c >> 6)) | ((0x80 | (c & 0x3F)) << 8);
    const std::uint32_t three = (0xE0 | (c >> 12)) | ((0x80 | ((c >> 6) & 0x3F)) << 8) | ((0x80 | (c & 0x3F)) << 16);
    const std::uint32_t bytes = c < 0x80 ? c : c < 0x800 ? two : three;
    std::memcpy(w, &bytes, 4);
    return w + 1 + (c >= 0x80) + (c >= 0x800);
}

char32_t get_code(const std::uint8_t*& p) {
    std::uint8_t b = *p++;
    if (b < 0x80) return b;
    if (b < 0xE0) return (char32_t{b & 0x1Fu} << 6) | (*p++ & 0x3Fu);
    if (b < 0xF0) {
        char32_t c = (char32_t{b & 0x0Fu} << 12) | (char32_t{p[0] & 0x3Fu} << 6) | (p[1] & 0x3Fu);
        p += 2;
        return c;
    }
    if (b < 0xF8) {
        char32_t c = (char32_t{b & 0x07u} << 18) | (char32_t{p[0] & 0x3Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) |
                     (p[2] & 0x3Fu);
        p += 3;
        return c;
    }
    return get_raw<std::uint32_t>(p);
}

// A cell with no code point, default attributes and no wide half: every byte
// after the code point is 0 (the code point of such a cell is not looked at).
static_assert(sizeof(Cell) == 16 && offsetof(Cell, ch) == 0);
bool is_blank_default(const Cell& c) {
    std::uint64_t low;
    std::uint64_t high;
    std::memcpy(&low, reinterpret_cast<const unsigned char*>(&c), 8);
    std::memcpy(&high, reinterpret_cast<const unsigned char*>(&c) + 8, 8);
    return (low >> 32) == 0 && high == 0;
}

// The right half of a wide character with default attributes.
bool is_plain_right_half(const Cell& c) {
    std::uint64_t low;
    std::uint64_t high;
    std::memcpy(&low, reinterpret_cast<const unsigned char*>(&c), 8);
    std::memcpy(&high, reinterpret_cast<const unsigned char*>(&c) + 8, 8);
    static_assert(offsetof(Cell, len) == 14);
    return low == 0 && high == std::uint64_t{Cell::kContinuation} << 48;
}

// Whether the `used` cells all hold one printable ASCII character.
bool ascii_cells(const Cell* cells, std::size_t used) {
    for (std::size_t col = 0; col < used; ++col)
        if (cells[col].len != 1 || cells[col].ch - 0x20u >= 0x60u) return false;
    return true;
}

// When the `used` cells all hold one printable ASCII character with the
// attributes of the first, writes the characters to text, one byte each,
// and says so; otherwise text holds anything.
bool plain_text(const Cell* cells, std::size_t used, std::uint8_t* text) {
    if (used == 0 || cells[0].len != 1) return false;
    // Everything but the code point must match the first cell.
    const __m128i keep = _mm_set_epi32(-1, -1, -1, 0);
    const __m128i model = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells)), keep);
    auto load = [&](std::size_t col) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + col)); };
    auto alike = [&](__m128i v) { return _mm_cmpeq_epi8(_mm_and_si128(v, keep), model); };
    std::size_t col = 0;
    // Four cells at a time: their code points gathered into one register,
    // checked for printable ASCII together and narrowed to four bytes.
    for (; col + 4 <= used; col += 4) {
        const __m128i v0 = load(col), v1 = load(col + 1), v2 = load(col + 2), v3 = load(col + 3);
        const __m128i same = _mm_and_si128(_mm_and_si128(alike(v0), alike(v1)), _mm_and_si128(alike(v2), alike(v3)));
        const __m128i chars = _mm_unpacklo_epi64(_mm_unpacklo_epi32(v0, v1), _mm_unpacklo_epi32(v2, v3));
        const __m128i offset = _mm_sub_epi32(chars, _mm_set1_epi32(0x20));
        const __m128i printable =
            _mm_and_si128(_mm_cmpgt_epi32(offset, _mm_set1_epi32(-1)), _mm_cmplt_epi32(offset, _mm_set1_epi32(0x60)));
        if (_mm_movemask_epi8(_mm_and_si128(same, printable)) != 0xFFFF) return false;
        const auto four = static_cast<std::uint32_t>(
            _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(chars, chars), _mm_setzero_si128())));
        std::memcpy(text + col, &four, 4);
    }
    for (; col < used; ++col) {
        const __m128i v = load(col);
        const auto ch = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
        if (_mm_movemask_epi8(alike(v)) != 0xFFFF || ch - 0x20u >= 0x60u) return false;
        text[col] = static_cast<std::uint8_t>(ch);
    }
    return true;
}

std::uint8_t* put_attrs(std::uint8_t* w, const CellAttrs& a) {
    const std::uint8_t bytes[kAttrBytes] = {a.fg.tag, a.fg.value[0], a.fg.value[1], a.fg.value[2],
                                            a.bg.tag, a.bg.value[0], a.bg.value[1], a.bg.value[2],
                                            a.style,  a.flags};
    std::memcpy(w, bytes, kAttrBytes);
    return w + kAttrBytes;
}

CellAttrs get_attrs(const std::uint8_t*& p) {
    CellAttrs a;
    a.fg = CellColour{p[0], {p[1], p[2], p[3]}};
    a.bg = CellColour{p[4], {p[5], p[6], p[7]}};
    a.style = p[8];
    a.flags = p[9];
    p += kAttrBytes;
    return a;
}

// Columns up to the last one that is not blank with default attributes.
std::size_t used_columns(const Row& row) {
    const Cell* cells = row.cells.data();
    std::size_t used = std::min<std::size_t>(row.cells.size(), 0xFFFF);
    // Four cells at a time while all their bytes are 0 (what erasing with
    // default attributes leaves), then one at a time.
    const __m128i zero = _mm_setzero_si128();
    auto at = [&](std::size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i)); };
    while (used >= 4) {
        const __m128i any = _mm_or_si128(_mm_or_si128(at(used - 1), at(used - 2)), _mm_or_si128(at(used - 3), at(used - 4)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != 0xFFFF) break;
        used -= 4;
    }
    while (used > 0 && is_blank_default(cells[used - 1])) --used;
    return used;
}

// The most bytes a row with `used` encoded columns takes: header 16, per cell
// a general token (3 + 6 x 5) and a run (5 + 1 + 10), spans 5 + 14 each.
std::size_t worst_size(const Row& row, std::size_t used) { return 16 + used * 50 + 5 + row.image_spans.size() * 14 + 5; }

}  // namespace

namespace {

// Writes the words of a row whose cells all carry the first cell's
// attributes, four cells at a time, and counts its marked cells. Gives up
// (false, with nothing decided) on a code point of 25 bits or more, another
// style, or a right half that holds a code point or is styled: the cell by
// cell loop settles those.
bool uniform_words(const Cell* cells, std::size_t used, std::uint8_t* w, std::size_t& marked) {
    static_assert(sizeof(Cell) == 16 && offsetof(Cell, ch) == 0 && offsetof(Cell, attrs) == 4 &&
                  offsetof(Cell, len) == 14);
    auto load = [&](std::size_t col) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + col)); };
    // The attributes (bytes 4-13) with a zero top byte of the code point.
    const __m128i model = _mm_and_si128(load(0), _mm_set_epi32(0x0000FFFF, -1, -1, 0));
    constexpr int kChecked = 0x3FF8;  // bytes 3 to 13
    const bool styled = !cells[0].attrs.is_default();
    // A right half is read back without a code point and with default
    // attributes: a half with either is left to the cell loop, and so is
    // any half in a styled row.
    const __m128i half_limit = _mm_set1_epi32(styled ? -1 : 0);
    const __m128i len_byte = _mm_set1_epi32(0xFF);
    const __m128i half_bit = _mm_set1_epi32(Cell::kContinuation);
    const __m128i count_mask = _mm_set1_epi32(Cell::kCountMask);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i zero = _mm_setzero_si128();
    __m128i bad = zero;
    __m128i marks = zero;
    auto words_of = [&](__m128i lows, __m128i highs) {
        // lows: the cells' code points; highs: their last four bytes (the
        // length byte is the third).
        const __m128i len = _mm_and_si128(_mm_srli_epi32(highs, 16), len_byte);
        const __m128i half = _mm_cmpeq_epi32(_mm_and_si128(len, half_bit), half_bit);
        const __m128i coded = _mm_or_si128(_mm_xor_si128(_mm_cmpeq_epi32(lows, zero), _mm_set1_epi32(-1)), half_limit);
        bad = _mm_or_si128(bad, _mm_and_si128(half, coded));
        marks = _mm_sub_epi32(marks, _mm_cmpgt_epi32(_mm_and_si128(len, count_mask), one));
        return _mm_or_si128(lows, _mm_slli_epi32(len, 24));
    };
    std::size_t col = 0;
    for (; col + 4 <= used; col += 4) {
        const __m128i a = load(col), b = load(col + 1), c = load(col + 2), d = load(col + 3);
        const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, model), _mm_cmpeq_epi8(b, model)),
                                           _mm_and_si128(_mm_cmpeq_epi8(c, model), _mm_cmpeq_epi8(d, model)));
        if ((_mm_movemask_epi8(same) & kChecked) != kChecked) return false;
        const __m128i ab_low = _mm_unpacklo_epi32(a, b), cd_low = _mm_unpacklo_epi32(c, d);
        const __m128i ab_high = _mm_unpackhi_epi32(a, b), cd_high = _mm_unpackhi_epi32(c, d);
        const __m128i words = words_of(_mm_unpacklo_epi64(ab_low, cd_low), _mm_unpackhi_epi64(ab_high, cd_high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + col * 4), words);
    }
    for (; col < used; ++col) {
        const __m128i a = load(col);
        if ((_mm_movemask_epi8(_mm_cmpeq_epi8(a, model)) & kChecked) != kChecked) return false;
        std::uint32_t high;
        std::memcpy(&high, reinterpret_cast<const unsigned char*>(cells + col) + 12, 4);
        const __m128i word = words_of(_mm_cvtsi32_si128(static_cast<int>(cells[col].ch)), _mm_cvtsi32_si128(static_cast<int>(high)));
        std::memcpy(w + col * 4, &word, 4);
    }
    if (_mm_movemask_epi8(bad) != 0) return false;
    alignas(16) std::uint32_t counts[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), marks);
    marked = std::size_t{counts[0]} + counts[1] + counts[2] + counts[3];
    return true;
}

std::uint8_t* put_spans(std::uint8_t* w, const Row& row) {
    if (row.image_spans.empty()) return w;
    w = put_varint(w, row.image_spans.size());
    for (const ImageSpan& sp : row.image_spans) {
        w = put_raw<std::uint64_t>(w, sp.image_id);
        w = put_raw<std::uint16_t>(w, sp.first_col);
        w = put_raw<std::uint16_t>(w, sp.width);
        w = put_raw<std::uint16_t>(w, sp.image_row);
    }
    return w;
}

// The end of a record: the style runs collected in [runs_begin, runs_end) when
// any cell has attributes, then the image spans.
std::uint8_t* put_runs_and_spans(std::uint8_t* w, bool any_attrs, std::size_t runs, const std::uint8_t* runs_begin,
                                 const std::uint8_t* runs_end, const Row& row) {
    if (any_attrs) {
        w = put_varint(w, runs);
        const auto bytes = static_cast<std::size_t>(runs_end - runs_begin);
        std::memcpy(w, runs_begin, bytes);
        w += bytes;
    }
    return put_spans(w, row);
}

}  // namespace

// Encodes the row into w (room for worst_size), in one pass over its cells;
// runs_buf collects the attribute runs. Returns the size.
std::size_t Scrollback::encode_row(const Row& row, std::size_t used, std::uint8_t* out, bool known_plain) {
    const Cell* cells = row.cells.data();
    std::size_t width = std::min<std::size_t>(row.cells.size(), 0xFFFF);
    if (runs_scratch_.size() < used * 16 + 5) runs_scratch_.resize(used * 16 + 5);
    // The token length is written once known: room is kept for the longest
    // possible text (33 bytes a cell at most) and the text moved down when
    // its length takes fewer bytes or is left out.
    std::uint8_t* w = out;
    std::uint8_t* flags = w++;
    w = put_varint(w, width);
    w = put_varint(w, used);
    if (known_plain) std::memcpy(w, row.plain_bytes.data(), used);
    if (known_plain || plain_text(cells, used, w)) {
        // The common row: its text as it is and at most one style run.
        w += used;
        const bool styled = used > 0 && !cells[0].attrs.is_default();
        if (styled) {
            w = put_varint(w, 1);
            w = put_varint(w, 0);
            w = put_style(w, cells[0].attrs);
        }
        w = put_spans(w, row);
        *flags = static_cast<std::uint8_t>((row.wrapped ? kFlagWrapped : 0) | ((row.line_size & 3) << 1) |
                                           (styled ? kFlagRuns : 0) | (row.image_spans.empty() ? 0 : kFlagSpans) |
                                           kFlagAscii);
        return static_cast<std::size_t>(w - out);
    }
    if (!ascii_cells(cells, used)) {
        // Text past ASCII: a word a column, when every cell fits one.
        bool styled = false;
        bool marked = false;
        if (std::uint8_t* end = encode_words(row, used, w, styled, marked)) {
            *flags = static_cast<std::uint8_t>((row.wrapped ? kFlagWrapped : 0) | ((row.line_size & 3) << 1) |
                                               (styled ? kFlagRuns : 0) | (row.image_spans.empty() ? 0 : kFlagSpans) |
                                               kFlagWords | (marked ? kFlagMarks : 0));
            return static_cast<std::size_t>(end - out);
        }
    }
    std::uint8_t* text_length = w;
    std::size_t length_room = 1;
    for (std::size_t most = used * 33; most >= 0x80; most >>= 7) ++length_room;
    w += length_room;
    std::uint8_t* text = w;

    // Runs break where the attributes change; the right half of a wide pair
    // takes its left half's attributes.
    std::uint8_t* r = runs_scratch_.data();
    std::size_t runs = 0;
    bool any_attrs = false;
    bool ascii = true;
    CellAttrs current;
    for (std::size_t col = 0; col < used; ++col) {
        const Cell& c = cells[col];
        if (!(c.attrs == current) || runs == 0) {
            current = c.attrs;
            any_attrs = any_attrs || !current.is_default();
            r = put_varint(r, col);
            r = put_style(r, current);
            ++runs;
        }
        std::uint8_t len = c.len;
        char32_t ch = c.ch;
        // The usual cells, a character of the plane in one column or two,
        // are written without a branch on their kind or length.
        const Cell& next = cells[col + 1 < used ? col + 1 : col];
        const bool pair = (len == (Cell::kWide | 1)) & (col + 1 < used) & is_plain_right_half(next);
        if (((len == 1) | pair) & (ch - 0x20u < 0x10000u - 0x20u)) {
            *w = kWidePair;
            w += pair;
            w = put_plane_code(w, ch);
            ascii = ascii & !pair & (ch < 0x80);
            col += pair;
            continue;
        }
        ascii = false;
        if (len == 1 && ch >= 0x20) {
            w = put_code(w, ch);
        } else if (len == 0 && ch == 0) {
            *w++ = kEmpty;
        } else if (len == (Cell::kWide | 1) && ch >= 0x20 && col + 1 < used && cells[col + 1].len == Cell::kContinuation &&
                   cells[col + 1].ch == 0 && cells[col + 1].attrs.is_default()) {
            *w++ = kWidePair;
            w = put_code(w, ch);
            ++col;
        } else if (len == Cell::kContinuation && ch == 0) {
            *w++ = kLoneHalf;
        } else {
            *w++ = kGeneral;
            *w++ = len;
            std::uint8_t* mask = w++;
            *mask = 0;
            char32_t codes[Cell::kMaxChars] = {c.ch, 0, 0, 0, 0, 0};
            if (c.has_marks()) cell_code_points(row, col, codes);
            for (int k = 0; k < Cell::kMaxChars; ++k) {
                if (codes[k] == 0) continue;
                *mask = static_cast<std::uint8_t>(*mask | (1u << k));
                w = put_code(w, codes[k]);
            }
        }
    }
    std::size_t text_size = static_cast<std::size_t>(w - text);
    std::size_t length_size = ascii ? 0 : static_cast<std::size_t>(put_varint(text_length, text_size) - text_length);
    if (length_size < length_room) {
        std::memmove(text_length + length_size, text, text_size);
        w -= length_room - length_size;
    }
    w = put_runs_and_spans(w, any_attrs, runs, runs_scratch_.data(), r, row);
    *flags = static_cast<std::uint8_t>((row.wrapped ? kFlagWrapped : 0) | ((row.line_size & 3) << 1) |
                                       (any_attrs ? kFlagRuns : 0) | (row.image_spans.empty() ? 0 : kFlagSpans) |
                                       (ascii ? kFlagAscii : 0));
    return static_cast<std::size_t>(w - out);
}

std::uint8_t* Scrollback::encode_words(const Row& row, std::size_t used, std::uint8_t* w, bool& any_attrs,
                                       bool& any_marks) {
    const Cell* cells = row.cells.data();
    std::uint8_t* r = runs_scratch_.data();
    std::size_t runs = 0;
    any_attrs = false;
    bool after_wide = false;
    std::size_t marked = 0;
    CellAttrs current;
    const bool uniform = used > 0 && uniform_words(cells, used, w, marked);
    if (uniform) {
        // One style run, from the first column.
        current = cells[0].attrs;
        any_attrs = !current.is_default();
        r = put_varint(r, 0);
        r = put_style(r, current);
        runs = 1;
    }
    for (std::size_t col = 0; !uniform && col < used; ++col) {
        const Cell& c = cells[col];
        const std::uint32_t word = std::uint32_t{c.ch} | std::uint32_t{c.len} << 24;
        if ((c.ch >> 24) != 0) return nullptr;
        marked += c.has_marks();
        std::memcpy(w + col * 4, &word, 4);
        // A right half after a wide character is read back with default
        // attributes and no code point. Worked out without branching on it:
        // wide characters come and go at random.
        const bool half = after_wide & (c.len == Cell::kContinuation);
        if (half & ((c.ch != 0) | !c.attrs.is_default())) return nullptr;
        if ((!half) & (!(c.attrs == current) | (runs == 0))) {
            current = c.attrs;
            any_attrs = any_attrs || !current.is_default();
            r = put_varint(r, col);
            r = put_style(r, current);
            ++runs;
        }
        after_wide = c.is_wide();
    }
    w += used * 4;
    w = put_runs_and_spans(w, any_attrs, runs, runs_scratch_.data(), r, row);
    any_marks = marked != 0;
    if (any_marks) {
        // Each marked cell has one entry in the side storage; entries of
        // cells without marks are left over and skipped.
        w = put_varint(w, marked);
        std::size_t written = 0;
        for (const CellMarks& m : row.marks) {
            if (m.col >= used || !cells[m.col].has_marks()) continue;
            const int n = std::min(cells[m.col].count(), Cell::kMaxChars) - 1;
            w = put_varint(w, m.col);
            *w++ = static_cast<std::uint8_t>(n);
            for (int k = 0; k < n; ++k) w = put_code(w, m.codes[k]);
            ++written;
        }
        if (written != marked) {
            // A marked cell without an entry (never left by the screen):
            // the token form keeps what cell_code_points reads.
            return nullptr;
        }
    }
    return w;
}

namespace {

// Where a style's search starts in a table of mask + 1 slots.
std::size_t style_slot(const CellAttrs& a, std::size_t mask) {
    auto colour_bits = [](const CellColour& c) {
        return std::uint64_t{c.tag} << 24 | std::uint64_t{c.value[0]} << 16 | std::uint64_t{c.value[1]} << 8 | c.value[2];
    };
    const std::uint64_t key = colour_bits(a.fg) | colour_bits(a.bg) << 26 | std::uint64_t{a.style} << 52;
    // The flags (the protected flag, the underline's colour) mixed in apart.
    const std::uint64_t mixed = key * 0x9E3779B97F4A7C15ull ^ std::uint64_t{a.flags} * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(mixed >> 32) & mask;
}

}  // namespace

std::uint32_t Scrollback::style_ref(const CellAttrs& a) {
    if (style_slots_.empty()) style_slots_.assign(1024, 0);
    std::size_t mask = style_slots_.size() - 1;
    std::size_t slot = style_slot(a, mask);
    for (; style_slots_[slot] != 0; slot = (slot + 1) & mask) {
        if (styles_[style_slots_[slot] - 1] == a) return style_slots_[slot];
    }
    if (styles_.size() >= kMaxStyles) return 0;
    styles_.push_back(a);
    const auto ref = static_cast<std::uint32_t>(styles_.size());
    style_slots_[slot] = ref;
    if (styles_.size() * 2 > style_slots_.size()) {
        // Kept at most half full: twice the slots, every style placed again.
        style_slots_.assign(style_slots_.size() * 2, 0);
        mask = style_slots_.size() - 1;
        for (std::uint32_t r = 1; r <= styles_.size(); ++r) {
            std::size_t at = style_slot(styles_[r - 1], mask);
            while (style_slots_[at] != 0) at = (at + 1) & mask;
            style_slots_[at] = r;
        }
    }
    return ref;
}

std::uint8_t* Scrollback::put_style(std::uint8_t* w, const CellAttrs& a) {
    if (has_last_style_ && a == last_style_) return put_varint(w, last_style_ref_);
    std::uint32_t ref = 0;
    // The key holds every bit of the attributes that can be set; anything
    // else is stored in full.
    if (a.fg.tag <= CellColour::kRgb && a.bg.tag <= CellColour::kRgb) {
        ref = style_ref(a);
    }
    last_style_ = a;
    last_style_ref_ = ref;
    has_last_style_ = ref != 0;
    if (ref != 0) return put_varint(w, ref);
    *w++ = 0;
    return put_attrs(w, a);
}

namespace {

struct Header {
    std::uint16_t width = 0;
    std::uint8_t flags = 0;
    std::size_t used = 0;
    std::size_t run_count = 0;
    const std::uint8_t* runs = nullptr;
    std::size_t span_count = 0;
    const std::uint8_t* spans = nullptr;
    const std::uint8_t* marks = nullptr;  // the marks of word rows
    const std::uint8_t* text = nullptr;
    std::size_t text_size = 0;
};

Header read_header(const std::uint8_t* p) {
    Header h;
    h.flags = *p++;
    h.width = static_cast<std::uint16_t>(get_varint(p));
    h.used = get_varint(p);
    h.text_size = (h.flags & kFlagAscii) ? h.used : (h.flags & kFlagWords) ? h.used * 4 : get_varint(p);
    h.text = p;
    p += h.text_size;
    if (h.flags & kFlagRuns) {
        h.run_count = get_varint(p);
        h.runs = p;
        for (std::size_t r = 0; r < h.run_count; ++r) {
            get_varint(p);
            if (get_varint(p) == 0) p += kAttrBytes;
        }
    }
    if (h.flags & kFlagSpans) {
        h.span_count = get_varint(p);
        h.spans = p;
        p += h.span_count * kSpanBytes;
    }
    if (h.flags & kFlagMarks) h.marks = p;
    return h;
}

void read_spans(const Header& h, std::vector<ImageSpan>& out) {
    const std::uint8_t* p = h.spans;
    for (std::size_t s = 0; s < h.span_count; ++s) {
        ImageSpan span;
        span.image_id = get_raw<std::uint64_t>(p);
        span.first_col = get_raw<std::uint16_t>(p);
        span.width = get_raw<std::uint16_t>(p);
        span.image_row = get_raw<std::uint16_t>(p);
        out.push_back(span);
    }
}

// Walks the attribute runs in column order.
class RunCursor {
public:
    RunCursor(const Header& h, const std::vector<CellAttrs>& styles)
        : p_(h.runs), left_(h.run_count), styles_(styles) {
        advance_start();
    }
    const CellAttrs& at(std::size_t col) {
        while (left_ > 0 && col >= next_start_) {
            const std::uint8_t* p = p_;
            get_varint(p);
            std::size_t ref = get_varint(p);
            attrs_ = ref != 0 ? styles_[ref - 1] : get_attrs(p);
            p_ = p;
            --left_;
            advance_start();
        }
        return attrs_;
    }

private:
    void advance_start() {
        if (left_ == 0) return;
        const std::uint8_t* p = p_;
        next_start_ = get_varint(p);
    }
    const std::uint8_t* p_;
    std::size_t left_;
    std::size_t next_start_ = 0;
    CellAttrs attrs_;
    const std::vector<CellAttrs>& styles_;
};

// Decodes one token into cells starting at col; returns the columns it covered.
// Marks of a general token go to marks_of at column col when given.
std::size_t decode_token(const std::uint8_t*& p, Cell* cells, std::size_t room, Row* marks_of = nullptr,
                         std::size_t col = 0) {
    std::uint8_t b = *p;
    Cell& c = cells[0];
    if (b >= 0x20) {
        c.ch = get_code(p);
        c.len = 1;
        return 1;
    }
    ++p;
    switch (b) {
        case kEmpty:
            return 1;
        case kLoneHalf:
            c.len = Cell::kContinuation;
            return 1;
        case kWidePair:
            c.ch = get_code(p);
            c.len = Cell::kWide | 1;
            if (room > 1) cells[1].len = Cell::kContinuation;
            return 2;
        default: {
            const std::uint8_t len = *p++;
            std::uint8_t mask = *p++;
            char32_t codes[Cell::kMaxChars] = {0, 0, 0, 0, 0, 0};
            for (int k = 0; k < Cell::kMaxChars; ++k) {
                if (mask & (1u << k)) codes[k] = get_code(p);
            }
            c.ch = codes[0];
            c.len = len;
            if (c.has_marks() && marks_of != nullptr && col <= 0xFFFF) {
                CellMarks& m = marks_of->marks.emplace_back();
                m.col = static_cast<std::uint16_t>(col);
                for (int k = 1; k < Cell::kMaxChars; ++k) m.codes[k - 1] = k < c.count() ? codes[k] : 0;
            }
            return 1;
        }
    }
}

}  // namespace

std::uint8_t* Scrollback::reserve(std::size_t bytes) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < bytes) {
        std::size_t size = std::max(kBlockSize, bytes);
        Block block;
        if (spare_.capacity >= size) {
            block = std::move(spare_);
            spare_ = Block{};
        } else {
            block.data = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            block.capacity = size;
        }
        block.used = 0;
        block.live = 0;
        block.first = front_seq_ + count_;
        blocks_.push_back(std::move(block));
    }
    Block& b = blocks_.back();
    std::uint8_t* p = b.data.get() + b.used;
    b.used += bytes;
    ++b.live;
    return p;
}

void Scrollback::push_back(const Row& row) {
    // What the text path knows spares looking at each cell.
    assert(detail::plain_claim_holds(row));
    const bool known_plain = row.known_plain;
    std::size_t used = known_plain ? row.plain_end : used_columns(row);
    std::size_t worst = worst_size(row, used);
    std::uint8_t* p;
    if (!blocks_.empty() && blocks_.back().capacity - blocks_.back().used >= worst) {
        // Straight into the block; what the worst case did not use is given back.
        p = reserve(worst);
        std::size_t size = encode_row(row, used, p, known_plain);
        blocks_.back().used -= worst - size;
    } else {
        // Near a block's end: encoded aside first, so the block's tail is
        // used when the record fits there.
        if (scratch_.size() < worst) scratch_.resize(worst);
        std::size_t size = encode_row(row, used, scratch_.data(), known_plain);
        p = reserve(size);
        std::memcpy(p, scratch_.data(), size);
    }
    if (count_ == index_.size()) {
        std::vector<std::uint32_t> grown(std::max<std::size_t>(64, index_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i) grown[i] = index_[(head_ + i) & (index_.size() - 1)];
        index_ = std::move(grown);
        head_ = 0;
    }
    index_[(head_ + count_) & (index_.size() - 1)] = static_cast<std::uint32_t>(p - blocks_.back().data.get());
    ++count_;
}

const Scrollback::Block& Scrollback::block_of(std::uint64_t seq) const {
    const std::size_t n = blocks_.size();
    if (n == 1) return blocks_.front();
    auto holds = [&](std::size_t k) { return blocks_[k].first <= seq && (k + 1 == n || blocks_[k + 1].first > seq); };
    const std::size_t hint = block_hint_.value.load(std::memory_order_relaxed);
    if (hint < n && holds(hint)) return blocks_[hint];
    std::size_t k;
    if (hint + 1 < n && holds(hint + 1)) {
        k = hint + 1;
    } else if (hint > 0 && hint - 1 < n && holds(hint - 1)) {
        k = hint - 1;
    } else {
        // Blocks hold about as many rows each: start from the proportional guess.
        const std::uint64_t low = blocks_.front().first;
        const double span = static_cast<double>(front_seq_ + count_ - low);
        const auto guess = static_cast<std::size_t>(static_cast<double>(seq - low) * static_cast<double>(n) / span);
        k = std::min(n - 1, guess);
        while (k > 0 && blocks_[k].first > seq) --k;
        while (k + 1 < n && blocks_[k + 1].first <= seq) ++k;
    }
    block_hint_.value.store(k, std::memory_order_relaxed);
    return blocks_[k];
}

void Scrollback::pop_front() {
    if (count_ == 0) return;
    head_ = (head_ + 1) & (index_.size() - 1);
    --count_;
    ++front_seq_;
    Block& front = blocks_.front();
    if (--front.live == 0) {
        if (blocks_.size() > 1) {
            if (front.capacity == kBlockSize && spare_.capacity == 0) spare_ = std::move(front);
            blocks_.erase(blocks_.begin());
        } else {
            front.used = 0;
            front.first = front_seq_;  // the next row written starts it again
        }
    }
}

void Scrollback::clear() {
    blocks_.clear();
    spare_ = Block{};
    index_.clear();
    index_.shrink_to_fit();
    head_ = 0;
    count_ = 0;
    front_seq_ = 0;
    std::vector<CellAttrs>().swap(styles_);
    std::vector<std::uint32_t>().swap(style_slots_);
    has_last_style_ = false;
}

void Scrollback::row_into(std::size_t i, Row& out) const {
    Header h = read_header(record(i));
    out.cells.assign(h.width, Cell{});
    out.wrapped = (h.flags & kFlagWrapped) != 0;
    out.line_size = static_cast<std::uint8_t>((h.flags >> 1) & 3);
    out.image_spans.clear();
    out.marks.clear();
    detail::forget_plain(out);  // storage reused from a screen row claims nothing now
    read_spans(h, out.image_spans);
    const std::uint8_t* p = h.text;
    Cell* cells = out.cells.data();
    if (h.flags & kFlagAscii) {
        for (std::size_t col = 0; col < h.used; ++col) {
            cells[col].ch = p[col];
            cells[col].len = 1;
        }
        if (h.run_count != 0) {
            RunCursor runs(h, styles_);
            for (std::size_t col = 0; col < h.used; ++col) cells[col].attrs = runs.at(col);
        }
        return;
    }
    if (h.flags & kFlagWords) {
        RunCursor runs(h, styles_);
        bool after_wide = false;
        for (std::size_t col = 0; col < h.used; ++col) {
            Cell& c = cells[col];
            std::uint32_t word;
            std::memcpy(&word, p + col * 4, 4);
            c.ch = word & 0xFFFFFF;
            c.len = static_cast<std::uint8_t>(word >> 24);
            if (h.run_count != 0 && !(after_wide && c.len == Cell::kContinuation)) c.attrs = runs.at(col);
            after_wide = c.is_wide();
        }
        if (h.marks != nullptr) {
            const std::uint8_t* m = h.marks;
            for (std::size_t k = get_varint(m); k > 0; --k) {
                CellMarks& marks = out.marks.emplace_back();
                marks.col = static_cast<std::uint16_t>(get_varint(m));
                const std::uint8_t n = *m++;
                for (std::uint8_t j = 0; j < n && j < Cell::kMaxChars - 1; ++j) marks.codes[j] = get_code(m);
            }
        }
        return;
    }
    if (h.run_count == 0) {
        for (std::size_t col = 0; col < h.used;) col += decode_token(p, cells + col, h.used - col, &out, col);
        return;
    }
    RunCursor runs(h, styles_);
    for (std::size_t col = 0; col < h.used;) {
        std::size_t n = decode_token(p, cells + col, h.used - col, &out, col);
        cells[col].attrs = runs.at(col);
        col += n;
    }
}

Row Scrollback::row(std::size_t i) const {
    Row out;
    row_into(i, out);
    return out;
}

std::optional<Cell> Scrollback::cell(std::size_t i, std::size_t col) const {
    Header h = read_header(record(i));
    if (col >= h.width) return std::nullopt;
    if (col >= h.used) return Cell{};
    const std::uint8_t* p = h.text;
    if (h.flags & kFlagWords) {
        auto word_at = [&](std::size_t at) {
            std::uint32_t word;
            std::memcpy(&word, p + at * 4, 4);
            return word;
        };
        Cell c;
        const std::uint32_t word = word_at(col);
        c.ch = word & 0xFFFFFF;
        c.len = static_cast<std::uint8_t>(word >> 24);
        const bool half = col > 0 && c.len == Cell::kContinuation && ((word_at(col - 1) >> 24) & Cell::kWide) != 0;
        if (!half) {
            RunCursor runs(h, styles_);
            c.attrs = runs.at(col);
        }
        return c;
    }
    Cell pair[2];
    std::size_t at = 0;
    while (true) {
        pair[0] = Cell{};
        pair[1] = Cell{};
        std::size_t n = decode_token(p, pair, h.used - at);
        if (col < at + n) {
            if (col == at) {
                RunCursor runs(h, styles_);
                pair[0].attrs = runs.at(at);
            }
            return pair[col - at];
        }
        at += n;
    }
}

std::uint16_t Scrollback::width(std::size_t i) const { return read_header(record(i)).width; }

bool Scrollback::wrapped(std::size_t i) const { return (record(i)[0] & kFlagWrapped) != 0; }

std::uint8_t Scrollback::line_size(std::size_t i) const { return static_cast<std::uint8_t>((record(i)[0] >> 1) & 3); }

std::vector<ImageSpan> Scrollback::image_spans(std::size_t i) const {
    std::vector<ImageSpan> spans;
    read_spans(read_header(record(i)), spans);
    return spans;
}

std::optional<std::string_view> Scrollback::ascii_text(std::size_t i) const {
    const std::uint8_t* p = record(i);
    if (!(*p++ & kFlagAscii)) return std::nullopt;
    get_varint(p);  // width
    std::size_t size = get_varint(p);  // encoded columns, one byte each
    return std::string_view(reinterpret_cast<const char*>(p), size);
}

void Scrollback::append_text(std::size_t i, std::uint16_t start, std::uint16_t width, std::string& text) const {
    if (std::optional<std::string_view> ascii = ascii_text(i)) {
        // One character a column, none of them blank.
        if (start < ascii->size()) text.append(ascii->substr(start, width));
        return;
    }
    thread_local Row row;
    row_into(i, row);
    kv::row_text(row, start, width, text);
}

std::size_t Scrollback::memory_bytes() const {
    std::size_t total = spare_.capacity + index_.capacity() * sizeof(std::uint32_t) +
                        styles_.capacity() * sizeof(CellAttrs) + style_slots_.capacity() * sizeof(std::uint32_t);
    for (const Block& b : blocks_) total += b.capacity;
    return total;
}

}  // namespace kv
