// Command-line words in the manner of a POSIX shell, without any expansion:
// splitting a typed argument text into words, and quoting a value so that a
// shell reads it back as exactly one word.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Splits the text at unquoted white space. Single quotes keep their text as
// it stands; inside double quotes a backslash escapes only $ ` " \ and a line
// break; outside quotes a backslash escapes the next character (a backslash
// before a line break joins the lines). Nothing is expanded. A "#" that
// begins a word starts a comment to the end of the line only when comments
// are honoured. None when a quote is left open.
enum class ShellComments : bool { Literal, Honour };
std::optional<std::vector<std::string>> split_shell_words(std::string_view text,
                                                         ShellComments comments = ShellComments::Literal);

// The value as one shell word: unchanged when it consists only of letters,
// digits and _ @ % + = : , . / -, otherwise in single quotes (a single quote
// inside becomes '\''). The empty value gives ''.
std::string shell_quote(std::string_view value);

}  // namespace kv
