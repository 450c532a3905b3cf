/*
 * Writes numbers as decimal text appended to a string. Floats and doubles go through to_chars for
 * their shortest scientific digits, which lay_out then rearranges into plain or exponent notation
 * according to the limits each public function passes. Integers are appended directly.
 */
#include "json/number_text.hpp"

#include <charconv>
#include <cmath>

namespace kv {

namespace {

// Lays out the shortest scientific text of to_chars ("-1.5e-07", "1e+16") in
// the program's form.
void lay_out(std::string& out, const char* first, const char* last, int plain_low, int plain_high) {
    if (*first == '-') {
        out.push_back('-');
        ++first;
    }
    char digits[32];
    int count = 0;
    const char* p = first;
    for (; p != last && *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    // from_chars accepts a minus but no plus, so the plus is stepped over. "1.5e-07" gives digits
    // 15 and exponent -7, written as 1.5e-7.
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), last, exponent);

    if (exponent < plain_low || exponent > plain_high) {
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(count - 1));
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, exponent < 0 ? -exponent : exponent);
        out.append(buf, r.ptr);
        return;
    }
    // For 1.5e-4 this writes "0.", three zeros and 15: 0.00015.
    if (exponent < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, static_cast<std::size_t>(count));
        return;
    }
    int whole = exponent + 1;  // digits before the point
    // 1.12e+03 has 3 digits and whole = 4, so one zero and ".0" follow: 1120.0. 1.25e+01 has whole
    // = 2 and splits into 12.5.
    if (count <= whole) {
        out.append(digits, static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(whole - count), '0');
        out.append(".0");
    } else {
        out.append(digits, static_cast<std::size_t>(whole));
        out.push_back('.');
        out.append(digits + whole, static_cast<std::size_t>(count - whole));
    }
}

template <class Float>
void append_float_text(std::string& out, Float value, int plain_low, int plain_high) {
    // Must come before lay_out, which relies on an exponent that "inf" and "nan" lack.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    lay_out(out, buf, r.ptr, plain_low, plain_high);
}

}  // namespace

void append_f64_text(std::string& out, double value) { append_float_text(out, value, -5, 15); }

void append_f32_text(std::string& out, float value) { append_float_text(out, value, -6, 12); }

std::string f64_text(double value) {
    std::string s;
    append_f64_text(s, value);
    return s;
}

std::string f32_text(float value) {
    std::string s;
    append_f32_text(s, value);
    return s;
}

void append_u64_text(std::string& out, std::uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_i64_text(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

}  // namespace kv
