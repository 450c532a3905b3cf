// The emulator state of one terminal: the primary grid with its scrollback and
// the alternate grid, attributes, modes, tab stops, titles and placed images,
// with the escape-sequence parser's state. Bytes enter through feed_bytes; the
// rest of the program reads the fields and the queries below.
//
// A screen belongs to its terminal tab and is used only by the thread that
// holds the application lock; it has no lock of its own. The emulator never
// answers the host: terminal queries are the incoming filter's job.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/grid.hpp"
#include "emulator/image.hpp"
#include "emulator/parser.hpp"
#include "emulator/row.hpp"
#include "emulator/sixel_hook.hpp"

namespace kv {

// Bits of EmulatorScreen::modes.
inline constexpr std::uint8_t kModeAppKeypad = 0x01;       // DECKPAM / mode 66
inline constexpr std::uint8_t kModeAppCursor = 0x02;       // DECCKM (mode 1)
inline constexpr std::uint8_t kModeCursorHidden = 0x04;    // mode 25 reset
inline constexpr std::uint8_t kModeAltScreen = 0x08;       // modes 47, 1047, 1049
inline constexpr std::uint8_t kModeBracketedPaste = 0x10;  // mode 2004

// EmulatorScreen::mouse_mode.
inline constexpr std::uint8_t kMouseOff = 0;
inline constexpr std::uint8_t kMouseX10 = 1;          // mode 9
inline constexpr std::uint8_t kMousePressRelease = 2;  // mode 1000
inline constexpr std::uint8_t kMouseButtonMotion = 3;  // mode 1002
inline constexpr std::uint8_t kMouseAnyMotion = 4;     // mode 1003

// EmulatorScreen::mouse_encoding.
inline constexpr std::uint8_t kMouseEncodingDefault = 0;
inline constexpr std::uint8_t kMouseEncodingUtf8 = 1;  // mode 1005
inline constexpr std::uint8_t kMouseEncodingSgr = 2;   // mode 1006

// Character sets of EmulatorScreen::charsets.
inline constexpr std::uint8_t kCharsetAscii = 0;
inline constexpr std::uint8_t kCharsetDecGraphics = 1;
inline constexpr std::uint8_t kCharsetUk = 2;

inline constexpr std::uint32_t kNoLastChar = 0xFFFFFFFF;

struct SingleShift {
    bool pending = false;
    std::uint8_t set = 0;  // the G set (2 or 3) it invokes for one character
};

// What a screen shows besides its grids' rows: the cursor of the active grid
// and the modes and counters that change its look, as take_screen_changes
// last found them.
struct ScreenLook {
    CursorPos cursor;
    std::uint8_t modes = 0;
    std::uint8_t cursor_style = 0;
    std::uint8_t mouse_mode = 0;
    bool reverse_video = false;
    std::uint64_t audible_bells = 0;
    std::uint64_t visual_bells = 0;
    friend bool operator==(const ScreenLook&, const ScreenLook&) = default;
};

// How a screen is built; kept through a full reset.
struct ScreenOptions {
    // Runs of plain text skip the general per-character path. Off only where
    // the two paths are compared (they give the same screen).
    bool quick_paths = true;
};

struct EmulatorScreen {
    Grid primary_grid;
    Grid alternate_grid;  // no rows and no scrollback until first used
    std::string title;
    std::string icon_name;
    std::vector<bool> tab_stops;  // one per column
    ImageQueue images;            // oldest first
    std::uint64_t audible_bell_count = 0;
    std::uint64_t visual_bell_count = 0;
    std::uint64_t error_count = 0;  // rejected characters and unhandled controls
    std::unique_ptr<SixelState, SixelStateDeleter> sixel_decoder;
    std::uint32_t last_char = kNoLastChar;  // for REP
    std::uint16_t cell_pixel_width = 10;
    std::uint16_t cell_pixel_height = 20;
    SingleShift single_shift;
    CellAttrs attrs;        // given to written and erased cells
    CellAttrs saved_attrs;  // saved with the cursor
    // The underline colours that cells name (CellAttrs::underline_colour),
    // each added when a host first sets it; an entry keeps its place while
    // the screen lives, so cells in the history keep their colour. At most
    // CellAttrs::kMaxUnderlineColours.
    std::vector<CellColour> underline_colours;
    bool insert_mode = false;
    bool newline_mode = false;
    bool autowrap = true;
    bool reverse_video = false;
    bool column_mode_132 = false;
    bool left_right_margin_mode = false;
    bool sixel_scrolling = true;
    std::uint8_t mouse_encoding = kMouseEncodingDefault;
    std::array<std::uint8_t, 4> charsets{};  // G0..G3
    std::uint8_t active_charset = 0;
    std::array<std::uint8_t, 4> saved_charsets{};
    std::uint8_t saved_active_charset = 0;
    std::uint8_t mouse_mode = kMouseOff;
    std::uint8_t cursor_style = 0;  // DECSCUSR 0..6
    std::uint8_t modes = 0;         // kMode* bits
    Parser parser;                  // byte-entry state; kept by the full reset
    ScreenOptions options;          // kept by the full reset
    // Something shown besides the grids' rows and the look (a title, an
    // image) changed since take_screen_changes, and the look it last found.
    bool changed = true;
    ScreenLook seen;
};

// The largest screen: a size from outside (a profile, a script, a host) is
// cut to it, so no request can ask for more memory than this holds.
inline constexpr std::uint16_t kMaxScreenRows = 1000;
inline constexpr std::uint16_t kMaxScreenColumns = 1000;

// Construction and sizing. Callers pass at least 2 rows, 10 columns and at most
// 1,000,000 scrollback rows; rows and columns are held to 1 and to
// kMaxScreenRows and kMaxScreenColumns whatever is passed.
EmulatorScreen new_screen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_limit,
                          ScreenOptions options = {});
// The same; the parser starts in its ground state.
inline EmulatorScreen new_emulator(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_limit) {
    return new_screen(rows, cols, scrollback_limit);
}
// Resizes both grids and the tab stops (no reflow). When the primary grid
// shrinks past its cursor line, its top rows move into the scrollback and the
// cursor moves up with them, so the cursor line and the lines above it stay;
// only rows below the cursor are cut.
void set_screen_size(EmulatorScreen& screen, std::uint16_t rows, std::uint16_t cols);
// The cell size in device pixels used to place images (each at least 1).
void set_cell_pixel_size(EmulatorScreen& screen, std::uint16_t width, std::uint16_t height);
// Writes one printable character at the cursor of the active grid with attrs.
void write_char(EmulatorScreen& screen, char32_t c);

// Whether what the screen shows (the rows and history of either grid, the
// cursor, the modes that change its look, the titles, the images, the bells)
// may differ from when this was last asked; each call starts over. Text
// written again as the cells hold it, erasing what is blank already, cursor
// moves that end where they started and sequences that change nothing shown
// leave it false.
bool take_screen_changes(EmulatorScreen& screen);

// Byte entry: runs every byte through the parser; never fails.
void feed_bytes(EmulatorScreen& screen, std::span<const std::uint8_t> bytes);
void feed_bytes(EmulatorScreen& screen, std::string_view bytes);

// The active grid: the alternate one while kModeAltScreen is set.
inline bool alternate_screen_active(const EmulatorScreen& screen) { return (screen.modes & kModeAltScreen) != 0; }
inline Grid& active_grid(EmulatorScreen& screen) {
    return alternate_screen_active(screen) ? screen.alternate_grid : screen.primary_grid;
}
inline const Grid& active_grid(const EmulatorScreen& screen) {
    return alternate_screen_active(screen) ? screen.alternate_grid : screen.primary_grid;
}
// The cursor of the active grid (0-based; the column may be the pending-wrap column).
inline CursorPos cursor_position(const EmulatorScreen& screen) { return active_grid(screen).cursor; }
inline bool mode_set(const EmulatorScreen& screen, std::uint8_t mode_bit) { return (screen.modes & mode_bit) != 0; }

// Reads by line number on the active grid: the scrollback rows first (oldest
// at 0), then the visible rows; the scroll offset does not matter.
std::size_t line_count(const EmulatorScreen& screen);
std::optional<Cell> cell_at(const EmulatorScreen& screen, std::size_t line, std::size_t col);
// The code points of that cell as UTF-8 (its marks included); none outside the lines.
std::optional<std::string> cell_text_at(const EmulatorScreen& screen, std::size_t line, std::size_t col);
bool row_wrapped_at(const EmulatorScreen& screen, std::size_t line);
std::uint8_t row_line_size_at(const EmulatorScreen& screen, std::size_t line);
std::vector<ImageSpan> row_spans_at(const EmulatorScreen& screen, std::size_t line);
std::optional<Row> row_at(const EmulatorScreen& screen, std::size_t line);
// The same into out, reusing its storage; false (out untouched) past the last line.
bool row_at_into(const EmulatorScreen& screen, std::size_t line, Row& out);
// row_text of the line, appended to text (nothing beyond the last line).
void line_text(const EmulatorScreen& screen, std::size_t line, std::uint16_t start, std::uint16_t width,
               std::string& text);
// The text of a scrollback line stored as one ASCII character a cell (the
// text line_text gives for it), read in place; none for any other line.
// Valid until the screen next changes.
std::optional<std::string_view> line_ascii_text(const EmulatorScreen& screen, std::size_t line);
std::shared_ptr<const SixelImage> image_by_id(const EmulatorScreen& screen, std::uint64_t id);

// Reads of the view (scroll offset applied) of the active grid.
std::uint8_t visible_line_size(const EmulatorScreen& screen, std::size_t i);

// The text of each row of the view, top first, from column start for width
// columns; each row's text is built only when it is read.
class RowsText {
public:
    class iterator {
    public:
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const RowsText* owner, std::size_t i) : owner_(owner), i_(i) {}
        std::string operator*() const { return (*owner_)[i_]; }
        iterator& operator++() { ++i_; return *this; }
        iterator operator++(int) { auto old = *this; ++i_; return old; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

    private:
        const RowsText* owner_ = nullptr;
        std::size_t i_ = 0;
    };
    RowsText(const Grid& grid, std::uint16_t start, std::uint16_t width) : grid_(&grid), start_(start), width_(width) {}
    std::size_t size() const { return grid_->rows.size(); }
    std::string operator[](std::size_t i) const;
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    const Grid* grid_;
    std::uint16_t start_;
    std::uint16_t width_;
};
inline RowsText rows_text(const EmulatorScreen& screen, std::uint16_t start, std::uint16_t width) {
    return RowsText(active_grid(screen), start, width);
}

}  // namespace kv
