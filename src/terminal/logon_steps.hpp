// Automatic logon steps: a session's `expect_send` text, one step a line
// ("text to wait for", TAB, "text to send"), answered in order as the
// received text shows each prompt.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace kv {

inline constexpr std::size_t kExpectBufferLimit = 65'536;

struct ExpectStep {
    std::string expect;  // never empty; matched as plain, case-sensitive text
    Bytes send;          // escapes decoded; ends with CR unless the text ended with \c

    bool operator==(const ExpectStep&) const = default;
};

// The steps in line order. Lines end with LF or CR LF; a line without a TAB,
// or whose TAB comes first, is skipped.
std::vector<ExpectStep> parse_expect_steps(std::string_view text);

// Appends received text to the buffer (which keeps its last 64 KiB, cut at a
// character boundary) and takes every step whose text has arrived, in order:
// each match removes the buffer up to its end, so a later step only matches
// text that came after the earlier one. Returns the steps taken.
std::vector<const ExpectStep*> advance_expect(std::span<const ExpectStep> steps, std::string& buffer,
                                              std::size_t& next_step, std::string_view text);

// Keeps the last `limit` bytes of a UTF-8 text, the cut moved forward to the
// next character boundary.
void keep_utf8_tail(std::string& text, std::size_t limit);

}  // namespace kv
