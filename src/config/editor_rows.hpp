// The rows of the list editors and option windows turned into what the
// records keep: the Highlighting and Key Mappings editors into a profile's text
// fields, the BBS lists editor into list sources, and the button bars into the
// choices the option windows offer.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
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

// The rows of a keywords text: one per line that is not blank (a CR before
// the LF dropped); pattern and colour as they stand, the colour empty when
// the line has no TAB, regex only for a third field that is "1" once
// trimmed. Further fields are ignored.
std::vector<KeywordRow> keyword_rows_of(std::string_view text);
// The rows of a keymap text: chord and action trimmed (the action empty when
// the line has no TAB), the value as it stands up to the next TAB.
std::vector<KeymapRow> keymap_rows_of(std::string_view text);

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

// (id, name) of each button bar, in list order.
std::vector<std::pair<std::string, std::string>> button_bar_choices(std::span<const ButtonBar> bars);

}  // namespace kv
