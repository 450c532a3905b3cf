#include "emulator/parser.hpp"

#include <algorithm>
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

// A CSI sequence of parameters and a final byte (with at most a private
// marker in front) that lies whole in the buffer, parsed and dispatched in one
// go: its length, or 0 to leave it to the state machine.
std::size_t whole_csi(EmulatorScreen& s, const std::uint8_t* p, std::size_t avail) {
    Parser& ps = s.parser;
    std::size_t i = 2;
    clear_sequence(ps);
    if (i < avail && p[i] >= 0x3C && p[i] <= 0x3F) collect(ps, p[i++]);
    // The value being read stays in a local: stores to the parser's field
    // would have to be redone before every read of a byte that may alias it.
    std::uint32_t current = 0;
    bool is_sub = false;
    for (; i < avail; ++i) {
        std::uint8_t b = p[i];
        unsigned digit = static_cast<unsigned>(b) - '0';
        if (digit <= 9) {
            current = std::min<std::uint32_t>(current * 10 + digit, 0xFFFF);
        } else if (b == ';' || b == ':') {
            bool ok = is_sub ? ps.params.add_sub(static_cast<std::uint16_t>(current))
                             : ps.params.add_group(static_cast<std::uint16_t>(current));
            if (!ok) ps.ignore = true;
            current = 0;
            is_sub = b == ':';
        } else if (b >= 0x40 && b <= 0x7E) {
            ps.current = current;
            ps.current_is_sub = is_sub;
            csi_end(s, b);
            return i + 1;
        } else {
            // Left to the state machine from the start: the parser state is
            // set up anew when it reads the ESC again.
            return 0;
        }
    }
    return 0;
}

}  // namespace

void feed_bytes(EmulatorScreen& s, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t n = bytes.size();
    std::size_t i = 0;
    Parser& p = s.parser;
    while (i < n) {
        if (p.state == State::Ground && p.utf8_need == 0 && s.options.quick_paths) {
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
            } else if (b == 0x1B && i + 1 < n && data[i + 1] == '[') {
                if (std::size_t len = whole_csi(s, data + i, n - i)) {
                    i += len;
                    continue;
                }
            }
        }
        step(s, data[i++]);
    }
}

void feed_bytes(EmulatorScreen& s, std::string_view bytes) {
    feed_bytes(s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kv
