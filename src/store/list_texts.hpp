// Small per-item list rules: the rows of the Highlighting and Key Mappings
// editors turned into a profile's text fields, algorithm lists, regular
// expression captures as byte strings, and the texts made of script output
// and of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace kv {

// A row of the Highlighting editor.
struct KeywordRow {
    std::string pattern;
    std::string colour = "#ff0000";
    bool regex = false;
};

// A row of the Key Mappings editor.
struct KeymapRow {
    std::string chord;
    std::string action = "sendline";
    std::string value;
};

// The profile's keywords text: "pattern TAB colour TAB 1|0" a line, rows whose
// pattern is blank left out, TAB/CR/LF inside a field turned into spaces, no
// line break after the last line.
std::string keyword_rows_text(std::span<const KeywordRow> rows);
// The profile's keymap text: "chord TAB action[ TAB value]" a line, the same rules.
std::string keymap_rows_text(std::span<const KeymapRow> rows);

// Comma-separated names, each trimmed and in ASCII lower case; empty pieces stay.
std::vector<std::string> split_algorithm_list(std::string_view text);

// Capture groups first..end-1 of a match: none for a group that took no part,
// else its text with every character reduced to the low 8 bits of its code point.
std::vector<std::optional<std::string>> capture_bytes(std::span<const std::optional<std::string_view>> captures,
                                                      std::size_t first, std::size_t end);

struct ScriptMessage {
    bool error = false;
    std::string text;
};

// "name: text" for each message drained from a running script, flags kept.
std::vector<ScriptMessage> script_output_lines(std::string_view script_name, std::span<const ScriptMessage> messages);

// Each byte in decimal ("27") and as two upper-case hexadecimal digits ("1B").
std::vector<std::string> byte_decimal_texts(std::span<const std::uint8_t> bytes);
std::vector<std::string> byte_hex_pairs(std::span<const std::uint8_t> bytes);

// One row of the BBS lists editor.
struct ListEditorRow {
    std::string name;
    std::string url;
};

// The rows of the lists editor, from the current list sources (any record with
// name and url texts).
template <class Source>
std::vector<ListEditorRow> list_editor_rows(std::span<const Source> sources) {
    std::vector<ListEditorRow> rows;
    rows.reserve(sources.size());
    for (const auto& s : sources) rows.push_back({s.name, s.url});
    return rows;
}

// The list sources after editing: a row whose trimmed name and address equal
// those of a current source keeps that whole source (its download state
// included); any other row becomes a new source with only name and url set.
template <class Source>
std::vector<Source> rebuild_list_sources(std::span<const ListEditorRow> rows, std::span<const Source> current) {
    std::vector<Source> result;
    result.reserve(rows.size());
    for (const auto& row : rows) {
        std::string_view name = trim(row.name), url = trim(row.url);
        const Source* found = nullptr;
        for (const auto& s : current)
            if (s.name == name && s.url == url) {
                found = &s;
                break;
            }
        if (found) {
            result.push_back(*found);
        } else {
            Source fresh{};
            fresh.name = std::string(name);
            fresh.url = std::string(url);
            result.push_back(std::move(fresh));
        }
    }
    return result;
}

}  // namespace kv
