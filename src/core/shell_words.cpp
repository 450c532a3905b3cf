#include "core/shell_words.hpp"

namespace kv {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_plain(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<std::vector<std::string>> split_shell_words(std::string_view text, ShellComments comments) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has begun, possibly empty ("" or '')
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '#' && !in_word && comments == ShellComments::Honour) {
            const std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
        } else if (is_blank(c)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
        } else if (c == '\'') {
            std::size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            word.append(text.substr(i + 1, end - i - 1));
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < text.size()) {
                    char e = text[i + 1];
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word.push_back(e);
                        i += 2;
                        continue;
                    }
                }
                word.push_back(d);
                ++i;
            }
            if (!closed) return std::nullopt;
            in_word = true;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) {
                word.push_back('\\');  // a lone backslash at the end stays as it is
                in_word = true;
                ++i;
            } else if (text[i + 1] == '\n') {
                i += 2;
            } else {
                word.push_back(text[i + 1]);
                in_word = true;
                i += 2;
            }
        } else {
            word.push_back(c);
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::string shell_quote(std::string_view value) {
    if (value.empty()) return "''";
    bool plain = true;
    for (char c : value) plain = plain && is_plain(c);
    if (plain) return std::string(value);
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace kv
