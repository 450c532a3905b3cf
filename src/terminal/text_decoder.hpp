// Received bytes to the text kept for scripts, in the session's character
// set. A character split between two reads is carried to the next one, so it
// reaches the text once and whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/text.hpp"
#include "termio/charset.hpp"

namespace kv {

struct TextDecoder {
    SessionCharset charset;
    Bytes carry;         // UTF-8: the start of a character cut off by the end of the last read
    NamedDecoder named;  // a named encoding's streaming decoder
};

TextDecoder make_text_decoder(const SessionCharset& charset);

// Appends the text of the bytes to out (malformed input as U+FFFD) and
// returns the length of what was appended in UTF-16 code units.
std::uint64_t decode_received(TextDecoder& decoder, std::span<const std::uint8_t> bytes, std::string& out);

// The length of valid UTF-8 text in UTF-16 code units.
std::uint64_t utf16_units(std::string_view text);

}  // namespace kv
