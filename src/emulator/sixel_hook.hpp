// The three calls through which the parser hands a sixel image (a DCS string
// with no intermediate and the final character "q") to the sixel code, which
// keeps its decoder in EmulatorScreen::sixel_decoder.
#pragma once

#include <cstdint>

namespace kv {

class Params;
struct EmulatorScreen;
struct SixelState;

// Frees a decoder (the screen's unique_ptr calls it).
void destroy_sixel_state(SixelState* state);

struct SixelStateDeleter {
    void operator()(SixelState* state) const { destroy_sixel_state(state); }
};

// A sixel string starts; params are the DCS parameters (P1 aspect, P2 background, P3 grid).
void sixel_start(EmulatorScreen& screen, const Params& params);
// One data byte of the string, in order; every byte the string carries, controls included.
void sixel_byte(EmulatorScreen& screen, std::uint8_t byte);
// The string ended: by its terminator or another escape sequence (cancelled false),
// or by CAN or SUB (cancelled true).
void sixel_end(EmulatorScreen& screen, bool cancelled);

}  // namespace kv
