#include "termio/charset.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "termio/bytes.hpp"

namespace kv {
namespace {

using namespace std::string_literals;

using test::as_bytes;
using test::as_string;

std::string decode_named(std::string_view encoding, std::string_view bytes) {
    NamedDecoder decoder{encoding};
    std::string out;
    decoder.decode(as_bytes(bytes), out);
    return out;
}

TEST(CharsetLabels, LabelsNameTheStandardsEncodings) {
    struct Case {
        std::string_view label;
        std::optional<std::string_view> encoding;
    };
    const Case cases[] = {
        {"utf-8", "UTF-8"},
        {"  Unicode-1-1-UTF-8\t", "UTF-8"},
        {"latin1", "windows-1252"},
        {"US-ASCII", "windows-1252"},
        {"iso_8859-1:1987", "windows-1252"},
        {"iso-8859-9", "windows-1254"},
        {"l2", "ISO-8859-2"},
        {"logical", "ISO-8859-8-I"},
        {"tis-620", "windows-874"},
        {"koi8-ru", "KOI8-U"},
        {"x-mac-ukrainian", "x-mac-cyrillic"},
        {"gb2312", "GBK"},
        {"big5-hkscs", "Big5"},
        {"ms932", "Shift_JIS"},
        {"windows-949", "EUC-KR"},
        {"iso-2022-kr", "replacement"},
        {"utf-16", "UTF-16LE"},
        {"unicodefffe", "UTF-16BE"},
        {"x-user-defined", "x-user-defined"},
        {"cp437", std::nullopt},
        {"utf-7", std::nullopt},
        {"", std::nullopt},
        {"latin 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(whatwg_encoding_for_label(c.label), c.encoding) << c.label;
}

TEST(CharsetLabels, SessionCharsetFromProfileEncoding) {
    struct Case {
        std::string_view name;
        CharsetKind kind;
        std::string_view encoding;
        int c1_class;
    };
    const Case cases[] = {
        {"UTF-8", CharsetKind::Utf8, "", 2},
        {"utf8", CharsetKind::Utf8, "", 2},
        {"unicode-1-1-utf-8", CharsetKind::Named, "UTF-8", 0},  // a label of the standard's UTF-8
        {" utf-8", CharsetKind::Named, "UTF-8", 0},
        {" latin1", CharsetKind::Named, "windows-1252", 0},     // built-in names are not trimmed
        {"cp437\t", CharsetKind::Utf8, "", 2},                   // and cp437 is no label of the standard
        {"", CharsetKind::Utf8, "", 2},
        {"klingon", CharsetKind::Utf8, "", 2},
        {"cp437", CharsetKind::Cp437, "", 0},
        {"IBM437", CharsetKind::Cp437, "", 0},
        {"Latin1", CharsetKind::Latin1, "", 1},
        {"iso-8859-1", CharsetKind::Latin1, "", 1},  // true Latin-1, not windows-1252
        {"ISO-8859-2", CharsetKind::Named, "ISO-8859-2", 1},
        {"iso-8859-8-i", CharsetKind::Named, "ISO-8859-8-I", 1},
        {"ascii", CharsetKind::Named, "windows-1252", 0},
        {"cp1252", CharsetKind::Named, "windows-1252", 0},
        {"latin5", CharsetKind::Named, "windows-1254", 0},
        {"koi8-r", CharsetKind::Named, "KOI8-R", 0},
        {"sjis", CharsetKind::Named, "Shift_JIS", 0},
    };
    for (const auto& c : cases) {
        SessionCharset cs = charset_from_name(c.name);
        EXPECT_EQ(cs.kind, c.kind) << c.name;
        EXPECT_EQ(cs.name, c.encoding) << c.name;
        EXPECT_EQ(charset_class(cs), c.c1_class) << c.name;
    }
    // The standard's UTF-8 reads and writes as UTF-8.
    SessionCharset named_utf8 = charset_from_name("unicode-1-1-utf-8");
    EXPECT_EQ(decode_named(named_utf8.name, "caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(as_string(encode_outgoing_text(named_utf8, "caf\xc3\xa9")), "caf\xc3\xa9");
}

TEST(Cp437, UpperHalfIsThePublishedCodePage) {
    // glibc's IBM437 table is the published code page; compare every byte.
    iconv_t cd = iconv_open("UTF-8", "IBM437");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in = static_cast<char>(b);
        char out[8];
        char* ip = &in;
        char* op = out;
        std::size_t il = 1, ol = sizeof out;
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1));
        std::string expected(out, op);
        std::string got;
        std::uint8_t byte = static_cast<std::uint8_t>(b);
        decode_cp437({&byte, 1}, got);
        EXPECT_EQ(got, expected) << "byte " << b;
        EXPECT_EQ(cp437_byte_for_char(cp437_char(byte)), byte) << "byte " << b;
    }
    iconv_close(cd);
}

TEST(Cp437, ControlsStayControlsAndGlyphsEncodeBack) {
    std::string out;
    decode_cp437(as_bytes("\x01\x1b\xb0"), out);
    EXPECT_EQ(out, "\x01\x1b" + to_utf8(0x2591));
    EXPECT_EQ(cp437_control_glyph(0x03), 0x2665u);
    EXPECT_EQ(cp437_control_glyph(0x05), 0x2663u);
    EXPECT_EQ(cp437_control_glyph(0x7F), 0x2302u);
    for (int b = 1; b < 0x20; ++b)
        EXPECT_EQ(cp437_byte_for_char(cp437_control_glyph(static_cast<std::uint8_t>(b))), b);
    EXPECT_EQ(cp437_byte_for_char(0x2302), 0x7F);

    EXPECT_EQ(as_string(encode_cp437(to_utf8(0x263A) + "A" + to_utf8(0x20AC) + to_utf8(0x2500))),
              "\x01"
              "A?\xc4");
    EXPECT_EQ(as_string(encode_outgoing_text({CharsetKind::Cp437, {}}, "\xc3\xa9")), "\x82");
}

TEST(Latin1, EveryByteIsItsOwnCodePoint) {
    std::string out;
    decode_latin1(as_bytes("A\x80\xb0\xff"), out);
    EXPECT_EQ(out, "A" + to_utf8(0x80) + to_utf8(0xB0) + to_utf8(0xFF));
    EXPECT_EQ(as_string(encode_latin1("\xc3\xa9" + to_utf8(0x20AC) + to_utf8(0x85))), "\xe9?\x85");
}

// Bytes checked against the standard's index files, among them every byte where
// iconv's table differs from the standard.
TEST(NamedCharset, SingleByteEncodingsDecodeAsTheStandardSays) {
    struct Case {
        std::string_view encoding;
        std::uint8_t byte;
        char32_t cp;
    };
    const Case cases[] = {
        {"IBM866", 0x80, 0x0410}, {"IBM866", 0xFF, 0x00A0},
        {"ISO-8859-2", 0xA1, 0x0104}, {"ISO-8859-2", 0x85, 0x0085},
        {"ISO-8859-3", 0xA5, kReplacementChar}, {"ISO-8859-3", 0xA6, 0x0124},
        {"ISO-8859-4", 0xA1, 0x0104}, {"ISO-8859-5", 0xB0, 0x0410},
        {"ISO-8859-6", 0xC1, 0x0621}, {"ISO-8859-6", 0xA1, kReplacementChar},
        {"ISO-8859-7", 0xA4, 0x20AC}, {"ISO-8859-7", 0xAA, 0x037A}, {"ISO-8859-7", 0xAE, kReplacementChar},
        {"ISO-8859-8", 0xDF, 0x2017}, {"ISO-8859-8", 0xFD, 0x200E}, {"ISO-8859-8-I", 0xE0, 0x05D0},
        {"ISO-8859-10", 0xA1, 0x0104}, {"ISO-8859-13", 0xA1, 0x201D}, {"ISO-8859-14", 0xA1, 0x1E02},
        {"ISO-8859-15", 0xA4, 0x20AC}, {"ISO-8859-16", 0xA5, 0x201E},
        {"KOI8-R", 0xC1, 0x0430}, {"KOI8-R", 0x9A, 0x00A0},
        {"KOI8-U", 0xAE, 0x045E}, {"KOI8-U", 0xBE, 0x040E}, {"KOI8-U", 0xA4, 0x0454},
        {"macintosh", 0xC6, 0x2206}, {"macintosh", 0xF0, 0xF8FF}, {"macintosh", 0xDB, 0x20AC},
        {"macintosh", 0xBD, 0x03A9},
        {"windows-874", 0x81, 0x0081}, {"windows-874", 0x85, 0x2026}, {"windows-874", 0xDB, kReplacementChar},
        {"windows-1250", 0x81, 0x0081}, {"windows-1250", 0x8A, 0x0160},
        {"windows-1251", 0x98, 0x0098}, {"windows-1251", 0xC0, 0x0410},
        {"windows-1252", 0x80, 0x20AC}, {"windows-1252", 0x81, 0x0081}, {"windows-1252", 0x9F, 0x0178},
        {"windows-1253", 0xAA, kReplacementChar}, {"windows-1253", 0x8C, 0x008C}, {"windows-1253", 0xC1, 0x0391},
        {"windows-1254", 0xD0, 0x011E}, {"windows-1254", 0x8E, 0x008E},
        {"windows-1255", 0xCA, 0x05BA}, {"windows-1255", 0xD9, kReplacementChar},
        {"windows-1256", 0x81, 0x067E},
        {"windows-1257", 0xA1, kReplacementChar}, {"windows-1257", 0x83, 0x0083},
        {"windows-1258", 0xCC, 0x0300}, {"windows-1258", 0xD2, 0x0309}, {"windows-1258", 0x8A, 0x008A},
        {"x-mac-cyrillic", 0xFF, 0x20AC}, {"x-mac-cyrillic", 0xA2, 0x0490},
        {"x-user-defined", 0x80, 0xF780}, {"x-user-defined", 0xFF, 0xF7FF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_named(c.encoding, std::string(1, static_cast<char>(c.byte))), to_utf8(c.cp))
            << c.encoding << " byte " << int(c.byte);
    }
}

TEST(NamedCharset, SingleByteTablesHaveTheStandardsHoles) {
    // The number of bytes 0x80..0xFF each index leaves undefined.
    struct Case {
        std::string_view encoding;
        int undefined;
    };
    const Case cases[] = {
        {"IBM866", 0}, {"ISO-8859-2", 0}, {"ISO-8859-3", 7}, {"ISO-8859-4", 0}, {"ISO-8859-5", 0},
        {"ISO-8859-6", 45}, {"ISO-8859-7", 3}, {"ISO-8859-8", 36}, {"ISO-8859-8-I", 36},
        {"ISO-8859-10", 0}, {"ISO-8859-13", 0}, {"ISO-8859-14", 0}, {"ISO-8859-15", 0},
        {"ISO-8859-16", 0}, {"KOI8-R", 0}, {"KOI8-U", 0}, {"macintosh", 0}, {"windows-874", 8},
        {"windows-1250", 0}, {"windows-1251", 0}, {"windows-1252", 0}, {"windows-1253", 3},
        {"windows-1254", 0}, {"windows-1255", 10}, {"windows-1256", 0}, {"windows-1257", 2},
        {"windows-1258", 0}, {"x-mac-cyrillic", 0},
    };
    const std::string fffd = to_utf8(kReplacementChar);
    for (const auto& c : cases) {
        SessionCharset charset{CharsetKind::Named, c.encoding};
        int undefined = 0;
        for (int b = 0x80; b <= 0xFF; ++b) {
            std::string text = decode_named(c.encoding, std::string(1, static_cast<char>(b)));
            if (text == fffd) {
                ++undefined;
                continue;
            }
            // Every defined byte is also what its character encodes to.
            EXPECT_EQ(as_string(encode_outgoing_text(charset, text)), std::string(1, static_cast<char>(b)))
                << c.encoding << " byte " << b;
        }
        EXPECT_EQ(undefined, c.undefined) << c.encoding;
    }
}

TEST(NamedCharset, CombiningMarksAreNotComposed) {
    // windows-1258 and windows-1255 decode byte by byte; no composition.
    EXPECT_EQ(decode_named("windows-1258", "a\xec"), "a" + to_utf8(0x0301));
}

// Multi-byte encodings go through glibc's iconv, which differs from the
// standard's decoders in places:
// - GBK and gb18030 are decoded by glibc's GB18030 (the standard's GBK decoder
//   is its gb18030 decoder); a lone 0x80 is mended to U+20AC as the standard says.
// - Big5 decodes as glibc's BIG5-HKSCS and encodes as its plain BIG5, so the
//   HKSCS-only characters are sent as references, as the standard's encoder does.
// - Shift_JIS is glibc's WINDOWS-31J, EUC-KR its CP949 (UHC); a few vendor
//   characters differ from the standard's indexes.
// - EUC-JP encodes JIS X 0212 characters as three bytes where the standard's
//   encoder writes references; ISO-2022-JP sends half-width katakana as
//   references where the standard converts them to full width.
// - After a malformed sequence decoding goes on one byte (two for UTF-16) later,
//   so a bad lead byte followed by a non-ASCII byte can give two U+FFFD where the
//   standard gives one.
struct MultiByteCase {
    std::string_view encoding;
    std::string bytes;
    std::string text;
};

std::vector<MultiByteCase> multi_byte_cases() {
    return {
        {"GBK", "\xc4\xe3\xba\xc3", "\xe4\xbd\xa0\xe5\xa5\xbd"},
        {"GBK", "\x80", to_utf8(0x20AC)},
        {"gb18030", "\x81\x30\x81\x30", to_utf8(0x80)},
        {"gb18030", "a\x90\x30\x81\x30z", "a" + to_utf8(0x10000) + "z"},
        {"Big5", "\xa4\xa4", "\xe4\xb8\xad"},
        {"Big5", "\x88\x62", to_utf8(0xCA) + to_utf8(0x304)},
        {"EUC-JP", "\xa4\xa2", "\xe3\x81\x82"},
        {"EUC-JP", "\x8e\xb1", to_utf8(0xFF71)},
        {"EUC-JP", "\xa4" "A", to_utf8(kReplacementChar) + "A"},
        {"Shift_JIS", "\x82\xa0\\", "\xe3\x81\x82\\"},
        {"ISO-2022-JP", "a\x1b$B$\"\x1b(Bb", "a\xe3\x81\x82" "b"},
        {"EUC-KR", "\xc7\xd1", "\xed\x95\x9c"},
        {"EUC-KR", "\x81\x41", to_utf8(0xAC02)},
        {"UTF-16LE", "\xff\xfe" "A\x00"s, to_utf8(0xFEFF) + "A"},
        {"UTF-16LE", "=\xd8\x00\xde"s, to_utf8(0x1F600)},
        {"UTF-16LE", "\x00\xdc" "A\x00"s, to_utf8(kReplacementChar) + "A"},
        {"UTF-16BE", "\x00" "A\x20\xac"s, "A" + to_utf8(0x20AC)},
        {"replacement", "abc", to_utf8(kReplacementChar)},
    };
}

TEST(NamedCharset, MultiByteEncodingsDecodeWholeAndSplitAnywhere) {
    for (const auto& c : multi_byte_cases()) {
        EXPECT_EQ(decode_named(c.encoding, c.bytes), c.text) << c.encoding;
        // The same text whatever the split into two or three reads.
        for (std::size_t i = 0; i <= c.bytes.size(); ++i) {
            for (std::size_t j = i; j <= c.bytes.size(); ++j) {
                NamedDecoder decoder{c.encoding};
                std::string out;
                decoder.decode(as_bytes(std::string_view(c.bytes).substr(0, i)), out);
                decoder.decode(as_bytes(std::string_view(c.bytes).substr(i, j - i)), out);
                decoder.decode(as_bytes(std::string_view(c.bytes).substr(j)), out);
                ASSERT_EQ(out, c.text) << c.encoding << " split at " << i << "," << j;
            }
        }
    }
}

TEST(NamedCharset, LongInputDecodesInOneCall) {
    // Four-byte characters from surrogate pairs, many times over.
    std::string bytes, text;
    for (int i = 0; i < 5000; ++i) {
        bytes += "=\xd8\x00\xde"s;
        text += to_utf8(0x1F600);
    }
    EXPECT_TRUE(decode_named("UTF-16LE", bytes) == text);
}

TEST(OutgoingText, EachCharsetEncodesTypedText) {
    struct Case {
        std::string_view encoding;
        std::string text;
        std::string bytes;
    };
    const std::string euro = to_utf8(0x20AC);
    const Case cases[] = {
        {"UTF-8", "a" + euro, "a" + euro},
        {"ISO-8859-2", euro + "\xc4\x84", "&#8364;\xa1"},
        {"windows-1252", euro + "\xc5\xb8", "\x80\x9f"},
        {"ascii", "\xc3\xa9", "\xe9"},
        {"KOI8-U", to_utf8(0x045E), "\xae"},
        {"Shift_JIS", "\xe3\x81\x82", "\x82\xa0"},
        {"Shift_JIS", to_utf8(0xA5) + to_utf8(0x203E), "\\~"},
        {"ISO-2022-JP", "\xe3\x81\x82" + euro, "\x1b$B$\"\x1b(B&#8364;"},
        {"ISO-2022-JP", "\xe3\x81\x82" "a", "\x1b$B$\"\x1b(Ba"},
        {"GBK", euro + to_utf8(0x80), "\x80&#128;"},
        {"gb18030", to_utf8(0x80), "\x81\x30\x81\x30"},
        // Where glibc's converters go their own way, the standard's encoders rule.
        {"gb18030", "a" + to_utf8(0xE5E5), "a&#58853;"},
        {"GBK", to_utf8(0xE5E5), "&#58853;"},
        {"ISO-2022-JP", "a\x0e" "b\x0f\x1b", "a&#65533;b&#65533;&#65533;"},
        {"ISO-2022-JP", "\xe3\x81\x82\x1b", "\x1b$B$\"\x1b(B&#65533;"},
        {"ISO-2022-JP", to_utf8(0xFF71) + to_utf8(0xFF9F) + "a", "\x1b$B%\"!,\x1b(Ba"},
        {"ISO-2022-JP", to_utf8(0xFF0D), "\x1b$B!]\x1b(B"},
        {"EUC-JP", to_utf8(0xFF0D) + to_utf8(0x2212), "\xa1\xdd\xa1\xdd"},
        {"Big5", to_utf8(0xCA) + to_utf8(0x4E00), "&#202;\xa4\x40"},  // no Hong Kong additions
        {"EUC-KR", "\xed\x95\x9c" + to_utf8(0x1F600), "\xc7\xd1&#128512;"},
        {"UTF-16LE", "A" + euro, "A" + euro},
        {"replacement", "A", "A"},
        {"x-user-defined", to_utf8(0xF780) + "A" + euro, "\x80" "A&#8364;"},
    };
    for (const auto& c : cases) {
        SessionCharset charset = charset_from_name(c.encoding);
        EXPECT_EQ(as_string(encode_outgoing_text(charset, c.text)), c.bytes) << c.encoding;
    }
    EXPECT_EQ(as_string(encode_outgoing_text(charset_from_name("latin1"), euro + "\xc3\xa9")), "?\xe9");
}

}  // namespace
}  // namespace kv
