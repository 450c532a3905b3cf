// The handlers the parser calls for each piece of the byte stream. They change
// only the screen; what they do not know they ignore (and report to the debug
// log when one is installed).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "emulator/parser.hpp"

namespace kv {

struct EmulatorScreen;

// One printable character after UTF-8 decoding (malformed input arrives as U+FFFD).
void print_char(EmulatorScreen& screen, char32_t c);
// One C0 control byte, or a single C1 byte the parser executes.
void execute_control(EmulatorScreen& screen, std::uint8_t byte);
void esc_dispatch(EmulatorScreen& screen, std::span<const std::uint8_t> intermediates, bool ignore,
                  std::uint8_t final_byte);
// A private marker ("<", "=", ">", "?") counts as the first intermediate.
void csi_dispatch(EmulatorScreen& screen, const Params& params, std::span<const std::uint8_t> intermediates,
                  bool ignore, std::uint8_t final_byte);
// The CSI sequences without intermediates that change no mode and not the
// active screen (cursor moves, erases, the scroll region, inserted and
// deleted lines and characters, tab stops, repeat), from the first values of
// their first two groups (0 when missing): true when final_byte is one of
// them, handled as csi_dispatch handles it. The parser's quick reader calls
// it without building Params.
bool csi_neutral(EmulatorScreen& screen, std::uint16_t first, std::uint16_t second, std::uint8_t final_byte);
// Graphic rendition (SGR) from a sequence's values in order; bit k of
// `sub_mask` is set when value k follows a ":" (belongs to the group of the
// value before it). The parser's quick reader calls it without building Params.
void apply_sgr(EmulatorScreen& screen, std::span<const std::uint16_t> values, std::uint32_t sub_mask);
// An OSC string split at ";" (at most 16 parameters).
void osc_dispatch(EmulatorScreen& screen, std::span<const std::string_view> params, bool bell_terminated);
// A DCS string starts; sixel strings go to the sixel code, others are ignored.
void dcs_hook(EmulatorScreen& screen, const Params& params, std::span<const std::uint8_t> intermediates,
              bool ignore, std::uint8_t final_byte);
void dcs_put(EmulatorScreen& screen, std::uint8_t byte);
void dcs_unhook(EmulatorScreen& screen, bool cancelled);

// Full reset (RIS): a new screen of the same size and scrollback limit that
// keeps only the titles, the counters and the parser state.
void full_reset(EmulatorScreen& screen);
// Soft reset (DECSTR).
void soft_reset(EmulatorScreen& screen);

}  // namespace kv
