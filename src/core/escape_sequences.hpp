// Removing a terminal's escape sequences from received text, so that what is
// left is the text the host wrote: the sequences of ECMA-48 and ECMA-35 in
// their 7-bit form, each taken whole.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The text without its escape sequences: CSI (ESC [ parameters,
// intermediates, a final byte), OSC (ESC ] up to BEL or ESC \), the other
// control strings DCS, SOS, PM and APC (ESC P, X, ^ or _ up to ESC \), the
// character-set and other ESC-intermediate sequences (ESC ( B), and the
// two-byte ones (ESC 7, ESC =, ESC M, ESC \). A sequence that is not finished
// by the end of the text stays as it is, and so does an ESC followed by a
// control character. Every other byte is kept.
std::string without_escape_sequences(std::string_view text);

}  // namespace kv
