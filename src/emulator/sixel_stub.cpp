// Placeholder sixel hooks: the image data is received and discarded.
#include "emulator/screen.hpp"
#include "emulator/sixel_hook.hpp"

namespace kv {

struct SixelState {};

void destroy_sixel_state(SixelState* state) { delete state; }

void sixel_start(EmulatorScreen& screen, const Params&) { screen.sixel_decoder.reset(); }

void sixel_byte(EmulatorScreen&, std::uint8_t) {}

void sixel_end(EmulatorScreen& screen, bool) { screen.sixel_decoder.reset(); }

}  // namespace kv
