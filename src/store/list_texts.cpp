/*
 * Builds texts and lists item by item from editor rows, name lists, regular expression captures,
 * script messages and bytes. The two row functions write tab-separated lines and flatten
 * whitespace inside each field, so a field cannot add a column or a line of its own. The functions
 * are independent of each other and keep the order of their input.
 */
#include "store/list_texts.hpp"

#include "core/unicode.hpp"
#include "config/field_parsers.hpp"

namespace kv {

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

std::string keyword_rows_text(std::span<const KeywordRow> rows) {
    // The flag, not the row index, decides on the line break: when the first row is blank and
    // skipped, the next one must still start the text without a '\n'.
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
        // An empty value drops its tab as well; parse_key_mapping reads the missing field back as
        // empty. A value of spaces is not empty and is written.
        if (!row.value.empty()) {
            out.push_back('\t');
            out += flatten_whitespace(row.value);
        }
    }
    return out;
}

std::vector<std::string> split_algorithm_list(std::string_view text) {
    std::vector<std::string> names;
    // Empty pieces keep their place: "A, b,,C" gives "a", "b", "" and "c".
    for (std::string_view piece : split_fields(text, ',')) names.push_back(ascii_lower(trim(piece)));
    return names;
}

std::vector<std::optional<std::string>> capture_bytes(std::span<const std::optional<std::string_view>> captures,
                                                      std::size_t first, std::size_t end) {
    std::vector<std::optional<std::string>> out;
    for (std::size_t i = first; i < end; ++i) {
        // Indexes past the last capture count as groups that took no part, so the result has end -
        // first entries whenever first is below end. A group that matched empty text gives an
        // empty string instead of none.
        if (i >= captures.size() || !captures[i]) {
            out.emplace_back();
            continue;
        }
        std::string bytes;
        std::string_view text = *captures[i];
        // next_code_point moves pos forward, which is why the loop has no step. U+00E9, two bytes
        // in UTF-8, becomes the single byte E9; U+20AC keeps only AC.
        for (std::size_t pos = 0; pos < text.size();)
            bytes.push_back(static_cast<char>(next_code_point(text, pos) & 0xFF));
        out.emplace_back(std::move(bytes));
    }
    return out;
}

std::vector<ScriptMessage> script_output_lines(std::string_view script_name, std::span<const ScriptMessage> messages) {
    std::vector<ScriptMessage> lines;
    lines.reserve(messages.size());
    for (const auto& m : messages) {
        std::string line;
        line.reserve(script_name.size() + 2 + m.text.size());
        line.append(script_name).append(": ").append(m.text);
        lines.push_back({m.error, std::move(line)});
    }
    return lines;
}

std::vector<std::string> byte_decimal_texts(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> texts;
    texts.reserve(bytes.size());
    // to_string takes the byte as a number, so 27 gives "27" and not a control character.
    for (auto b : bytes) texts.push_back(std::to_string(b));
    return texts;
}

std::vector<std::string> byte_hex_pairs(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> texts;
    texts.reserve(bytes.size());
    // Each byte is encoded through a span of length one, which keeps the pairs apart: 1B 0A gives
    // "1B" and "0A".
    for (auto b : bytes) texts.push_back(ascii_upper(hex_encode(std::span<const std::uint8_t>(&b, 1))));
    return texts;
}

}  // namespace kv
