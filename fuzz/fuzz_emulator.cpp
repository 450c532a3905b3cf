// Feeds arbitrary bytes to a screen, in two different splits, without the
// quick text path and with resizes, and checks that the screen stays
// well-formed and that neither the split nor the path matters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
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
