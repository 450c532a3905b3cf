// Received bytes to the text kept for scripts, in the session's character
// set. A character split between two reads is carried to the next one, so it
// reaches the text once and whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// UTF-8: completes a character carried over from the last read with the first
// bytes of `chunk`, appending its text to out and its UTF-16 length to units.
// Returns how many bytes of the chunk it used; when the character is still cut
// off they all join the carry.
std::size_t finish_utf8_carry(TextDecoder& decoder, std::string_view chunk, std::string& out, std::uint64_t& units);

// The UTF-16 length of UTF-8 text, or nothing when it holds a malformed
// sequence (a text decode_received would change).
std::optional<std::uint64_t> valid_utf8_units(std::string_view text);

// The length of valid UTF-8 text in UTF-16 code units.
std::uint64_t utf16_units(std::string_view text);

}  // namespace kv
