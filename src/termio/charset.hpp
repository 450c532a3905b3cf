// The character set of a terminal session: received bytes to UTF-8 text and
// typed, pasted or scripted text to the bytes sent. Code page 437 and Latin-1
// are tables of our own; the named encodings of the WHATWG Encoding Standard go
// through iconv behind our own label table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace kv {

enum class CharsetKind : std::uint8_t { Utf8, Cp437, Latin1, Named };

struct SessionCharset {
    CharsetKind kind = CharsetKind::Utf8;
    // The canonical name of a Named encoding ("windows-1252", "ISO-8859-2",
    // "Shift_JIS"); empty for the other kinds. Points at static storage.
    std::string_view name;

    friend bool operator==(const SessionCharset&, const SessionCharset&) = default;
};

// The canonical name of the encoding that a WHATWG label stands for (ASCII case
// and surrounding ASCII white space ignored), or none for a text that is not a
// label: "latin1" and "ascii" give "windows-1252", "utf-16" gives "UTF-16LE".
std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label);

// The session character set for a profile's encoding text: "UTF8"/"UTF-8",
// "CP437"/"IBM437" and "LATIN1"/"ISO-8859-1" (any ASCII case) pick the three
// built-in sets; any other WHATWG label picks that named encoding; anything
// else, the empty text included, gives UTF-8. Never fails.
SessionCharset charset_from_name(std::string_view name);

// How the bytes 0x80..0x9F are read: 2 for UTF-8 (C1 controls arrive as
// C2 80..C2 9F), 1 for Latin-1 and the ISO-8859-x encodings (raw C1
// controls), 0 for the rest (printable characters).
int charset_class(const SessionCharset& charset);

// Code page 437.
// The character of a byte 0x80..0xFF (bytes below 0x80 are their own value).
char32_t cp437_char(std::uint8_t byte);
// The IBM PC glyph of a control byte 0x01..0x1F or 0x7F (0x00 gives a space).
char32_t cp437_control_glyph(std::uint8_t byte);
// Appends the text of the bytes: below 0x80 unchanged (controls stay
// controls), 0x80..0xFF by the code page.
void decode_cp437(std::span<const std::uint8_t> bytes, std::string& out);
// Every byte its own code point.
void decode_latin1(std::span<const std::uint8_t> bytes, std::string& out);

// The byte of a character in code page 437: below 0x80 itself, a character of
// the upper half, a control glyph (giving its control byte) or U+2302 (0x7F).
std::optional<std::uint8_t> cp437_byte_for_char(char32_t cp);
// Characters without a byte become "?".
Bytes encode_cp437(std::string_view text);
Bytes encode_latin1(std::string_view text);

// The bytes to send for typed, pasted and scripted text. Named encodings write
// characters they cannot represent as "&#N;" (N in decimal); the UTF-16
// encodings and the replacement encoding send UTF-8.
Bytes encode_outgoing_text(const SessionCharset& charset, std::string_view text);

namespace detail {
struct EncodingInfo;
}

// A streaming decoder for one named encoding. A character split between two
// calls is kept and completed by the next call; malformed input becomes
// U+FFFD; a byte-order mark is decoded like any other character.
class NamedDecoder {
public:
    NamedDecoder() = default;
    // An unknown name gives a decoder that reads every byte as U+FFFD.
    explicit NamedDecoder(std::string_view encoding_name);
    NamedDecoder(NamedDecoder&& other) noexcept;
    NamedDecoder& operator=(NamedDecoder&& other) noexcept;
    NamedDecoder(const NamedDecoder&) = delete;
    NamedDecoder& operator=(const NamedDecoder&) = delete;
    ~NamedDecoder();

    // Appends the UTF-8 text of the bytes to out.
    void decode(std::span<const std::uint8_t> bytes, std::string& out);
    // The UTF-8 size that decoding n bytes can reach at most.
    std::size_t max_output_size(std::size_t n) const;

private:
    void close();
    void decode_with_iconv(std::span<const std::uint8_t> bytes, std::string& out);

    const detail::EncodingInfo* info_ = nullptr;
    void* converter_ = nullptr;  // iconv_t of a multi-byte encoding
    std::string carry_;          // the start of a character split between calls
    bool replaced_ = false;      // the replacement encoding has given its one U+FFFD
};

}  // namespace kv
