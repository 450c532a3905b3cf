#include "core/shell_words.hpp"

#include <optional>

namespace kv {

std::expected<std::vector<std::string>, ShellSplitError> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::optional<std::string> word;  // set once a word has started, even an empty quoted one
    std::size_t i = 0;
    auto current = [&]() -> std::string& {
        if (!word) word.emplace();
        return *word;
    };
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (word) words.push_back(std::move(*word));
            word.reset();
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) return std::unexpected(ShellSplitError::TrailingBackslash);
            if (text[i + 1] != '\n') current().push_back(text[i + 1]);
            i += 2;
        } else if (c == '\'') {
            std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::unexpected(ShellSplitError::UnmatchedQuote);
            current().append(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            std::string& w = current();
            ++i;
            for (;;) {
                if (i >= text.size()) return std::unexpected(ShellSplitError::UnmatchedQuote);
                char d = text[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < text.size()) {
                    char e = text[i + 1];
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        w.push_back(e);
                        i += 2;
                        continue;
                    }
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                w.push_back(d);
                ++i;
            }
        } else {
            current().push_back(c);
            ++i;
        }
    }
    if (word) words.push_back(std::move(*word));
    return words;
}

}  // namespace kv
