#include "emulator/parser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <emmintrin.h>
#include <string_view>

#include "core/unicode.hpp"
#include "emulator/handlers.hpp"
#include "emulator/screen.hpp"
#include "emulator/screen_internal.hpp"

namespace kv {

std::string param_text(const Params& params) {
    std::string text;
    for (std::size_t g = 0; g < params.size(); ++g) {
        if (g > 0) text += " ; ";
        auto group = params.group(g);
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (i > 0) text += " : ";
            text += std::to_string(group[i]);
        }
    }
    return text;
}

namespace {

using State = Parser::State;

void clear_sequence(Parser& p) {
    p.params.clear();
    p.current = 0;
    p.current_is_sub = false;
    p.intermediate_count = 0;
    p.ignore = false;
}

void collect(Parser& p, std::uint8_t b) {
    if (p.intermediate_count < Parser::kMaxIntermediates) {
        p.intermediates[p.intermediate_count++] = b;
    } else {
        p.ignore = true;
    }
}

void finish_value(Parser& p) {
    auto v = static_cast<std::uint16_t>(p.current);
    bool ok = p.current_is_sub ? p.params.add_sub(v) : p.params.add_group(v);
    if (!ok) p.ignore = true;
    p.current = 0;
}

// A parameter byte: a digit, ";" (next group) or ":" (next value of the group).
void param(Parser& p, std::uint8_t b) {
    if (b == ';' || b == ':') {
        finish_value(p);
        p.current_is_sub = b == ':';
    } else {
        p.current = std::min<std::uint32_t>(p.current * 10 + (b - '0'), 0xFFFF);
    }
}

std::span<const std::uint8_t> intermediates(const Parser& p) { return {p.intermediates.data(), p.intermediate_count}; }

void dispatch_osc(EmulatorScreen& s, bool bell) {
    Parser& p = s.parser;
    std::string_view data(reinterpret_cast<const char*>(p.osc.data()), p.osc_length);
    std::string_view parts[Parser::kMaxOscParams];
    std::size_t count = 0;
    std::size_t start = 0;
    while (count < Parser::kMaxOscParams) {
        std::size_t semi = data.find(';', start);
        if (semi == std::string_view::npos) {
            parts[count++] = data.substr(start);
            break;
        }
        parts[count++] = data.substr(start, semi - start);
        start = semi + 1;
    }
    osc_dispatch(s, std::span<const std::string_view>(parts, count), bell);
}

// Leaving a string state ends the string: an OSC string is dispatched, a DCS
// string unhooked.
void leave_state(EmulatorScreen& s, bool cancelled) {
    Parser& p = s.parser;
    State old = p.state;
    p.state = State::Ground;
    if (old == State::OscString) {
        dispatch_osc(s, false);
    } else if (old == State::DcsPassthrough) {
        dcs_unhook(s, cancelled);
    }
}

void enter(Parser& p, State state) {
    p.state = state;
    switch (state) {
        case State::Escape:
        case State::CsiEntry:
        case State::DcsEntry: clear_sequence(p); break;
        case State::OscString: p.osc_length = 0; break;
        default: break;
    }
}

void csi_end(EmulatorScreen& s, std::uint8_t b) {
    Parser& p = s.parser;
    finish_value(p);
    p.state = State::Ground;
    csi_dispatch(s, p.params, intermediates(p), p.ignore, b);
}

void dcs_start(EmulatorScreen& s, std::uint8_t b) {
    Parser& p = s.parser;
    finish_value(p);
    p.state = State::DcsPassthrough;
    dcs_hook(s, p.params, intermediates(p), p.ignore, b);
}

// The states that read the parameters and intermediates of a CSI or DCS
// sequence, and what its final byte does.
struct HeaderStates {
    State entry;
    State param;
    State intermediate;
    State ignore;
    void (*finish)(EmulatorScreen&, std::uint8_t);
};
constexpr HeaderStates kCsiStates{State::CsiEntry, State::CsiParam, State::CsiIntermediate, State::CsiIgnore, csi_end};
constexpr HeaderStates kDcsStates{State::DcsEntry, State::DcsParam, State::DcsIntermediate, State::DcsIgnore, dcs_start};

// One byte from 0x20 up of a sequence header.
void header_byte(EmulatorScreen& s, std::uint8_t b, const HeaderStates& h) {
    Parser& p = s.parser;
    if (b >= 0x40) {
        if (b < 0x7F) h.finish(s, b);
        return;
    }
    if (b < 0x30) {  // intermediate
        collect(p, b);
        p.state = h.intermediate;
    } else if (p.state == h.intermediate) {
        p.state = h.ignore;
    } else if (b < 0x3C) {  // digit, ":" or ";"
        param(p, b);
        p.state = h.param;
    } else if (p.state == h.entry) {  // private marker
        collect(p, b);
        p.state = h.param;
    } else {
        p.state = h.ignore;
    }
}

void open_utf8(Parser& p, std::uint8_t b) {
    p.utf8_low = 0x80;
    p.utf8_high = 0xBF;
    if (b <= 0xDF) {
        p.utf8_need = 1;
        p.utf8_code = b & 0x1Fu;
    } else if (b <= 0xEF) {
        p.utf8_need = 2;
        p.utf8_code = b & 0x0Fu;
        if (b == 0xE0) p.utf8_low = 0xA0;
        if (b == 0xED) p.utf8_high = 0x9F;
    } else {
        p.utf8_need = 3;
        p.utf8_code = b & 0x07u;
        if (b == 0xF0) p.utf8_low = 0x90;
        if (b == 0xF4) p.utf8_high = 0x8F;
    }
}

void step(EmulatorScreen& s, std::uint8_t b) {
    Parser& p = s.parser;
    if (p.utf8_need != 0) {
        if (b >= p.utf8_low && b <= p.utf8_high) {
            p.utf8_code = (p.utf8_code << 6) | (b & 0x3Fu);
            p.utf8_low = 0x80;
            p.utf8_high = 0xBF;
            if (--p.utf8_need == 0) print_char(s, p.utf8_code);
            return;
        }
        // A broken character prints U+FFFD; the byte that broke it is taken anew.
        p.utf8_need = 0;
        print_char(s, kReplacementChar);
    }
    if (b == 0x18 || b == 0x1A) {
        leave_state(s, true);
        execute_control(s, b);
        return;
    }
    if (b == 0x1B) {
        leave_state(s, false);
        enter(p, State::Escape);
        return;
    }
    switch (p.state) {
        case State::Ground:
            if (b < 0x20) {
                execute_control(s, b);
            } else if (b < 0x7F) {
                print_char(s, b);
            } else if (b == 0x7F) {
                // DEL prints nothing
            } else if (b <= 0x8F || (b >= 0x91 && b <= 0x9A) || b == 0x9C) {
                execute_control(s, b);
            } else if (b >= 0xC2 && b <= 0xF4) {
                open_utf8(p, b);
            }
            return;
        case State::Escape:
            if (b < 0x20) {
                execute_control(s, b);
            } else if (b < 0x30) {
                collect(p, b);
                p.state = State::EscapeIntermediate;
            } else if (b == 'P') {
                enter(p, State::DcsEntry);
            } else if (b == '[') {
                enter(p, State::CsiEntry);
            } else if (b == ']') {
                enter(p, State::OscString);
            } else if (b == 'X' || b == '^' || b == '_') {
                enter(p, State::SosPmApcString);
            } else if (b < 0x7F) {
                p.state = State::Ground;
                esc_dispatch(s, intermediates(p), p.ignore, b);
            }
            return;
        case State::EscapeIntermediate:
            if (b < 0x20) {
                execute_control(s, b);
            } else if (b < 0x30) {
                collect(p, b);
            } else if (b < 0x7F) {
                p.state = State::Ground;
                esc_dispatch(s, intermediates(p), p.ignore, b);
            }
            return;
        case State::CsiEntry:
        case State::CsiParam:
        case State::CsiIntermediate:
            if (b < 0x20) {
                execute_control(s, b);
            } else {
                header_byte(s, b, kCsiStates);
            }
            return;
        case State::CsiIgnore:
            if (b < 0x20) {
                execute_control(s, b);
            } else if (b >= 0x40 && b < 0x7F) {
                p.state = State::Ground;
            }
            return;
        case State::DcsEntry:
        case State::DcsParam:
        case State::DcsIntermediate:
            if (b >= 0x20) header_byte(s, b, kDcsStates);  // controls are ignored
            return;
        case State::DcsPassthrough:
            if (b != 0x7F) dcs_put(s, b);
            return;
        case State::DcsIgnore:
        case State::SosPmApcString:
            return;
        case State::OscString:
            if (b == 0x07) {
                p.state = State::Ground;
                dispatch_osc(s, true);
            } else if (b >= 0x20 && p.osc_length < Parser::kMaxOscBytes) {
                p.osc[p.osc_length++] = b;
            }
            return;
    }
}

bool printable(std::uint8_t b) { return b >= 0x20 && b < 0x7F; }

// The parameters of a CSI sequence: every value in order and which follow a
// ":" (as Params::sub_mask), with `overflow` set when more arrived than fit.
struct QuickParams {
    std::uint16_t values[Params::kMaxValues];
    std::uint32_t sub_mask = 0;
    std::size_t count = 0;
    bool overflow = false;
};

// The value of a number of `len` (at most 4) digits ending just before `end`
// (with at least 4 readable bytes in front of it).
inline std::uint16_t short_number(const std::uint8_t* end, std::size_t len) {
    std::uint32_t w;
    std::memcpy(&w, end - 4, 4);
    // The bytes in front of the number dropped, the digits with zeros in
    // front of them, the first the most significant.
    static constexpr std::uint32_t kKeep[5] = {0, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u, 0xFFFFFFFFu};
    const std::uint32_t keep = kKeep[len];
    std::uint64_t d = (w & keep) - (0x30303030u & keep);
    d = (d * 10 + (d >> 8)) & 0x00FF00FFu;  // two 2-digit numbers
    return static_cast<std::uint16_t>((d * (1 + (100ull << 16))) >> 16);
}

// Where a block of 16 parameter bytes has digits or separators (`taken`),
// separators (";" or ":") and colons, a bit a byte.
struct BlockMarks {
    unsigned taken;
    unsigned separators;
    unsigned colons;
};

inline BlockMarks block_marks(const std::uint8_t* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    const __m128i col = _mm_cmpeq_epi8(v, _mm_set1_epi8(':'));
    const __m128i sep = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(';')), col);
    return {static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, sep))),
            static_cast<unsigned>(_mm_movemask_epi8(sep)), static_cast<unsigned>(_mm_movemask_epi8(col))};
}

// Reads the values of parameter bytes text[0, end) from where their
// separators and colons are (bits below `end`, at most 32 values): each
// number of up to 4 digits is read as the 4 bytes that end where it does, so
// 4 bytes in front of text must be readable. Returns end + 1, the length with
// the byte that ended the parameters.
[[gnu::always_inline]] inline std::size_t read_values(const std::uint8_t* text, std::uint64_t separators,
                                                     std::uint64_t colons, std::size_t end, QuickParams& out) {
    std::uint64_t stops = separators | (std::uint64_t{1} << end);
    std::size_t begin = 0;
    std::size_t k = 0;
    do {
        const auto stop = static_cast<std::size_t>(std::countr_zero(stops));
        stops &= stops - 1;
        const std::size_t len = stop - begin;
        if (len <= 4) [[likely]] {
            out.values[k] = short_number(text + stop, len);
        } else {
            std::uint32_t big = 0;  // saturates at 65535
            for (std::size_t j = begin; j < stop; ++j) big = std::min<std::uint32_t>(big * 10 + (text[j] - '0'), 0xFFFF);
            out.values[k] = static_cast<std::uint16_t>(big);
        }
        ++k;
        begin = stop + 1;
    } while (stops != 0);
    out.count = k;
    out.overflow = false;
    // Value k follows a ":" when the separator in front of it is one.
    std::uint32_t sub = 0;
    for (std::size_t value = 1; colons != 0; ++value) {
        const std::uint64_t first = separators & (0 - separators);
        if (colons & first) sub |= std::uint32_t{1} << value;
        colons &= ~first;
        separators &= separators - 1;
    }
    out.sub_mask = sub;
    return end + 1;
}

// Reads the parameter bytes at q a block of 16 at a time, copied behind 16
// bytes of zeros so the numbers can be read wherever q lies: the separators
// are found for the whole sequence at once and each number is read on its
// own, without a branch per byte. Returns the length up to and with the first
// byte that is not a digit, ";" or ":", or 0 when the quick reader does not
// take the sequence (fewer than 16 bytes left in a block, more than 48
// parameter bytes, more values than fit).
std::size_t read_params_by_block(const std::uint8_t* q, std::size_t avail, QuickParams& out) {
    constexpr std::size_t kBlocks = 3;
    alignas(16) std::uint8_t buf[16 * (kBlocks + 1)];
    _mm_store_si128(reinterpret_cast<__m128i*>(buf), _mm_setzero_si128());
    std::uint64_t separators = 0;
    std::uint64_t colons = 0;
    std::size_t end = 0;
    for (std::size_t blk = 0;; ++blk) {
        if (blk == kBlocks || avail < 16 * (blk + 1)) return 0;
        _mm_store_si128(reinterpret_cast<__m128i*>(buf + 16 * (blk + 1)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * blk)));
        const BlockMarks m = block_marks(q + 16 * blk);
        separators |= std::uint64_t{m.separators} << (16 * blk);
        colons |= std::uint64_t{m.colons} << (16 * blk);
        if (m.taken != 0xFFFF) {
            end = 16 * blk + static_cast<std::size_t>(std::countr_one(m.taken));
            break;
        }
    }
    const std::uint64_t before_end = (std::uint64_t{1} << end) - 1;
    separators &= before_end;
    colons &= before_end;
    // 32 bytes hold at most 32 values.
    if (end >= 32 && static_cast<std::size_t>(std::popcount(separators)) >= Params::kMaxValues) return 0;
    return read_values(buf + 16, separators, colons, end, out);
}

// The parameters at q when they end within 32 bytes, read straight from the
// input, which must have at least 4 readable bytes in front of q. Returns
// the length as read_params_by_block does, or 0 when the sequence is longer
// or fewer than 32 bytes are left.
std::size_t read_params_short(const std::uint8_t* q, std::size_t avail, QuickParams& out) {
    if (avail < 32) return 0;
    BlockMarks m = block_marks(q);
    if (m.taken == 0xFFFF) {
        const BlockMarks next = block_marks(q + 16);
        m = {m.taken | next.taken << 16, m.separators | next.separators << 16, m.colons | next.colons << 16};
        if (m.taken == 0xFFFFFFFFu) return 0;
    }
    const auto end = static_cast<std::size_t>(std::countr_one(m.taken));
    // Up to 31 bytes hold up to 32 values: they all fit.
    const std::uint32_t before_end = (std::uint32_t{1} << end) - 1;
    return read_values(q, m.separators & before_end, m.colons & before_end, end, out);
}

// The parameters at q read a byte at a time: the length up to and with the
// first byte that is not a digit, ";" or ":", or 0 when the buffer ends first.
std::size_t read_params_by_byte(const std::uint8_t* q, std::size_t avail, QuickParams& out) {
    out.sub_mask = 0;
    out.count = 0;
    out.overflow = false;
    std::uint32_t value = 0;
    bool is_sub = false;
    for (std::size_t i = 0; i < avail; ++i) {
        std::uint8_t b = q[i];
        unsigned digit = static_cast<unsigned>(b) - '0';
        if (digit <= 9) {
            value = std::min<std::uint32_t>(value * 10 + digit, 0xFFFF);
            continue;
        }
        if (out.count < Params::kMaxValues) {
            out.sub_mask |= std::uint32_t{is_sub} << out.count;
            out.values[out.count++] = static_cast<std::uint16_t>(value);
        } else {
            out.overflow = true;
        }
        if (b != ';' && b != ':') return i + 1;
        value = 0;
        is_sub = b == ':';
    }
    return 0;
}

// "ESC [ 38 ; 5 ; N m" or "ESC [ 48 ; 5 ; N m" with N of one to three digits
// up to 255: one palette colour for the pen, what 256-colour programs send
// most, set without reading the parameters one by one. Returns the
// sequence's length, or 0 when it is not one of these (or fewer than 16
// bytes are left).
inline std::size_t palette_colour(EmulatorScreen& s, const std::uint8_t* p, std::size_t avail) {
    if (avail < 16) return 0;
    std::uint64_t head;
    std::memcpy(&head, p, 8);
    // ESC [ 3 8 ; 5 ; and ESC [ 4 8 ; 5 ; as little-endian words.
    constexpr std::uint64_t kForeground = 0x3B353B38335B1Bull;
    constexpr std::uint64_t kBackground = 0x3B353B38345B1Bull;
    head &= 0x00FFFFFFFFFFFFFFull;
    const bool fg = head == kForeground;
    if (!fg && head != kBackground) return 0;
    std::uint32_t w;
    std::memcpy(&w, p + 7, 4);
    // A byte that is no digit: a high nibble other than 3, or a low one
    // above 9. The first such byte ends the number.
    const std::uint32_t other = ((w & 0xF0F0F0F0u) ^ 0x30303030u) | (((w & 0x0F0F0F0Fu) + 0x06060606u) & 0x10101010u);
    const std::uint32_t marked = (((other & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | other) & 0x80808080u;
    if (marked == 0) return 0;
    const auto digits = static_cast<std::size_t>(std::countr_zero(marked)) >> 3;
    if (digits == 0 || p[7 + digits] != 'm') return 0;
    const std::uint16_t value = short_number(p + 7 + digits, digits);
    if (value > 255) return 0;
    // Both colours go back as the word the text path reads them as.
    const std::uint64_t colours = detail::colour_word(s.attrs);
    const std::uint64_t colour = CellColour::kPalette | std::uint64_t{value} << 8;
    detail::set_colour_word(s.attrs, fg ? (colours & 0xFFFFFFFF00000000ull) | colour
                                        : (colours & 0xFFFFFFFFull) | colour << 32);
    return 8 + digits;
}

// The short CSI sequences full-screen programs send in front of nearly
// everything they draw: no parameter, or one to three numbers of up to two
// digits each ("ESC [ K", "ESC [ 2 J", "ESC [ 12 ; 40 H", "ESC [ 31 m",
// "ESC [ 0 ; 30 ; 47 m"), then a final byte. Read from one block, without
// the general reader.
struct ShortCsi {
    std::size_t length = 0;  // with the final byte; 0 when the sequence is not of this form
    std::uint16_t values[3] = {0, 0, 0};
    std::size_t count = 1;  // a missing parameter counts as one that is 0
    std::uint8_t final_byte = 0;
};

inline ShortCsi short_csi(const std::uint8_t* p, std::size_t avail) {
    ShortCsi out;
    if (avail < 16) return out;
    // A bit for each byte from p + 2 on that is no digit, from one compare
    // of the 16 bytes at p.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    const auto digit_bits = static_cast<unsigned>(_mm_movemask_epi8(is_digit));
    const unsigned marked = ~digit_bits >> 2;
    // The number of `digits` (0 to 2) digits at p + at, without a branch on
    // how many there are (that mixes in cursor moves): the two bytes' low
    // nibbles, first digit lowest, times 2561 hold ten times the first plus
    // the second in their second byte, times 256 the first alone there, and
    // times 0 nothing.
    auto number = [&](std::size_t at, std::size_t digits) -> std::uint16_t {
        static constexpr std::uint32_t kScale[3] = {0, 256, 2561};
        std::uint16_t pair;
        std::memcpy(&pair, p + at, 2);
        return static_cast<std::uint16_t>(((pair & 0x0F0Fu) * kScale[digits] >> 8) & 0xFFu);
    };
    const auto first_digits = static_cast<std::size_t>(std::countr_zero(marked));
    if (first_digits > 2) return out;
    std::size_t end = 2 + first_digits;
    out.values[0] = number(2, first_digits);
    // The second and third values, each after a ";".
    for (std::size_t k = 1; k < 3 && p[end] == ';'; ++k) {
        const std::size_t at = end + 1;
        const auto digits = static_cast<std::size_t>(std::countr_zero(marked >> (at - 2)));
        if (digits > 2) return out;
        out.values[k] = number(at, digits);
        out.count = k + 1;
        end = at + digits;
    }
    const std::uint8_t b = p[end];
    if (b < 0x40 || b > 0x7E) return out;
    out.final_byte = b;
    out.length = end + 1;
    return out;
}

// A cursor position outside origin mode, where it is a clamp to the screen:
// the same as set_cursor_position, without the call.
inline void place_cursor(Grid& g, std::uint16_t row, std::uint16_t col) {
    if (g.origin_mode || g.row_count == 0 || g.col_count == 0) {
        set_cursor_position(g, row, col);
        return;
    }
    g.cursor.row = std::min<std::uint16_t>(row, static_cast<std::uint16_t>(g.row_count - 1));
    g.cursor.col = std::min<std::uint16_t>(col, static_cast<std::uint16_t>(g.col_count - 1));
    g.wrap_waits_at_margin = false;
    if (g.cursor.row < g.rows.size() && g.rows[g.cursor.row].line_size != kLineSingle) halved_row_clamp(g);
}

// The SGR values sent alone most often (a reset, a palette colour of eight
// or the default colour) set on the pen as apply_sgr sets them: false for
// any other value, which is left to it.
inline bool single_sgr(EmulatorScreen& s, unsigned x) {
    const std::uint64_t colours = detail::colour_word(s.attrs);
    constexpr std::uint64_t kPalette = CellColour::kPalette;
    std::uint64_t next;
    if (x == 0) {
        detail::set_colour_word(s.attrs, 0);
        // The protected flag stays; the underline's colour goes with the rest.
        detail::set_style_word(s.attrs, static_cast<std::uint16_t>(detail::style_word(s.attrs) &
                                                                   (std::uint16_t{CellAttrs::kProtected} << 8)));
        return true;
    }
    if (x - 30u < 8u) {
        next = (colours & 0xFFFFFFFF00000000ull) | kPalette | std::uint64_t{x - 30u} << 8;
    } else if (x == 39) {
        next = colours & 0xFFFFFFFF00000000ull;
    } else if (x - 40u < 8u) {
        next = (colours & 0xFFFFFFFFull) | (kPalette | std::uint64_t{x - 40u} << 8) << 32;
    } else if (x == 49) {
        next = colours & 0xFFFFFFFFull;
    } else {
        return false;
    }
    detail::set_colour_word(s.attrs, next);
    return true;
}

// A CSI sequence of parameters and a final byte (with at most a private
// marker in front) that lies whole in the buffer, parsed and dispatched in one
// go: its length, or 0 to leave it to the state machine. SGR goes straight to
// the pen, CUP to the cursor, the commonest erases and line changes to their
// grid operations and the other sequences that change no mode to
// csi_neutral, without building Params; `general` is set when the sequence
// went to csi_dispatch instead and may have changed any mode. `before` is how
// many bytes in front of p may be read.
std::size_t whole_csi(EmulatorScreen& s, const std::uint8_t* p, std::size_t avail, std::size_t before,
                      bool& general) {
    if (const std::size_t len = palette_colour(s, p, avail)) return len;
    if (const ShortCsi c = short_csi(p, avail); c.length != 0) {
        const std::uint8_t b = c.final_byte;
        if (b == 'm') {
            if (c.count == 1 && single_sgr(s, c.values[0])) return c.length;
            apply_sgr(s, std::span<const std::uint16_t>(c.values, c.count), 0);
            return c.length;
        }
        if (b == 'H' || b == 'f') {
            // Row and column from 1, 0 or missing is 1.
            auto from_one = [](std::uint16_t v) { return static_cast<std::uint16_t>(v == 0 ? 0 : v - 1); };
            place_cursor(active_grid(s), from_one(c.values[0]), from_one(c.values[1]));
            return c.length;
        }
        // Erasing to the line's end, the scroll region, erasing characters
        // and inserting or deleting lines, which come with nearly every
        // redraw, taken as csi_neutral takes them, without its dispatch.
        if (b == 'K' && c.values[0] == 0) {
            erase_right(active_grid(s), s.attrs);
            return c.length;
        }
        if (b == 'r') {
            Grid& g = active_grid(s);
            const std::uint16_t top = c.values[0] == 0 ? 1 : c.values[0];
            const std::uint16_t bottom = c.values[1] == 0 ? g.row_count : c.values[1];
            set_scroll_region(g, static_cast<std::uint16_t>(top - 1), static_cast<std::uint16_t>(bottom - 1));
            return c.length;
        }
        if (b == 'X' || b == 'L' || b == 'M') {
            Grid& g = active_grid(s);
            const std::uint16_t count = c.values[0] == 0 ? 1 : c.values[0];
            if (b == 'X') {
                erase_chars(g, count, s.attrs);
            } else if (b == 'L') {
                insert_lines(g, count);
            } else {
                delete_lines(g, count);
            }
            return c.length;
        }
        if (csi_neutral(s, c.values[0], c.values[1], b)) return c.length;
    }
    std::size_t i = 2;
    std::uint8_t marker = 0;
    if (i < avail && p[i] >= 0x3C && p[i] <= 0x3F) marker = p[i++];
    // Everything stays in locals until the final byte: stores to the parser's
    // fields would have to be redone before every read of a byte that may
    // alias them.
    QuickParams qp;
    std::size_t len = 0;
    if (marker == 0 && i < avail && p[i] >= 0x40 && p[i] <= 0x7E) {
        // No parameters ("ESC [ m", "ESC [ K"): one that is missing.
        qp.values[0] = 0;
        qp.count = 1;
        len = 1;
    } else {
        len = before >= 2 ? read_params_short(p + i, avail - i, qp) : 0;
        if (len == 0) len = read_params_by_block(p + i, avail - i, qp);
        if (len == 0) {
            len = read_params_by_byte(p + i, avail - i, qp);
            if (len == 0) return 0;
        }
    }
    i += len;
    const std::uint8_t b = p[i - 1];
    if (b < 0x40 || b > 0x7E) {
        // Left to the state machine from the start: the parser state is
        // set up anew when it reads the ESC again.
        return 0;
    }
    if (marker == 0 && !qp.overflow) {
        if (b == 'm') {
            apply_sgr(s, std::span<const std::uint16_t>(qp.values, qp.count), qp.sub_mask);
            return i;
        }
        if ((b == 'H' || b == 'f') && qp.sub_mask == 0) {
            // Cursor position: row and column from 1, 0 or missing is 1.
            auto from_one = [&](std::size_t k) -> std::uint16_t {
                std::uint16_t v = k < qp.count ? qp.values[k] : 0;
                return static_cast<std::uint16_t>((v == 0 ? 1 : v) - 1);
            };
            set_cursor_position(active_grid(s), from_one(0), from_one(1));
            return i;
        }
        // Cursor moves, erases, the scroll region and the like change no
        // mode: nothing the quick loop holds needs reading again.
        if (qp.sub_mask == 0 && csi_neutral(s, qp.values[0], qp.count > 1 ? qp.values[1] : 0, b)) return i;
    }
    Parser& ps = s.parser;
    ps.params.assign(qp.values, qp.count, qp.sub_mask, qp.overflow);
    ps.current = 0;
    ps.current_is_sub = qp.count > 1 && (qp.sub_mask >> (qp.count - 1) & 1u);
    ps.intermediate_count = 0;
    if (marker != 0) ps.intermediates[ps.intermediate_count++] = marker;
    ps.ignore = qp.overflow;
    ps.state = State::Ground;
    csi_dispatch(s, ps.params, intermediates(ps), ps.ignore, b);
    general = true;
    return i;
}

// The wrap print_char makes before it writes a printable ASCII character
// (below the quick limit) with the cursor waiting past the last column of a
// single-width row, under the modes quick_ascii_limit allows (autowrap on,
// no margins): the cursor goes to the start of the next row, scrolling the
// region at its bottom, and the row it leaves is marked wrapped when its last
// cell holds something. False where no wrap waits or the row is halved.
inline bool quick_wrap(Grid& g) {
    if (g.cursor.col < g.col_count) return false;
    const Row& row = g.rows[g.cursor.row];
    if (row.line_size != kLineSingle) return false;
    const std::size_t end = g.col_count;
    const bool mark = end <= row.cells.size() && !row.cells[end - 1].empty();
    wrap_if_needed(g, 1, mark);
    return true;
}

// Text runs, whole CSI sequences, the controls that move the cursor and
// the escapes that index or save it from data[i] on, in the ground state,
// for as long as they come one after the other: the common mix of full-screen programs, taken without going
// back through the state checks of feed_bytes. `limit` and `g` are what
// quick_ascii_limit and active_grid gave; they are read again after a
// sequence that may have changed a mode.
// Returns where the first byte it does not take lies.
std::size_t quick_ground(EmulatorScreen& s, const std::uint8_t* data, std::size_t n, std::size_t i,
                         std::uint8_t& limit, Grid*& g) {
    while (i < n) {
        const std::uint8_t b = data[i];
        if (b == 0x1B) {
            if (i + 1 >= n) return i;
            const std::uint8_t next = data[i + 1];
            if (next != '[') {
                // Index, next line, reverse index and saving or restoring
                // the cursor; restoring it brings back character sets. Index
                // and reverse index go to the grid as esc_dispatch sends them.
                if (next == 'M') {
                    cursor_up_scrolling(*g, 1);
                } else if (next == 'D') {
                    cursor_down_scrolling(*g, 1);
                } else if (next == 'E' || next == '7' || next == '8') {
                    esc_dispatch(s, {}, false, next);
                } else {
                    return i;
                }
                i += 2;
                if (next == '8') limit = detail::quick_ascii_limit(s);
                continue;
            }
            bool general = false;
            const std::size_t len = whole_csi(s, data + i, n - i, i, general);
            if (len == 0) return i;
            i += len;
            if (general) {
                limit = detail::quick_ascii_limit(s);
                g = &active_grid(s);
            }
            continue;
        }
        if (b < 0x20) {
            // Bell, backspace, tab, line feeds and carriage return change no
            // mode and not the active screen.
            if (b < 0x07 || b > 0x0D) return i;
            if (b >= 0x0A && b <= 0x0C && !s.newline_mode) {
                cursor_down_scrolling(*g, 1);  // a line feed as execute_control makes it
            } else {
                execute_control(s, b);
            }
            ++i;
            continue;
        }
        if (limit == 0 || b >= 0x7F) return i;
        const std::size_t len = detail::short_ascii_run(s, *g, limit, data + i, n - i);
        if (len == 0) {
            // Text that reaches the line's end goes on on the next row.
            if (b < limit && quick_wrap(*g)) continue;
            return i;
        }
        i += len;
    }
    return i;
}

}  // namespace

void feed_bytes(EmulatorScreen& s, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    Parser& p = s.parser;
    // What quick_ground needs of the modes, read again only when it is next
    // wanted after the state machine took a byte (not for every byte of a
    // string or an image).
    std::uint8_t limit = 0;
    Grid* g = nullptr;
    bool modes_read = false;
    while (i < n) {
        if (p.state == State::Ground && p.utf8_need == 0 && s.options.quick_paths) {
            if (!modes_read) {
                limit = detail::quick_ascii_limit(s);
                g = &active_grid(s);
                modes_read = true;
            }
            i = quick_ground(s, data, n, i, limit, g);
            if (i == n) break;
            std::uint8_t b = data[i];
            bool lead = b >= 0xC2 && b <= 0xF4;
            if (printable(b) || lead) {
                if (std::size_t len = detail::write_text_run(s, data + i, n - i)) {
                    i += len;
                    continue;
                }
                // One character the general way.
                if (!lead) {
                    print_char(s, b);
                    ++i;
                    continue;
                }
                char32_t cp;
                if (std::size_t len = detail::whole_utf8(data + i, n - i, cp)) {
                    print_char(s, cp);
                    i += len;
                    continue;
                }
            }
        }
        step(s, data[i++]);
        modes_read = false;
    }
}

void feed_bytes(EmulatorScreen& s, std::string_view bytes) {
    feed_bytes(s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kv
