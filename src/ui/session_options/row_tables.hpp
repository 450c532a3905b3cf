// What the Highlighting and Key Mappings pages share: the rows of a table
// kept between frames for the profile text they were made from, the table
// grid of four columns, and the row buttons' action applied to the rows.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "ui/session_options/form_widgets.hpp"
#include "ui/session_options/widget_memory.hpp"

namespace kv {

// The rows of a table and the profile text they stand for. Rows the text
// cannot hold yet (a new row without its pattern or key) live on here as
// long as the text is not changed from elsewhere.
template <class Row>
struct RowCache {
    std::string source;
    std::vector<Row> rows;
};

// The rows kept under the id when they stand for `text`, else the text's own.
template <class Row, class Parse>
std::vector<Row> cached_rows(ImGuiID id, const std::string& text, Parse parse) {
    if (const auto* cache = widget_memory_of<RowCache<Row>>(id); cache && cache->source == text) return cache->rows;
    return parse(text);
}

template <class Row>
void keep_rows(ImGuiID id, std::string source, std::vector<Row> rows) {
    widget_memory(id) = RowCache<Row>{std::move(source), std::move(rows)};
}

// Moves or removes the row the action names; true when the rows changed.
template <class Row>
bool apply_row_action(std::vector<Row>& rows, const std::optional<RowAction>& action) {
    if (!action || action->index >= rows.size()) return false;
    const std::size_t i = action->index;
    switch (action->operation) {
        case RowOperation::Remove:
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        case RowOperation::Up:
            if (i == 0) return false;
            std::swap(rows[i], rows[i - 1]);
            return true;
        case RowOperation::Down:
            if (i + 1 >= rows.size()) return false;
            std::swap(rows[i], rows[i + 1]);
            return true;
    }
    return false;
}

// A grid of four columns, 8 points between columns and 6 between rows.
class RowTable {
public:
    explicit RowTable(const char* id);
    ~RowTable();
    RowTable(const RowTable&) = delete;
    RowTable& operator=(const RowTable&) = delete;
    bool open() const { return open_; }
    // The header row: the four column titles in strong text.
    void header(const char* const (&titles)[4]);

private:
    bool open_ = false;
};

// A one-line text field of a table cell bound to `text`, `width` by 22
// points; recorded with the column title and the profile field it ends up in.
bool cell_text(const char* id, std::string& text, float width, const char* hint, const char* column, const char* key,
               bool monospace = false);

}  // namespace kv
