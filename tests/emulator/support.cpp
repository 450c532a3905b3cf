#include "support.hpp"

namespace kv::test {

namespace {

void dump_attrs(const CellAttrs& a, std::string& out) {
    for (std::uint8_t b : {a.fg.tag, a.fg.value[0], a.fg.value[1], a.fg.value[2], a.bg.tag, a.bg.value[0],
                           a.bg.value[1], a.bg.value[2], a.style, a.flags}) {
        out += std::to_string(b);
        out += ',';
    }
}

// Image ids come from one counter for the whole process, so a span names its
// image by the image's place in the screen's queue ("gone" once dropped): two
// screens fed the same bytes dump alike.
std::string image_ref(const ImageQueue& images, std::uint64_t id) {
    for (std::size_t i = 0; i < images.size(); ++i)
        if (images[i].id == id) return "q" + std::to_string(i);
    return "gone";
}

void dump_row(const Row& row, const ImageQueue& images, std::string& out) {
    out += "row w=" + std::to_string(row.wrapped) + " ls=" + std::to_string(row.line_size) + " n=" +
           std::to_string(row.cells.size()) + ":";
    for (std::size_t col = 0; col < row.cells.size(); ++col) {
        const Cell& c = row.cells[col];
        out += std::to_string(c.len) + "/";
        char32_t codes[Cell::kMaxChars] = {c.ch, 0, 0, 0, 0, 0};
        cell_code_points(row, col, codes);
        for (char32_t ch : codes) out += std::to_string(static_cast<std::uint32_t>(ch)) + ".";
        dump_attrs(c.attrs, out);
        out += '|';
    }
    for (const ImageSpan& sp : row.image_spans) {
        out += " span " + image_ref(images, sp.image_id) + "," + std::to_string(sp.first_col) + "," +
               std::to_string(sp.width) + "," + std::to_string(sp.image_row);
    }
    out += '\n';
}

void dump_grid(const Grid& g, const ImageQueue& images, std::string& out) {
    out += "grid " + std::to_string(g.row_count) + "x" + std::to_string(g.col_count) + " cur " +
           std::to_string(g.cursor.row) + "," + std::to_string(g.cursor.col) + " saved " +
           std::to_string(g.saved_cursor.row) + "," + std::to_string(g.saved_cursor.col) + " region " +
           std::to_string(g.scroll_top) + "-" + std::to_string(g.scroll_bottom) + " margins " +
           std::to_string(g.left_margin) + "-" + std::to_string(g.right_margin) + " origin " +
           std::to_string(g.origin_mode) + std::to_string(g.saved_origin_mode) + " offset " +
           std::to_string(g.scroll_offset) + " dropped " + std::to_string(g.dropped_rows) + " limit " +
           std::to_string(g.scrollback_limit) + "\n";
    for (std::size_t i = 0; i < g.scrollback.size(); ++i) dump_row(g.scrollback.row(i), images, out);
    out += "--\n";
    for (const Row& r : g.rows) dump_row(r, images, out);
}

}  // namespace

std::string dump(const EmulatorScreen& s) {
    std::string out;
    dump_grid(s.primary_grid, s.images, out);
    dump_grid(s.alternate_grid, s.images, out);
    out += "title " + s.title + "\nicon " + s.icon_name + "\ntabs ";
    for (bool t : s.tab_stops) out += t ? '1' : '0';
    out += "\nbells " + std::to_string(s.audible_bell_count) + " " + std::to_string(s.visual_bell_count) + " errors " +
           std::to_string(s.error_count) + " last " + std::to_string(s.last_char) + " px " +
           std::to_string(s.cell_pixel_width) + "x" + std::to_string(s.cell_pixel_height) + " ss " +
           std::to_string(s.single_shift.pending) + std::to_string(s.single_shift.set) + "\nattrs ";
    dump_attrs(s.attrs, out);
    dump_attrs(s.saved_attrs, out);
    out += "\nunderline colours";
    for (const CellColour& c : s.underline_colours)
        for (int v : {c.tag, c.value[0], c.value[1], c.value[2]}) out += " " + std::to_string(v);
    out += "\nflags " + std::to_string(s.insert_mode) + std::to_string(s.newline_mode) + std::to_string(s.autowrap) +
           std::to_string(s.reverse_video) + std::to_string(s.column_mode_132) +
           std::to_string(s.left_right_margin_mode) + std::to_string(s.sixel_scrolling) + " mouse " +
           std::to_string(s.mouse_mode) + "/" + std::to_string(s.mouse_encoding) + " style " +
           std::to_string(s.cursor_style) + " modes " + std::to_string(s.modes) + " charsets ";
    for (auto c : s.charsets) out += std::to_string(c);
    out += std::to_string(s.active_charset) + " saved ";
    for (auto c : s.saved_charsets) out += std::to_string(c);
    out += std::to_string(s.saved_active_charset) + "\n";
    return out;
}

std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t pos = 0;
    std::size_t line = 1;
    while (pos < a.size() && pos < b.size() && a[pos] == b[pos]) {
        if (a[pos] == '\n') ++line;
        ++pos;
    }
    if (pos == a.size() && pos == b.size()) return {};
    std::size_t start = a.rfind('\n', pos == 0 ? 0 : pos - 1);
    start = start == std::string::npos ? 0 : start + 1;
    auto until_eol = [&](const std::string& s) {
        std::size_t end = s.find('\n', pos);
        return s.substr(start, (end == std::string::npos ? s.size() : end) - start).substr(0, 600);
    };
    return "line " + std::to_string(line) + ":\n  " + until_eol(a) + "\n  " + until_eol(b);
}

}  // namespace kv::test
