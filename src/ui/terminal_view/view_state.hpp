// The terminal widget's state of one tab and the requests it hands back to
// the frame. No toolkit here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/text.hpp"
#include "gui/frame_damage.hpp"
#include "gui/image_cache.hpp"

namespace kv {

struct EmulatorScreen;
class CellImage;

// A stream selection between two cells. Lines are absolute: the buffer line
// (scrollback first, oldest at 0, then the visible rows) plus the lines the
// grid has dropped so far, so a selection stays on its text as old lines go.
// The end may lie before the start.
struct Selection {
    std::uint64_t start_line = 0;
    std::uint64_t start_column = 0;
    std::uint64_t end_line = 0;
    std::uint64_t end_column = 0;
    bool operator==(const Selection&) const = default;
};

struct FindMatch {
    std::uint64_t line = 0;  // absolute, as above
    std::uint64_t column = 0;
    std::uint64_t length = 0;  // columns
    // The key characters of the text found (pattern_keys): the match lasts
    // while its cells hold them. Empty: not known, and the match stays.
    std::u32string keys;
    bool operator==(const FindMatch&) const = default;
};

struct ImageTexture {
    TextureHandle handle = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What a selection's cells on the live screen held when it was made, line
// by line (absolute lines, as above): the selection lasts while they hold it
// (drop_selection_of_changed_text, selection.hpp).
struct SelectionHold {
    Selection of;
    std::vector<std::pair<std::uint64_t, std::u32string>> lines;
};

struct TerminalView {
    std::optional<Selection> selection;
    std::optional<SelectionHold> selection_hold;
    std::optional<FindMatch> find_match;
    std::map<std::uint64_t, ImageTexture> image_textures;  // by image id
    std::uint64_t scroll_offset = 0;  // rows scrolled back from the bottom
    std::uint64_t seen_new_lines = 0;
    float wheel_remainder = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> last_report_cell;  // column, row
    bool button_down = false;
    std::uint8_t button_code = 0;  // 0 left, 1 middle, 2 right
    bool suppress_text = false;
    // A primary press on the text, waiting to become a drag or a click: the
    // press position (window coordinates); and whether a drag selects.
    std::optional<std::pair<float, float>> press_point;
    bool selecting = false;
    std::uint8_t press_clicks = 1;  // 2: that press made a double click, 3: a triple click
    std::optional<double> last_double_click;  // toolkit time of the last double click
    // The widget took the keyboard focus (clicked, dragged or asked to) and
    // nothing else has taken it since.
    bool keyboard_focus = false;
    // The toolkit frame, and the context (window) it belongs to, in which
    // the widget last held the keyboard (took the frame's keys), if it did.
    std::optional<int> keys_frame;
    const void* keys_context = nullptr;
    // Where the rows were last painted, to tell the window how far they
    // moved since; a moved view starts without it.
    struct PaintedRows {
        float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
        float cell_height = 0;
        std::uint64_t first_line = 0;  // absolute, as above
        bool alternate = false;        // on the alternate screen
        bool operator==(const PaintedRows&) const = default;
    };
    std::optional<PaintedRows> painted_rows;
    // The cell the cursor was last drawn in over the rows' picture
    // (framebuffer pixels), so the window can show the cell it left at once.
    std::optional<DamageRect> cursor_cell;
    // The rows' picture and its texture, kept from frame to frame.
    std::unique_ptr<CellImage> row_picture;

    TerminalView();
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;
    TerminalView(TerminalView&& other) noexcept;
    TerminalView& operator=(TerminalView&& other) noexcept;
    // Gives its image textures back to the texture host.
    ~TerminalView();
};

// One request of the widget (or of the terminal context menu), carried out
// by the frame after drawing.
struct TerminalAction {
    struct SendTyped { Bytes bytes; bool operator==(const SendTyped&) const = default; };
    struct SendBytes { Bytes bytes; bool operator==(const SendBytes&) const = default; };
    struct AllowHostClipboard { bool operator==(const AllowHostClipboard&) const = default; };
    struct SendText { std::string text; bool operator==(const SendText&) const = default; };
    struct Paste { std::optional<std::string> text; bool operator==(const Paste&) const = default; };
    struct CopySelection { bool operator==(const CopySelection&) const = default; };
    struct CopyText { std::string text; bool operator==(const CopyText&) const = default; };
    struct SelectAll { bool operator==(const SelectAll&) const = default; };
    struct ClearScrollback { bool operator==(const ClearScrollback&) const = default; };
    struct OpenFind { bool operator==(const OpenFind&) const = default; };
    struct RunMapping {
        std::string action;
        std::string value;
        bool operator==(const RunMapping&) const = default;
    };
    std::variant<SendTyped, SendBytes, AllowHostClipboard, SendText, Paste, CopySelection, CopyText, SelectAll,
                 ClearScrollback, OpenFind, RunMapping>
        value;
    bool operator==(const TerminalAction&) const = default;
};

using TerminalActions = std::vector<TerminalAction>;

// Lines of history above the visible rows of the active grid.
std::uint64_t scrollback_length(const EmulatorScreen& screen);

}  // namespace kv
