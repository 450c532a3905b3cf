/*
 * Rewrites a received byte stream one byte at a time, with one state machine for WYSE codes and
 * another for SCO codes. emulation_for_terminal_type picks the machine, and translate_wyse_sco
 * feeds it each byte of a chunk and returns the output. Everything that must outlive a chunk
 * (parser state, collected parameters, graphics and font modes) sits in the WyseScoTranslator, so
 * the chunks of one stream must go through the same object in order. An unfinished sequence at the
 * end of a chunk is held there and gives output only once later bytes settle it.
 */
#include "termio/wyse_sco.hpp"

#include <charconv>
#include <vector>

#include "core/unicode.hpp"
#include "termio/charset.hpp"
#include "termio/decimal.hpp"

namespace kv {

namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t DEL = 0x7F;

void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// ---- WYSE -------------------------------------------------------------------

// The DEC special graphics character shown for a byte of a WYSE graphics set
// (the line-drawing characters the wy50 and wy60 terminal descriptions use),
// or 0 for a byte without one.
char wyse_graphic_to_dec(WyseGraphics set, std::uint8_t b) {
    // The set matters because the same byte differs between them: '2' is 'a' here but 'l' in the
    // Wy50 table. No entry maps to 0, so 0 can stand for "no graphic".
    if (set == WyseGraphics::Wy60) {
        switch (b) {
            case '2': return 'a';
            case 'x': return 'f';
            case 'q': return 'g';
            case '1': return 'h';
            case 'h': return 'i';
            case 'Y': return 'j';
            case '?': return 'k';
            case 'Z': return 'l';
            case '@': return 'm';
            case 'E': return 'n';
            case 'D': return 'q';
            case 'C': return 't';
            case '4': return 'u';
            case 'A': return 'v';
            case 'B': return 'w';
            case '3': return 'x';
            case 's': return 'y';
            case 'r': return 'z';
            case 'c': return '{';
            case '~': return '~';
            default: return 0;
        }
    }
    if (set == WyseGraphics::Wy50) {
        switch (b) {
            case ';': return 'a';
            case '5': return 'j';
            case '3': return 'k';
            case '2': return 'l';
            case '1': return 'm';
            case '8': return 'n';
            case ':': return 'q';
            case '4': return 't';
            case '9': return 'u';
            case '=': return 'v';
            case '0': return 'w';
            case '6': return 'x';
            default: return 0;
        }
    }
    return 0;
}

// Parser for the WYSE codes. It holds no state of its own, only references to the translator and
// the output, so a fresh one can be built for each chunk and still resume in the middle of a code.
class WyseMachine {
public:
    WyseMachine(WyseScoTranslator& t, Bytes& out) : t_(t), out_(out) {}

    void byte(std::uint8_t b) {
        WyseState state = t_.wyse_state;
        // Ground is set before the byte is handled, so a code ends by default. A case that needs
        // another byte must set the state again, and a handler that does so must run after this
        // line.
        t_.wyse_state = WyseState::WyseGround;
        switch (state) {
            case WyseState::WyseGround: ground(b); break;
            case WyseState::WyseEscape: escape(b); break;
            case WyseState::AddressRow:
                t_.row_byte = b;
                t_.wyse_state = WyseState::AddressColumn;
                break;
            case WyseState::AddressColumn: {
                // Row and column arrive as one byte each with 31 added to the 1-based position: a
                // space (32) is 1 and '%' (37) is 6. Control bytes count as 1.
                int row = t_.row_byte < 0x20 ? 1 : t_.row_byte - 31;
                int col = b < 0x20 ? 1 : b - 31;
                cursor_to(static_cast<unsigned>(row), static_cast<unsigned>(col));
                break;
            }
            case WyseState::DecimalAddress: decimal_address(b); break;
            case WyseState::Attribute: attribute(b); break;
            case WyseState::CursorVisibility: cursor_feature(b); break;
            case WyseState::GraphicCharacter: graphic_character(b); break;
            case WyseState::SkipBytes:
                // countdown is the number of bytes still to drop, this one included. After skip(2)
                // the first byte lowers it to 1 and stays here; the second finds 1 and leaves the
                // state at ground.
                if (t_.countdown > 1) {
                    --t_.countdown;
                    t_.wyse_state = WyseState::SkipBytes;
                }
                break;
            case WyseState::SkipToCr:
                // The CR that ends the text is swallowed too, so it does not move the cursor.
                if (b != CR) t_.wyse_state = WyseState::SkipToCr;
                break;
            case WyseState::FeatureSelect: feature_select(b); break;
            case WyseState::DisplayControl:
                if (b == '/') put(out_, "\x1b[?7h");
                else if (b == '.') put(out_, "\x1b[?7l");
                break;
            case WyseState::SkipToDel:
                // Here countdown runs upwards from the 0 set in escape(), counting dropped bytes.
                // DEL ends the definition without being counted, and at 1024 the state is left at
                // ground so that output resumes.
                if (b != DEL && ++t_.countdown < kMaxKeyDefinition) t_.wyse_state = WyseState::SkipToDel;
                break;
            case WyseState::SkipToCrOrDel:
                if (b != DEL && b != CR && ++t_.countdown < kMaxKeyDefinition)
                    t_.wyse_state = WyseState::SkipToCrOrDel;
                break;
        }
    }

private:
    // A function-key definition that never ends is given up after this many bytes.
    static constexpr int kMaxKeyDefinition = 1024;

    void ground(std::uint8_t b) {
        switch (b) {
            case 0x00: return;
            // An ANSI terminal takes 0x0B and 0x0C as line feeds, but here they move the cursor up
            // and right, so they have to be replaced by cursor sequences.
            case 0x0B: put(out_, "\x1b[A"); return;
            case 0x0C: put(out_, "\x1b[C"); return;
            case 0x1A: put(out_, "\x1b[H\x1b[2J"); return;
            case ESC: t_.wyse_state = WyseState::WyseEscape; return;
            case 0x1E: put(out_, "\x1b[H"); return;
            // Keyboard unlock and lock: the emulator would take them as
            // character-set shifts.
            case 0x0E:
            case 0x0F: return;
            default: break;
        }
        // Only printable ASCII is looked up in the graphics set. Controls such as CR, and bytes
        // from 0x7F up, pass through below without touching the emulator's character set.
        if (t_.graphics != WyseGraphics::Off && b >= 0x20 && b < 0x7F) {
            show_graphic(wyse_graphic_to_dec(t_.graphics, b), b);
            return;
        }
        out_.push_back(b);
    }

    void escape(std::uint8_t b) {
        switch (b) {
            // A second ESC restarts the code, so ESC ESC = still begins a cursor address.
            case ESC: t_.wyse_state = WyseState::WyseEscape; return;
            // Write protection is shown only as an attribute: dim or reverse, as protect_reverse
            // says when this code arrives. 27 ends reverse and 22 ends dim.
            case '(': put(out_, t_.protect_reverse ? "\x1b[27m" : "\x1b[22m"); return;
            case ')': put(out_, t_.protect_reverse ? "\x1b[7m" : "\x1b[2m"); return;
            case '*':
            case '+':
            case ':':
            case ';': put(out_, "\x1b[H\x1b[2J"); return;
            case '=': t_.wyse_state = WyseState::AddressRow; return;
            case 'A': skip(2); return;
            case 'E': put(out_, "\x1b[L"); return;
            case 'F':
            case 'f': t_.wyse_state = WyseState::SkipToCr; return;
            case 'G': t_.wyse_state = WyseState::Attribute; return;
            case 'H': t_.wyse_state = WyseState::GraphicCharacter; return;
            case 'I': put(out_, "\x1b[Z"); return;
            case 'Q': put(out_, "\x1b[@"); return;
            case 'R': put(out_, "\x1b[M"); return;
            case 'T':
            case 't': put(out_, "\x1b[K"); return;
            case 'W': put(out_, "\x1b[P"); return;
            case 'Y':
            case 'y': put(out_, "\x1b[J"); return;
            case '`': t_.wyse_state = WyseState::CursorVisibility; return;
            case 'a':
                // Text from an earlier address is still stored, so it must be cleared before new
                // digits are collected.
                t_.address.clear();
                t_.wyse_state = WyseState::DecimalAddress;
                return;
            case 'e':
            case 'x':
            case 'w':  // display page
            case '~':  // personality
                skip(1);
                return;
            case 'c': t_.wyse_state = WyseState::FeatureSelect; return;
            case 'd': t_.wyse_state = WyseState::DisplayControl; return;
            case 'j': put(out_, "\x1bM"); return;
            case 'q': put(out_, "\x1b[4h"); return;
            case 'r': put(out_, "\x1b[4l"); return;
            case '{': put(out_, "\x1b[H"); return;
            case '0': put(out_, "\x1b[3g"); return;
            case '1': put(out_, "\x1bH"); return;
            case 'Z':
                // countdown is shared with skip(), so the count has to start from 0 for the limit
                // in byte() to hold.
                t_.countdown = 0;
                t_.wyse_state = WyseState::SkipToDel;
                return;
            case 'z':
                t_.countdown = 0;
                t_.wyse_state = WyseState::SkipToCrOrDel;
                return;
            default: return;  // not a WYSE code: ESC and the byte are dropped
        }
    }

    void skip(int n) {
        t_.countdown = n;
        t_.wyse_state = WyseState::SkipBytes;
    }

    void cursor_to(unsigned row, unsigned col) {
        put(out_, "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H");
    }

    void decimal_address(std::uint8_t b) {
        if ((b >= '0' && b <= '9') || b == 'R') {
            // The buffer takes at most 8 bytes. A ninth digit or R is dropped and, as the state is
            // not set again, the address is abandoned without a cursor move.
            if (t_.address.size() <= 7) {
                t_.address.push_back(static_cast<char>(b));
                t_.wyse_state = WyseState::DecimalAddress;
            }
            return;
        }
        // Only C completes the address; another byte cancels it and is itself dropped.
        if (b != 'C') return;
        std::string_view text = t_.address;
        auto r = text.find('R');
        if (r == std::string_view::npos) return;
        auto number = [](std::string_view s) {
            // A field that does not parse, or is 0, counts as 1. "12R40C" moves to row 12, column
            // 40, and "0R5C" to row 1, column 5.
            auto n = parse_decimal_65535(s);
            return n && *n != 0 ? *n : 1u;
        };
        cursor_to(number(text.substr(0, r)), number(text.substr(r + 1)));
    }

    void attribute(std::uint8_t b) {
        // The leading 0 clears the old attributes, since the WYSE byte replaces the whole set
        // rather than adding to it. '<' (0x3C) has bits 0x04 and 0x08 and gives ESC [0;7;4m; a
        // byte below 0x30 gives the plain reset.
        std::string sgr = "\x1b[0";
        if (b >= 0x30) {
            if (b & 0x01) sgr += ";8";
            if (b & 0x02) sgr += ";5";
            if (b & 0x04) sgr += ";7";
            if (b & 0x08) sgr += ";4";
            if (b & 0x40) sgr += ";2";
        }
        sgr += "m";
        put(out_, sgr);
    }

    void cursor_feature(std::uint8_t b) {
        switch (b) {
            case '0': put(out_, "\x1b[?25l"); break;
            case '1': put(out_, "\x1b[?25h"); break;
            // Nothing is sent now: the choice only affects later ESC ( and ESC ) codes.
            case '6': t_.protect_reverse = true; break;
            case '7': t_.protect_reverse = false; break;
            case '8': put(out_, "\x1b[?5h"); break;  // whole screen reverse
            case '9': put(out_, "\x1b[?5l"); break;
            default: break;
        }
    }

    void graphic_character(std::uint8_t b) {
        if (b == 0x02) {
            t_.graphics = WyseGraphics::Wy50;
        } else if (b == 0x03) {
            graphics_off();
        } else if (b >= 0x20) {
            // ESC H draws a single character from the Wy50 table, whichever set is switched on.
            char dec = wyse_graphic_to_dec(WyseGraphics::Wy50, b);
            if (dec == 0 || t_.dec_graphics) {
                show_graphic(dec, b);
            } else {
                // The emulator is in ASCII here, so the switch is undone right after the character
                // and dec_graphics stays false. ESC H 2 becomes ESC (0, l, ESC (B, the upper left
                // corner.
                put(out_, "\x1b(0");
                out_.push_back(static_cast<std::uint8_t>(dec));
                put(out_, "\x1b(B");
            }
        }
    }

    void feature_select(std::uint8_t b) {
        switch (b) {
            // Only the mode is recorded; the emulator is switched when the first character with a
            // graphic arrives.
            case 'E': t_.graphics = WyseGraphics::Wy60; break;
            case 'D': graphics_off(); break;
            // Selectors that carry one more byte.
            case '0':
            case '2':
            case 'B':
            // The extra byte must be swallowed, or it would be printed as text.
            case 'C': skip(1); break;
            default: break;
        }
    }

    // Shows one byte of a graphics set: its DEC graphics character when it has
    // one, else the byte itself.
    void show_graphic(char dec, std::uint8_t b) {
        if (dec != 0) {
            // The set is switched only when it changes, so a run costs one switch: in Wy60 mode
            // "DD" and a space become ESC (0, qq, ESC (B and the space. dec_graphics must match
            // what was last written, or later text would show in the wrong set.
            if (!t_.dec_graphics) put(out_, "\x1b(0");
            t_.dec_graphics = true;
            out_.push_back(static_cast<std::uint8_t>(dec));
        } else {
            if (t_.dec_graphics) put(out_, "\x1b(B");
            t_.dec_graphics = false;
            out_.push_back(b);
        }
    }

    void graphics_off() {
        // Going back to ASCII here keeps the rule that dec_graphics is true only while a graphics
        // set is on. ground() relies on it, because with graphics off it copies bytes without
        // checking the emulator's set.
        if (t_.dec_graphics) put(out_, "\x1b(B");
        t_.dec_graphics = false;
        t_.graphics = WyseGraphics::Off;
    }

    WyseScoTranslator& t_;
    Bytes& out_;
};

// ---- SCO ----------------------------------------------------------------------

// SCO colour numbers to ANSI colour numbers.
constexpr int kScoToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Splits without dropping empty fields, so the result has at least one part: "" gives one empty
// field and "1;;2" gives three. The parts point into s and are valid only as long as its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto p = s.find(sep);
        parts.push_back(s.substr(0, p));
        if (p == std::string_view::npos) return parts;
        s.remove_prefix(p + 1);
    }
}

void sco_colour(std::string_view params, std::uint8_t final_byte, Bytes& out) {
    // The caller has checked that params starts with '=', which is cut off here. Only the first
    // field is used.
    std::string_view text = params.substr(1);
    text = text.substr(0, text.find(';'));
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole field must be a number from 0 to 15; otherwise the sequence is swallowed without
    // output.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n >= 16) return;
    // The low three bits choose the colour and values from 8 up the bright range: "=12F" has n & 7
    // = 4, mapped to 1, and gives 90 + 1 = 91, bright red text.
    int c = kScoToAnsi[n & 7];
    int code;
    if (final_byte == 'F') code = (n < 8 ? 30 : 90) + c;
    else if (final_byte == 'G') code = (n < 8 ? 40 : 100) + c;
    else return;
    put(out, "\x1b[" + std::to_string(code) + "m");
}

// Takes the font numbers 10, 11 and 12 out of an SGR sequence, turning them into alternate_font,
// and passes the other fields on in their order.
void sco_sgr(WyseScoTranslator& t, std::string_view params, Bytes& out) {
    auto fields = split(params, ';');
    std::string kept;
    // Tells "no field kept" from "an empty field kept", which the text alone cannot. ESC [m keeps
    // one empty field and must be sent as a reset, while ESC [12m keeps none and must send
    // nothing, or it would clear the attributes.
    bool any = false;
    auto keep = [&](std::string_view field) {
        if (any) kept += ';';
        kept += field;
        any = true;
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string_view p = fields[i];
        if (p == "10" || p == "11") {
            t.alternate_font = false;
            continue;
        }
        if (p == "12") {
            t.alternate_font = true;
            continue;
        }
        keep(p);
        // Extended colours carry arguments that must not be read as fonts: in "38;5;12" the 12 is
        // a palette index. Form 5 takes two more fields and form 2 four, counting the form number;
        // the inner loop stops early if fields run out.
        if ((p == "38" || p == "48" || p == "58") && i + 1 < fields.size()) {
            std::size_t extra = fields[i + 1] == "5" ? 2 : fields[i + 1] == "2" ? 4 : 0;
            for (std::size_t k = 0; k < extra && i + 1 < fields.size(); ++k) keep(fields[++i]);
        }
    }
    if (any) put(out, "\x1b[" + kept + "m");
}

void sco_byte(WyseScoTranslator& t, std::uint8_t b, Bytes& out) {
    switch (t.sco_state) {
        case ScoState::ScoGround:
            if (b == ESC) {
                // ESC is held back until the next byte shows whether a sequence needing
                // translation begins.
                t.sco_state = ScoState::ScoEscape;
            } else if (t.alternate_font && b >= 0x20 && b <= 0x7E) {
                // The alternate font shows the upper half of code page 437: 'D' (0x44) becomes
                // 0xC4, a horizontal line. A UTF-8 session needs it as an encoded character, since
                // the bare byte would be invalid there.
                auto high = static_cast<std::uint8_t>(b | 0x80);
                if (t.utf8_session) put(out, to_utf8(cp437_char(high)));
                else out.push_back(high);
            } else {
                out.push_back(b);
            }
            return;
        case ScoState::ScoEscape:
            if (b == ESC) {
                // The first ESC is released and the second is now the one held, so the state stays
                // as it is.
                out.push_back(ESC);
            } else if (b == '[') {
                t.sco_params.clear();
                t.sco_state = ScoState::ScoCollecting;
            } else {
                out.push_back(ESC);
                out.push_back(b);
                t.sco_state = ScoState::ScoGround;
            }
            return;
        case ScoState::ScoCollecting:
            if (b == ESC) {
                // A new ESC breaks off the sequence. What was collected is passed on as received,
                // and the ESC starts a new one.
                put(out, "\x1b[");
                put(out, t.sco_params);
                t.sco_state = ScoState::ScoEscape;
                return;
            }
            // Bytes outside '@' to '~' do not end a sequence, so digits, separators and controls
            // are all collected.
            if (b < 0x40 || b > 0x7E) {
                if (t.sco_params.size() < 128) {
                    t.sco_params.push_back(static_cast<char>(b));
                } else {
                    // With 128 bytes stored, the sequence is given up: all of it, this byte
                    // included, goes out untranslated and the rest is handled as ordinary input.
                    put(out, "\x1b[");
                    put(out, t.sco_params);
                    out.push_back(b);
                    t.sco_state = ScoState::ScoGround;
                }
                return;
            }
            t.sco_state = ScoState::ScoGround;
            // The '=' test comes first, so a private sequence ending in m is not taken for an SGR.
            if (t.sco_params.starts_with('=')) {
                sco_colour(t.sco_params, b, out);
            } else if (b == 'm') {
                sco_sgr(t, t.sco_params, out);
            } else {
                put(out, "\x1b[");
                put(out, t.sco_params);
                out.push_back(b);
            }
            return;
    }
}

}  // namespace

std::optional<WyseScoTranslator> emulation_for_terminal_type(std::string_view terminal_type, bool utf8_session) {
    std::string t = ascii_lower(terminal_type);
    WyseScoTranslator translator;
    translator.utf8_session = utf8_session;
    if (t == "sco" || t == "scoansi" || t == "sco-ansi") {
        translator.is_sco = true;
        return translator;
    }
    // All WYSE names give the same translator. Codes in the stream choose the graphics set, not
    // the name, and utf8_session has no effect on them.
    if (t == "wy50" || t == "wy60" || t == "wyse" || t == "wyse50" || t == "wyse60") return translator;
    return std::nullopt;
}

Bytes translate_wyse_sco(WyseScoTranslator& translator, std::span<const std::uint8_t> bytes) {
    Bytes out;
    out.reserve(bytes.size() + 16);
    if (translator.is_sco) {
        for (std::uint8_t b : bytes) sco_byte(translator, b, out);
    } else {
        WyseMachine machine(translator, out);
        for (std::uint8_t b : bytes) machine.byte(b);
    }
    return out;
}

}  // namespace kv
