// Numbers: the three sorts read from text, the float conversion and the
// written forms, and exact round trips of floats and doubles.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "json/fields.hpp"
#include "json/number_text.hpp"
#include "json/writer.hpp"

namespace kv {
namespace {

TEST(JsonNumbers, TextFallsIntoThreeSorts) {
    struct Case {
        const char* text;
        JsonNumber expected;
    };
    // The cases sit on both sides of each border. UINT64_MAX and INT64_MIN are still whole; one
    // step further gives a double. A point or an exponent makes a double of any number, so 1e2 is
    // 100.0. The last two have digits that look too large or too small until the exponent is
    // applied.
    const Case cases[] = {
        {"0", JsonNumber::from_u64(0)},
        {"18446744073709551615", JsonNumber::from_u64(UINT64_MAX)},
        {"18446744073709551616", JsonNumber::from_f64(18446744073709551616.0)},
        {"-1", JsonNumber::from_i64(-1)},
        {"-9223372036854775808", JsonNumber::from_i64(INT64_MIN)},
        {"-9223372036854775809", JsonNumber::from_f64(-9223372036854775809.0)},
        {"-0", JsonNumber::from_f64(-0.0)},
        {"5.0", JsonNumber::from_f64(5.0)},
        {"1e2", JsonNumber::from_f64(100.0)},
        {"2E0", JsonNumber::from_f64(2.0)},
        {"1e-400", JsonNumber::from_f64(0.0)},
        {"-1e-400", JsonNumber::from_f64(-0.0)},
        {"5e-324", JsonNumber::from_f64(std::numeric_limits<double>::denorm_min())},
        {"1.7976931348623157e308", JsonNumber::from_f64(DBL_MAX)},
        {"0.1", JsonNumber::from_f64(0.1)},
        {"123456789012345678901234567890e-10", JsonNumber::from_f64(12345678901234567890.123456789)},
        {"0.000000000000000000000000000001e30", JsonNumber::from_f64(1.0)},
    };
    for (const Case& c : cases) {
        auto v = parse_json(c.text);
        // Asserted first, because the lines below dereference the result.
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        ASSERT_TRUE(v->is_number()) << c.text;
        EXPECT_EQ(v->as_number(), c.expected) << c.text;
    }
    // Too large a double is a failure, unlike too small a one, which became zero above.
    // 1.7976931348623159e308 lies just far enough above DBL_MAX that it no longer rounds down to
    // it.
    for (const char* text : {"1e400", "-1e400", "1.7976931348623159e308", "1e99999999999999999999"})
        EXPECT_EQ(parse_json(text).error().message, "number out of range") << text;
    // A tree keeps the sort: 5, -5 and 5.0 stay apart.
    auto tree = parse_json("[5, -5, 5.0]");
    EXPECT_EQ(to_json_compact(*tree), "[5,-5,5.0]");
}

TEST(JsonNumbers, FloatConversionRoundsAndSaturatesToInfinity) {
    auto f32 = [](double d) { return json_number_to_f32(JsonNumber::from_f64(d)); };
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(f32(14.1), 14.1f);
    EXPECT_EQ(f32(static_cast<double>(FLT_MAX)), FLT_MAX);
    // Just below halfway to 2^128 rounds to the largest float; halfway and beyond to infinity.
    EXPECT_EQ(f32(0x1.fffffefffffffp127), FLT_MAX);
    // This is exactly halfway between FLT_MAX, 0x1.fffffep127, and 2^128. The tie goes to the even
    // neighbour, which is 2^128 and thus infinity.
    EXPECT_EQ(f32(0x1.ffffffp127), inf);
    EXPECT_EQ(f32(-0x1.ffffffp127), -inf);
    EXPECT_EQ(f32(1e300), inf);
    EXPECT_EQ(f32(-DBL_MAX), -inf);
    // -0.0 equals 0.0 in a comparison, so only the sign bit shows whether the sign was kept, here
    // and for a value that underflows.
    EXPECT_TRUE(std::signbit(f32(-0.0)));
    EXPECT_TRUE(std::signbit(f32(-1e-60)));
    // The smallest positive float must not be flushed to zero.
    EXPECT_EQ(f32(0x1p-149), 0x1p-149f);
    // From 2^24 on, floats are 2 apart, so both odd numbers are ties: 16777217 goes down to
    // 16777216, and 16777219 goes up to 16777220.
    EXPECT_EQ(json_number_to_f32(JsonNumber::from_u64(16777217)), 16777216.0f);  // ties to even
    EXPECT_EQ(json_number_to_f32(JsonNumber::from_u64(16777219)), 16777220.0f);
    EXPECT_EQ(json_number_to_f32(JsonNumber::from_i64(-3)), -3.0f);
}

TEST(JsonNumbers, WrittenForms) {
    struct F32Case {
        float value;
        const char* text;
    };
    // The fewest digits that still give the same float are written, so 2^-149 is just 1e-45. Plain
    // notation holds up to 1e12 and down to 1e-6 in these cases; 1e13 and 1.5e-7 take an exponent.
    // Values JSON cannot express become null.
    const F32Case f32_cases[] = {
        {14.0f, "14.0"},     {1120.0f, "1120.0"},        {0.0f, "0.0"},          {-0.0f, "-0.0"},
        {0.1f, "0.1"},       {13.3f, "13.3"},            {-2.5f, "-2.5"},        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},    {1.5e-7f, "1.5e-7"},        {1e-6f, "0.000001"},    {1.25e-6f, "0.00000125"},
        {FLT_MAX, "3.4028235e+38"}, {0x1p-149f, "1e-45"}, {123456.79f, "123456.79"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const F32Case& c : f32_cases) EXPECT_EQ(f32_text(c.value), c.text);

    struct F64Case {
        double value;
        const char* text;
    };
    // Doubles change notation at other places than floats: 1e15 is still plain, but 1e-6 already
    // has an exponent where the float form is 0.000001. A widened 0.1f needs 17 digits, since as a
    // double it is no longer the nearest one to 0.1.
    const F64Case f64_cases[] = {
        {14.0, "14.0"},
        {2.0, "2.0"},
        {-0.0, "-0.0"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-7"},
        {123.456, "123.456"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {static_cast<double>(13.3f), "13.300000190734863"},
        {18446744073709551616.0, "1.8446744073709552e+19"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const F64Case& c : f64_cases) EXPECT_EQ(f64_text(c.value), c.text);

    // Integers have no fraction part; a tree number keeps its sort when written.
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    w.write_u64(UINT64_MAX);
    w.write_i64(INT64_MIN);
    w.write_f32(14.0f);
    // The tree holds the float widened to a double, so it is written with a double's digits;
    // write_f32 above uses the shorter float form.
    w.write_value(JsonValue::from_f32(0.1f));
    w.write_value(JsonValue::from_f64(std::nan("")));
    w.end_array();
    EXPECT_EQ(out, "[18446744073709551615,-9223372036854775808,14.0,0.10000000149011612,null]");
}

TEST(JsonNumbers, RandomFloatsAndDoublesRoundTripBitForBit) {
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 1'000'000; ++i) {
        const std::uint64_t bits = random();
        // Random bits, not random values, reach all sizes of number, denormals included. The low
        // half serves as the float and all 64 bits as the double.
        const auto f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        // NaN and the infinities are written as null and could not be read back.
        if (std::isfinite(f)) {
            std::string text = f32_text(f);
            auto back = read_whole_text(text, read_f32);
            ASSERT_TRUE(back) << text;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(f)) << text;
        }
        const auto d = std::bit_cast<double>(bits);
        if (std::isfinite(d)) {
            std::string text = f64_text(d);
            auto back = parse_json(text);
            // The text must keep a point or an exponent: a 14.0 written as 14 would come back as a
            // whole number.
            ASSERT_TRUE(back && back->is_number() && back->as_number().is_fraction()) << text;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(back->as_number().fraction_value()), bits) << text;
        }
    }
}

}  // namespace
}  // namespace kv
