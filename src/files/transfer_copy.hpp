// Pieces of the browser workers that do not depend on the protocol: the copy
// loop with progress and cancelling, and the text of login prompts and
// messages for the browser's log.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "files/browser.hpp"

namespace kv {

using CopyReader = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;
using CopyWriter = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

inline constexpr std::size_t kCopyBlock = 65536;

// Copies blocks of 64 KiB until the reader gives 0: Progress at the start, at
// most every 150 ms and at the end; "Cancelled" when the flag is set before a
// block, or when the reader or writer fails with "Cancelled" (a wait for the
// server that the flag ended); "NAME: ERROR" when reading or writing fails.
std::expected<void, std::string> copy_with_progress(const CopyReader& reader, const CopyWriter& writer,
                                                    const std::string& name, std::uint64_t done, std::uint64_t total,
                                                    const BrowserEvents& events, const CancelFlag& cancel);

// Terminal output of a login as log text: invalid UTF-8 replaced, CR LF
// becomes LF, any other CR is dropped.
std::string terminal_output_as_log(std::string_view bytes);

}  // namespace kv
