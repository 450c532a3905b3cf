// Feeds arbitrary bytes to a screen, in two different splits, without the
// quick text path and with resizes, and checks that the screen stays
// well-formed, that neither the split nor the path matters, and that a part
// that reports no change of what the screen shows changed nothing shown.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "emulator/screen.hpp"
#include "screen_compare.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_row(const kv::Row& row, std::size_t width, std::size_t underline_colours) {
    check(row.cells.size() == width);
    check(row.line_size <= 3);
    check(kv::detail::plain_claim_holds(row));
    for (std::size_t col = 0; col < row.cells.size(); ++col) {
        const kv::Cell& c = row.cells[col];
        check((c.len & 0x30) == 0 && c.spare == 0);
        check(c.count() <= kv::Cell::kMaxChars);
        check(c.count() != 0 || c.ch == 0);
        check(c.attrs.underline_colour() <= underline_colours);
        if (c.has_marks()) {
            // Every mark in use is there, and nothing past them.
            const char32_t* marks = kv::cell_marks(row, col);
            check(marks != nullptr);
            for (int k = 0; k < kv::Cell::kMaxChars - 1; ++k) check((marks[k] != 0) == (k < c.count() - 1));
        }
    }
}

void check_grid(const kv::Grid& g, bool allocated, std::size_t underline_colours) {
    check(g.row_count >= 1 && g.col_count >= 1);
    if (allocated) {
        check(g.rows.size() == g.row_count);
        for (const kv::Row& r : g.rows) check_row(r, g.col_count, underline_colours);
    }
    check(g.cursor.row < g.row_count);
    check(g.cursor.col <= g.col_count);
    check(g.scroll_top <= g.scroll_bottom && g.scroll_bottom < g.row_count);
    check(g.left_margin <= g.right_margin && g.right_margin < g.col_count);
    check(g.left_margin < g.right_margin || g.col_count == 1);
    check(g.scroll_offset <= g.scrollback.size());
    check(g.scrollback.size() <= g.scrollback_limit);
    std::size_t n = g.scrollback.size();
    for (std::size_t i = n > 3 ? n - 3 : 0; i < n; ++i) {
        kv::Row r = g.scrollback.row(i);
        check_row(r, r.cells.size(), underline_colours);
    }
}

void check_screen(const kv::EmulatorScreen& s) {
    const std::size_t underline_colours = s.underline_colours.size();
    check(underline_colours <= kv::CellAttrs::kMaxUnderlineColours);
    check(s.attrs.underline_colour() <= underline_colours && s.saved_attrs.underline_colour() <= underline_colours);
    check_grid(s.primary_grid, true, underline_colours);
    check_grid(s.alternate_grid, !s.alternate_grid.rows.empty() || kv::alternate_screen_active(s), underline_colours);
    check(s.tab_stops.size() == s.primary_grid.col_count);
    check(s.active_charset < 4);
}

bool same(const kv::EmulatorScreen& a, const kv::EmulatorScreen& b) {
    return same_rows(a, a.primary_grid.rows, b, b.primary_grid.rows) &&
           same_rows(a, a.alternate_grid.rows, b, b.alternate_grid.rows) &&
           a.primary_grid.cursor == b.primary_grid.cursor && a.alternate_grid.cursor == b.alternate_grid.cursor &&
           a.primary_grid.scrollback.size() == b.primary_grid.scrollback.size() && a.modes == b.modes &&
           a.attrs == b.attrs && a.underline_colours == b.underline_colours && a.title == b.title &&
           a.error_count == b.error_count;
}

// What a screen shows: after a part of the stream that reports no change
// it must be as it was.
struct Shown {
    std::vector<kv::Row> primary, alternate;
    std::size_t primary_history = 0, alternate_history = 0;
    std::uint64_t primary_dropped = 0, alternate_dropped = 0;
    kv::CursorPos cursor;
    std::uint8_t modes = 0, cursor_style = 0, mouse_mode = 0;
    bool reverse_video = false;
    std::string title, icon_name;
    std::size_t images = 0;
    std::uint64_t bells = 0, visual_bells = 0;
    bool operator==(const Shown&) const = default;
};

Shown shown(const kv::EmulatorScreen& s) {
    return Shown{rows_by_queue_place(s, s.primary_grid.rows), rows_by_queue_place(s, s.alternate_grid.rows),
                 s.primary_grid.scrollback.size(), s.alternate_grid.scrollback.size(), s.primary_grid.dropped_rows,
                 s.alternate_grid.dropped_rows, kv::cursor_position(s), s.modes, s.cursor_style, s.mouse_mode,
                 s.reverse_video, s.title, s.icon_name, s.images.size(), s.audible_bell_count, s.visual_bell_count};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    auto rows = static_cast<std::uint16_t>(1 + data[0] % 40);
    auto cols = static_cast<std::uint16_t>(1 + data[1] % 150);
    std::size_t scrollback = data[2] % 64;
    std::size_t split = data[3];
    std::span<const std::uint8_t> bytes(data + 4, size - 4);
    split = bytes.empty() ? 0 : split % bytes.size();

    kv::EmulatorScreen whole = kv::new_screen(rows, cols, scrollback);
    kv::feed_bytes(whole, bytes);
    check_screen(whole);

    kv::EmulatorScreen parts = kv::new_screen(rows, cols, scrollback);
    kv::feed_bytes(parts, bytes.subspan(0, split));
    kv::feed_bytes(parts, bytes.subspan(split));
    check(same(whole, parts));

    // Read by read, as a tab takes output (the first reads of it): a read
    // that reports no change leaves what the screen shows as it was.
    kv::EmulatorScreen reads = kv::new_screen(rows, cols, scrollback);
    (void)kv::take_screen_changes(reads);
    Shown last = shown(reads);
    const std::size_t step = 1 + split % 32;
    for (std::size_t at = 0, n = 0; at < bytes.size() && n < 256; at += step, ++n) {
        kv::feed_bytes(reads, bytes.subspan(at, std::min(step, bytes.size() - at)));
        const bool changed = kv::take_screen_changes(reads);
        Shown now = shown(reads);
        if (!changed) check(now == last);
        last = std::move(now);
    }

    // The quick text path leaves the screen the general path leaves.
    kv::EmulatorScreen general = kv::new_screen(rows, cols, scrollback, kv::ScreenOptions{.quick_paths = false});
    kv::feed_bytes(general, bytes);
    check(same(whole, general));

    // Resizes in the middle of the stream keep the screen well-formed.
    kv::EmulatorScreen resized = kv::new_screen(rows, cols, scrollback);
    kv::feed_bytes(resized, bytes.subspan(0, split));
    kv::set_screen_size(resized, static_cast<std::uint16_t>(1 + split % 30), static_cast<std::uint16_t>(1 + split % 97));
    check_screen(resized);
    kv::feed_bytes(resized, bytes.subspan(split));
    check_screen(resized);
    return 0;
}
