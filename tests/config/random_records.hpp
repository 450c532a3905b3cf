// Random saved records for round-trip tests: texts with control characters,
// quotes, backslashes and non-ASCII characters, numbers at their limits and
// floats of every finite kind (zeros of both signs, subnormals, the extremes).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "config/record_fields.hpp"

namespace kv::test {

// Fills values of the saved types with random content drawn from one generator, so the seed and
// the order of calls decide every value. make starts from an empty value and hands it to fill,
// which picks a branch by type at compile time and calls itself for the contents of optionals,
// lists and records. Leaf values lean towards edge cases, and depth_ keeps nested lists short.
class RandomRecords {
public:
    explicit RandomRecords(std::uint64_t seed) : rng_(seed) {}

    template <class T>
    void fill(T& v) {
        if constexpr (std::is_same_v<T, std::string>) {
            v = text();
        } else if constexpr (std::is_same_v<T, bool>) {
            // bool is taken before the unsigned branch because is_unsigned_v holds for bool too.
            v = below(2) == 1;
        } else if constexpr (std::is_same_v<T, float>) {
            v = real();
        } else if constexpr (std::is_unsigned_v<T>) {
            v = whole<T>();
        } else if constexpr (std::is_same_v<T, Rgb>) {
            v = Rgb{whole<std::uint8_t>(), whole<std::uint8_t>(), whole<std::uint8_t>()};
        } else if constexpr (SavedEnum<T>) {
            v = static_cast<T>(below(variant_count<T>()));
        } else if constexpr (requires { typename T::value_type; v.has_value(); }) {
            if (below(3) == 0) {
                v.reset();
            } else {
                typename T::value_type inner{};
                fill(inner);
                v = inner;
            }
        } else if constexpr (requires { v.push_back(typename T::value_type{}); }) {
            v.clear();
            // An outermost list gets 0 to 3 items and a list inside one of its items 0 or 1, so a
            // record that holds lists of records stays small.
            v.resize(below(depth_ > 0 ? 2 : 4));
            ++depth_;
            for (auto& item : v) fill(item);
            --depth_;
        } else {
            record_fields::for_each_field(v, [this](std::string_view, auto& field) { fill(field); });
        }
    }

    template <class T>
    T make() {
        T v{};
        fill(v);
        return v;
    }

private:
    // n must not be zero, since the remainder would be undefined.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    std::string text() {
        static const char* const pieces[] = {"a", "Z", "0", " ", "\t", "\n", "\r", "\x01", "\x1f", "\x7f", "\b",
                                             "\f", "\"", "\\", "/", "\xC3\xA9", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80",
                                             "\xC2\xA0", "}", "[", ",", ":", "null", "\\u0000"};
        std::string out;
        std::size_t n = below(10);
        for (std::size_t i = 0; i < n; ++i) out += pieces[below(std::size(pieces))];
        return out;
    }

    template <class T>
    T whole() {
        constexpr T max = std::numeric_limits<T>::max();
        // Four draws in five give a limit or its neighbour: for std::uint8_t these are 0, 255, 254
        // and 1.
        switch (below(5)) {
            case 0: return 0;
            case 1: return max;
            case 2: return max - 1;
            case 3: return 1;
            default: return static_cast<T>(rng_());
        }
    }

    float real() {
        static const float special[] = {0.0F, -0.0F, std::numeric_limits<float>::max(),
                                        -std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                                        std::numeric_limits<float>::denorm_min(), 1e-7F, 1e13F, 14.0F, 13.3F, 0.1F,
                                        1120.0F, -3.0F, 9999999.0F, 1e12F, 1e-6F};
        if (below(2) == 0) return special[below(std::size(special))];
        for (;;) {
            // Every bit pattern can come up, subnormals included; those with all exponent bits set
            // are infinities or NaN and are drawn again.
            float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
            if (std::isfinite(f)) return f;
        }
    }

    std::mt19937_64 rng_;
    int depth_ = 0;
};

}  // namespace kv::test
