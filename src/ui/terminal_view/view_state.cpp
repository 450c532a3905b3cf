/*
 * Keeps the ownership of a view's image textures straight while views are moved and destroyed, and
 * counts the lines of history. Textures are given back to the host explicitly, so a handle must
 * belong to one view at a time: a move hands the map over and empties the source, and assignment
 * and destruction give back what the view still holds. Fields are moved one by one, so a new one
 * is carried over only if both move operations list it.
 */
#include "ui/terminal_view/view_state.hpp"

#include "emulator/screen.hpp"
#include "gui/cell_image.hpp"

namespace kv {

namespace {

void release_textures(std::map<std::uint64_t, ImageTexture>& textures) {
    // With no host in force the handles are just forgotten. A zero handle, the field's default, is
    // skipped.
    if (TextureHost* host = texture_host())
        for (auto& [id, texture] : textures)
            if (texture.handle) host->destroy_texture(texture.handle);
    textures.clear();
}

}  // namespace

// Defined here because the unique_ptr to CellImage needs the complete type, which the header only
// declares.
TerminalView::TerminalView() = default;

TerminalView::TerminalView(TerminalView&& other) noexcept
    : selection(other.selection),
      selection_hold(std::move(other.selection_hold)),
      find_match(other.find_match),
      image_textures(std::move(other.image_textures)),
      scroll_offset(other.scroll_offset),
      seen_new_lines(other.seen_new_lines),
      wheel_remainder(other.wheel_remainder),
      last_report_cell(other.last_report_cell),
      button_down(other.button_down),
      button_code(other.button_code),
      suppress_text(other.suppress_text),
      press_point(other.press_point),
      selecting(other.selecting),
      press_clicks(other.press_clicks),
      last_double_click(other.last_double_click),
      keyboard_focus(other.keyboard_focus),
      keys_frame(other.keys_frame),
      keys_context(other.keys_context),
      row_picture(std::move(other.row_picture)) {
    // A moved-from map is valid but not guaranteed empty, and a handle left in it would be
    // destroyed again by the source's destructor.
    other.image_textures.clear();
}

TerminalView& TerminalView::operator=(TerminalView&& other) noexcept {
    // Assigning a view to itself would otherwise destroy the textures it goes on using.
    if (this != &other) {
        release_textures(image_textures);
        selection = other.selection;
        selection_hold = std::move(other.selection_hold);
        find_match = other.find_match;
        image_textures = std::move(other.image_textures);
        other.image_textures.clear();
        scroll_offset = other.scroll_offset;
        seen_new_lines = other.seen_new_lines;
        wheel_remainder = other.wheel_remainder;
        last_report_cell = other.last_report_cell;
        button_down = other.button_down;
        button_code = other.button_code;
        suppress_text = other.suppress_text;
        press_point = other.press_point;
        selecting = other.selecting;
        press_clicks = other.press_clicks;
        last_double_click = other.last_double_click;
        keyboard_focus = other.keyboard_focus;
        keys_frame = other.keys_frame;
        keys_context = other.keys_context;
        row_picture = std::move(other.row_picture);
    }
    return *this;
}

TerminalView::~TerminalView() { release_textures(image_textures); }

std::uint64_t scrollback_length(const EmulatorScreen& screen) {
    const std::size_t total = line_count(screen);
    const std::size_t visible = active_grid(screen).rows.size();
    // The counts are unsigned: 1000 lines with 24 visible give 976, while 20 with 24 must give 0
    // instead of wrapping round.
    return total > visible ? total - visible : 0;
}

}  // namespace kv
