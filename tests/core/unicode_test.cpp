#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kv {
namespace {

TEST(UnicodeLower, FullMappingWithSpecialCases) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"ABC xyz 09", "abc xyz 09"},
        {"\xc3\x84rger", "\xc3\xa4rger"},                // Ä -> ä, not a
        {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},         // İ -> i + U+0307
        {"\xce\x9f\xce\x94\xce\xa3", "\xce\xbf\xce\xb4\xcf\x82"},  // ΟΔΣ -> οδς (final)
        {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},        // ΣΑ -> σα (not final)
        {"\xce\xa3", "\xcf\x83"},                        // alone: no cased letter before
        {"\xce\x91\xce\xa3 \xce\x91", "\xce\xb1\xcf\x82 \xce\xb1"},  // end of a word
        {"\xce\x91\xce\xa3'", "\xce\xb1\xcf\x82'"},      // case-ignorable after
        {"\xe2\x84\xaa", "k"},                           // Kelvin sign
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"bad\xff", "bad\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

TEST(TextKey, OrdersLikeTheLists) {
    std::vector<std::string> names = {"zed", "Alpha", "\xc3\xa4rger", "alpha", "10", "9"};
    std::stable_sort(names.begin(), names.end(), text_key_less);
    EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "Alpha", "alpha", "zed", "\xc3\xa4rger"}));
}

TEST(CharWidth, EastAsianWidthAndZeroWidth) {
    struct Case {
        char32_t cp;
        int width;
    };
    const Case cases[] = {
        {U'a', 1},     {0x00E9, 1}, {0x0301, 0}, {0x20DD, 0},  {0xFE0E, 0},  {0xFE0F, 0},
        {0x4E00, 2},   {0xFF21, 2}, {0xAC00, 2}, {0x1F600, 2}, {0x2500, 1},  {0x200B, 0},
        {0x0007, 0},   {0x009B, 0}, {0x00A0, 1}, {0x3000, 2},  {0x1160, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(char_width(c.cp), c.width) << std::hex << static_cast<unsigned>(c.cp);
}

TEST(ComposedCharacter, OneCodePointOnlyWhenNfcGivesOne) {
    struct Case {
        std::u32string text;
        std::optional<char32_t> composed;
    };
    const Case cases[] = {
        {U"e\u0301", 0x00E9},                 // e + acute
        {U"A\u030A", 0x00C5},                 // A + ring
        {U"s\u0307\u0323", 0x1E69},          // marks in the wrong order still compose
        {U"\u1112\u1161\u11AB", 0xD55C},     // Hangul jamo compose to a syllable
        {U"q\u0307\u0323", std::nullopt},    // no single character for q with both dots
        {U"e\u0301\u0301", std::nullopt},    // a mark left over
        {U"x\u20DD", std::nullopt},           // an enclosing circle
        {U"\u212B", 0x00C5},                  // one code point: its NFC form (the Angstrom sign is A ring)
        {U"a\U0001D165", std::nullopt},       // a mark above U+FFFF
        {U"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(composed_character(c.text), c.composed) << to_utf8(std::u32string_view(c.text));
}

TEST(Utf8, LossyDecodingStepsOverMaximalSubparts) {
    struct Case {
        std::string bytes;
        std::u32string cps;
    };
    const Case cases[] = {
        {"a\xc3\xa9", U"a\u00e9"},
        {"\xc3(", U"\ufffd("},
        {"\xe2\x82", U"\ufffd"},
        {"\xe2\x82x", U"\ufffdx"},
        {"\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},  // surrogates are not valid
        {"\xf0\x9f\x98\x80", U"\U0001F600"},
        {"\xff\xfe", U"\ufffd\ufffd"},
        {"\xc0\xaf", U"\ufffd\ufffd"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_u32(c.bytes), c.cps);
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xef\xbf\xbd"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
    EXPECT_EQ(to_utf8(U"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(to_utf8(char32_t{0xD800}), "\xef\xbf\xbd");
}

TEST(CharClasses, AlphanumericAndWhiteSpace) {
    EXPECT_TRUE(is_alphanumeric(U'\u00e9'));
    EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic digit three
    EXPECT_TRUE(is_alphanumeric(U'\u00b2'));  // superscript two is numeric
    EXPECT_FALSE(is_alphanumeric(U'-'));
    EXPECT_FALSE(is_alphanumeric(U'_'));
    EXPECT_TRUE(is_white_space(0x3000));
    EXPECT_FALSE(is_white_space(0x200B));
}

TEST(Captures, CapturesBecomeLowBytes) {
    const std::optional<std::string_view> captures[] = {"whole \u00e9\u20ac", std::nullopt, "\u00e9\u20acA"};
    auto got = capture_bytes(captures, 1, 4);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::nullopt);
    EXPECT_EQ(got[1], std::string("\xe9\xac" "A"));
    EXPECT_EQ(got[2], std::nullopt);  // past the last group
}

TEST(Utf8Tail, OnlyAnUnfinishedValidStartIsHeldBack) {
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", 0},
        {"abc", 0},
        {"a\xC3", 1},              // two-byte lead alone
        {"a\xC3\xA9", 0},          // complete
        {"\xE2\x82", 2},           // three-byte lead and one of two
        {"\xE2\x82\xAC", 0},       // complete euro sign
        {"\xF0\x9F\x98", 3},       // four-byte lead and two of three
        {"\xE0\x80", 0},           // overlong start: not a valid prefix
        {"\xED\xA0", 0},           // surrogate start
        {"\xF4\x90", 0},           // past U+10FFFF
        {"\xC0", 0},               // never a lead
        {"\x80\x80\x80", 0},       // continuation bytes only
    };
    for (const auto& [bytes, tail] : cases) {
        EXPECT_EQ(incomplete_utf8_tail(bytes), tail) << testing::PrintToString(std::string(bytes));
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        EXPECT_EQ(incomplete_utf8_tail(std::span<const std::uint8_t>(p, bytes.size())), tail);
    }
}

}  // namespace
}  // namespace kv
