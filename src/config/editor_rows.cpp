/*
 * Converts editor rows to the line-and-TAB text kept in a profile and back. Writing drops rows
 * whose first field is blank and flattens whitespace inside fields, so that a stray TAB or line
 * break cannot split a row. Reading walks the lines that are not blank, splits each at its TABs
 * and fills in missing fields as empty or false.
 */
#include "config/editor_rows.hpp"

namespace kv {

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

// Calls f with each line of the text that is not blank, without its line end.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without the npos check, end + 1 would wrap to 0 and the last line would be read again
        // forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!blank(line)) f(line);
    }
}

// The line's TAB-separated fields.
std::vector<std::string_view> tab_fields(std::string_view line) {
    // There is at least one field, even for an empty line, so callers may use fields[0] unchecked;
    // "a", TAB, TAB, "b" gives "a", "" and "b".
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

}  // namespace

std::string keyword_rows_text(std::span<const KeywordRow> rows) {
    std::string out;
    // Tracks rows written rather than the row index, so skipped rows at the start leave no empty
    // line.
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
        // An empty value is left out together with its TAB; keymap_rows_of reads the two-field
        // line back as an empty value.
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

std::vector<KeywordRow> keyword_rows_of(std::string_view text) {
    std::vector<KeywordRow> rows;
    for_each_line(text, [&](std::string_view line) {
        const auto fields = tab_fields(line);
        KeywordRow row;
        row.pattern = std::string(fields[0]);
        // A missing colour becomes empty, replacing the "#ff0000" that a new KeywordRow starts
        // with.
        row.colour = fields.size() > 1 ? std::string(fields[1]) : std::string();
        row.regex = fields.size() > 2 && trim(fields[2]) == "1";
        rows.push_back(std::move(row));
    });
    return rows;
}

std::vector<KeymapRow> keymap_rows_of(std::string_view text) {
    std::vector<KeymapRow> rows;
    for_each_line(text, [&](std::string_view line) {
        const auto fields = tab_fields(line);
        KeymapRow row;
        row.chord = std::string(trim(fields[0]));
        row.action = fields.size() > 1 ? std::string(trim(fields[1])) : std::string();
        // Unlike chord and action, the value is not trimmed, so spaces at its ends survive.
        row.value = fields.size() > 2 ? std::string(fields[2]) : std::string();
        rows.push_back(std::move(row));
    });
    return rows;
}

}  // namespace kv
