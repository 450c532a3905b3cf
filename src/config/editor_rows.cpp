#include "config/editor_rows.hpp"

namespace kv {

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

std::string keyword_rows_text(std::span<const KeywordRow> rows) {
    std::string out;
    bool first = true;
    for (const auto& row : rows) {
        if (blank(row.pattern)) continue;
        if (!first) out.push_back('\n');
        first = false;
        out += flatten_whitespace(row.pattern);
        out.push_back('\t');
        out += flatten_whitespace(row.colour);
        out += row.regex ? "\t1" : "\t0";
    }
    return out;
}

std::string keymap_rows_text(std::span<const KeymapRow> rows) {
    std::string out;
    bool first = true;
    for (const auto& row : rows) {
        if (blank(row.chord)) continue;
        if (!first) out.push_back('\n');
        first = false;
        out += flatten_whitespace(row.chord);
        out.push_back('\t');
        out += flatten_whitespace(row.action);
        if (!row.value.empty()) {
            out.push_back('\t');
            out += flatten_whitespace(row.value);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> button_bar_choices(std::span<const ButtonBar> bars) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(bars.size());
    for (const auto& b : bars) out.emplace_back(b.id, b.name);
    return out;
}

}  // namespace kv
