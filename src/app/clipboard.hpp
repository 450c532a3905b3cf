// Copy and paste between the program and the desktop: writing text with a
// check that it arrived, the sentence that reports a copy, and reading text
// for a paste with the desktop's clipboard programs as a fall-back.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.hpp"

namespace kv {

inline constexpr int kClipboardAttempts = 6;
inline constexpr auto kClipboardRetryWait = std::chrono::milliseconds(40);
// A fall-back program that has not ended by then is stopped.
inline constexpr auto kClipboardProgramLimit = std::chrono::seconds(2);

std::string clipboard_failure_text(const ClipboardFailure& failure);

// Sets the text and reads it back (line ends compared as line feeds), up to
// six times 40 ms apart; the number of characters copied, or why not.
std::expected<std::size_t, std::string> write_clipboard_text(
    SystemClipboard& clipboard, std::string_view text,
    const std::function<void(std::chrono::milliseconds)>& wait = {});

// "{prefix} 1 character", "{prefix} {n} characters", or the refusal.
std::string clipboard_refused_message(const std::expected<std::size_t, std::string>& result, std::string_view prefix);

// The fall-back programs, in the order they are tried.
std::vector<std::vector<std::string>> clipboard_reader_programs();

// The clipboard text, else the output of the first fall-back program that
// succeeds (invalid UTF-8 replaced), else empty. A null clipboard goes
// straight to the programs.
std::string read_clipboard_text(SystemClipboard* clipboard);
// The clipboard text, or empty; no fall-back programs.
std::string read_clipboard_for_remote(SystemClipboard* clipboard);

}  // namespace kv
