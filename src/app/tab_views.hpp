// What the commands need of the terminal widget's state of each tab (its
// selection, find match and scroll position), which the window keeps beside
// the application object. The window hands in its views; tests hand in a
// plain record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kv {

struct EmulatorScreen;

// A found text: absolute line (buffer line plus the lines the grid dropped),
// column and length in columns, and the text searched for (empty when not
// known), by which the view tells whether the cells still hold it.
struct ViewMatch {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::uint64_t length = 0;
    std::string text;
    bool operator==(const ViewMatch&) const = default;
};

class TabViews {
public:
    virtual ~TabViews() = default;
    // The selected text of the tab's view; none without a selection.
    virtual std::optional<std::string> selected_text(std::uint64_t tab_id, const EmulatorScreen& screen) = 0;
    virtual std::optional<ViewMatch> find_match(std::uint64_t tab_id) = 0;
    virtual void set_find_match(std::uint64_t tab_id, std::optional<ViewMatch> match) = 0;
    virtual void set_scroll_offset(std::uint64_t tab_id, std::uint64_t rows) = 0;
    // A new, empty view: selection, find match, textures, scroll position and
    // mouse state dropped.
    virtual void reset_view(std::uint64_t tab_id) = 0;
    // Searches the active grid for the text after (or before) a buffer
    // position; gives the buffer line, column and length of the match.
    virtual std::optional<ViewMatch> search(const EmulatorScreen& screen, std::string_view text,
                                            std::optional<std::pair<std::uint64_t, std::uint64_t>> previous,
                                            bool forward) = 0;
    // Every line of scrollback and screen.
    virtual std::string all_text(const EmulatorScreen& screen) = 0;
};

}  // namespace kv
