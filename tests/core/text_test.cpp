#include "core/text.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace kv {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Sets or clears one environment variable for one scope.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) {
        guard_.set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

private:
    test::EnvGuard guard_;
};

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(hex_encode(bytes), "00abff");
    EXPECT_EQ(hex_encode(std::string_view{}), "");
}

TEST(Base64Decode, Cases) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"SGVsbG8", "Hello"},  // no padding: the last 2 bits are dropped
        {"SGVs bG8", "Hello"},
        {"SGVs\r\nbG8=", "Hello"},
        {"SGVsbG8=trailing junk is ignored", "Hello"},
        {"SGV-sbG8", std::nullopt},
        {"SGV_sbG8", std::nullopt},
        {"SGV\xc3\xa9", std::nullopt},
        {"=abc", ""},
        {"", ""},
        {" \t\r\n", ""},
        {"QQ", "A"},
        {"QUI=", "AB"},
        {"////", "\xff\xff\xff"},
    };
    for (const auto& c : cases) {
        auto got = base64_decode(c.text);
        ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(str(*got), *c.bytes) << c.text;
        }
    }
}

TEST(Base64Encode, RoundTripsEveryLength) {
    std::string data;
    for (int n = 0; n < 40; ++n) {
        auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        auto back = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(back);
        EXPECT_EQ(str(*back), data);
        data += static_cast<char>(n * 37 + 200);
    }
    EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("Hello"), 5)),
              "SGVsbG8=");
}

TEST(DecodeEscapes, Cases) {
    struct Case {
        std::string text;
        std::string bytes;
        bool no_final_enter;
    };
    const Case cases[] = {
        {"a\\x41", "aA", false},
        {"\\x4", "\\x4", false},
        {"\\x", "\\x", false},
        {"\\xZZ1", "\\xZZ1", false},
        {"\\x+f", "\x0f", false},
        {"\\xfF", "\xff", false},
        {"\\x00", std::string("\0", 1), false},
        {"ls -l\\c", "ls -l", true},
        {"\\c", "", true},
        {"a\\cb", "a\\cb", false},
        {"\\q", "\\q", false},
        {"end\\", "end\\", false},
        {"\\\\", "\\", false},
        {"\\\\c", "\\c", false},
        {"\\e[1m\\r\\n\\t", "\x1b[1m\r\n\t", false},
        {"caf\xc3\xa9", "caf\xc3\xa9", false},
        // The characters after a \x that is not a byte are copied as they are.
        {"\\x\\e", "\\x\\e", false},
        {"\\x4\\c", "\\x4\\c", false},
        {"\\x\\\\", "\\x\\\\", false},
        {"\\x\\x41", "\\x\\x41", false},
        {"\\xg\\n", "\\xg\\n", false},
        {"\\x\xc3\xa9\xc3\xa9\\e", "\\x\xc3\xa9\xc3\xa9\x1b", false},
        {"\\xZ\\c", "\\xZ\\c", false},
    };
    for (const auto& c : cases) {
        auto got = decode_escapes(c.text);
        EXPECT_EQ(str(got.bytes), c.bytes) << c.text;
        EXPECT_EQ(got.no_final_enter, c.no_final_enter) << c.text;
    }
}

TEST(Time, TimestampsInLocalTime) {
    EnvGuard tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(format_timestamp(local_date_time(-5)), "1970-01-01 00:00:00");  // before 1970: counts as 1970
    EXPECT_EQ(format_timestamp(local_date_time(1741338301)), "2025-03-07 09:05:01");
    {
        EnvGuard berlin("TZ", "Europe/Berlin");
        tzset();
        EXPECT_EQ(format_timestamp(local_date_time(1741338301)), "2025-03-07 10:05:01");
    }
    tzset();
    auto now = timestamp_now();
    ASSERT_EQ(now.size(), 19u);
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], ' ');
    EXPECT_GT(unix_time_now(), 1700000000u);
}

TEST(FileNames, Sanitize) {
    EXPECT_EQ(sanitize_file_name("a/b\\c:d*e?f\"g<h>i|j"), "a_b_c_d_e_f_g_h_i_j");
    EXPECT_EQ(sanitize_file_name(std::string("x\x01y\x7fz\xc2\x85w", 8)), "x_y_z_w");  // C1 U+0085 too
    EXPECT_EQ(sanitize_file_name("Übung 1.log"), "Übung 1.log");
    EXPECT_EQ(sanitized_file_name("host:22"), "host_22");
}

TEST(Texts, AlphanumericOnlyAndFlatten) {
    EXPECT_EQ(alphanumeric_only("Cascadia Code-Regular"), "CascadiaCodeRegular");
    EXPECT_EQ(alphanumeric_only("Fira_Mono 2\xc2\xb2 \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"),
              "FiraMono2\xc2\xb2\xc3\xa9t\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_EQ(flatten_whitespace("a\tb\r\nc\x01"), "a b  c\x01");
}

TEST(Texts, QuotedPartKeepsBothEndsOfALongText) {
    const std::string half(kQuotedTextLimit / 2, 'n');
    EXPECT_EQ(quoted_part("/srv/a.txt"), "/srv/a.txt");
    const std::string fits(kQuotedTextLimit, 'x');
    EXPECT_EQ(quoted_part(fits), fits);
    EXPECT_EQ(quoted_part("/srv/" + std::string(64u << 20, 'n') + "/file.txt"),
              "/srv/" + half.substr(5) + "\xE2\x80\xA6" + half.substr(9) + "/file.txt");
    // Counted in characters and never cut inside one: 240 two-byte ones fit.
    std::string wide, wide_half;
    for (std::size_t i = 0; i < kQuotedTextLimit; ++i) wide += "\xC3\xA9";
    for (std::size_t i = 0; i < kQuotedTextLimit / 2; ++i) wide_half += "\xC3\xA9";
    EXPECT_EQ(quoted_part(wide), wide);
    EXPECT_EQ(quoted_part(wide + "\xC3\xA9"), wide_half + "\xE2\x80\xA6" + wide_half);
    // Bytes that are not UTF-8 stay as they are, one character each.
    const std::string stray(kQuotedTextLimit / 2, '\x80');
    EXPECT_EQ(quoted_part(std::string(1000, '\x80')), stray + "\xE2\x80\xA6" + stray);
}

TEST(Texts, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim("\xc2\xa0x\xe3\x80\x80"), "x");
    EXPECT_EQ(trim(" \xc3\xa9 "), "\xc3\xa9");
    EXPECT_EQ(trim("   "), "");
}

TEST(OsError, MessageAndCode) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(ByteTexts, DecimalAndHexPairs) {
    const std::uint8_t bytes[] = {0, 7, 0x0A, 0x0D, 0x1B, 255};
    EXPECT_EQ(byte_decimal_texts(bytes), (std::vector<std::string>{"0", "7", "10", "13", "27", "255"}));
    EXPECT_EQ(byte_hex_pairs(bytes), (std::vector<std::string>{"00", "07", "0A", "0D", "1B", "FF"}));
    EXPECT_TRUE(byte_hex_pairs({}).empty());
}

}  // namespace
}  // namespace kv
