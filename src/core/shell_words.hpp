// Splitting a command line into words the way a POSIX shell quotes them, with
// no expansion of any kind: white space separates words; 'single quotes' keep
// everything literally; "double quotes" keep everything but a backslash before
// $ ` " \ or a line break; a backslash outside quotes keeps the next character
// (and a backslash-newline pair disappears). Nothing is ever run.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class ShellSplitError {
    UnmatchedQuote,     // a quote that is never closed
    TrailingBackslash,  // a backslash as the last character
};

std::expected<std::vector<std::string>, ShellSplitError> split_shell_words(std::string_view text);

}  // namespace kv
