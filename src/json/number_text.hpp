// Decimal texts of numbers as the program writes them in JSON and shows them in
// messages.
//
// Fractions use the shortest digits that read back as the same value. Plain
// notation is used when the power of ten of the first significant digit lies in
// the form's range, a whole value keeping ".0" (14.0, 1120.0, 0.0, -0.0);
// otherwise exponent notation with a signed exponent (1e+16, 1.5e-7).
//   double (value trees and messages): plain from 1e-5 to below 1e16
//   float (float fields written from records): plain from 1e-6 to below 1e13
// NaN and the infinities are written as null.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

void append_f64_text(std::string& out, double value);
void append_f32_text(std::string& out, float value);
std::string f64_text(double value);
std::string f32_text(float value);

void append_u64_text(std::string& out, std::uint64_t value);
void append_i64_text(std::string& out, std::int64_t value);

}  // namespace kv
