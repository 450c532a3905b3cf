// The frame every dialog window of the dialog host shares: a window of the
// toolkit titled with the dialog's title, placed as every fixed window is
// (placed_window.hpp: centred when it opens, then its top kept), not
// movable, resizable or collapsible, of a fixed width and the height of its
// content, with a close button in its title bar.
// A dialog's show function opens the frame, draws its form inside, closes
// the frame and then carries out what the form asked for in this frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/palette.hpp"

namespace kv {

struct DialogLook {
    const char* title = "";  // the window's title, also its name in the toolkit
    float width = 400;       // points
    float height = 0;        // points; 0: the height of the content
    float lift = 0;          // points above the centre of the screen
    std::optional<Rgba> fill;  // replaces the style's window fill
};

class DialogFrame {
public:
    explicit DialogFrame(const DialogLook& look) : look_(look) {}
    DialogFrame(const DialogFrame&) = delete;
    DialogFrame& operator=(const DialogFrame&) = delete;

    // Opens the window; true when its content is to be drawn. Call end()
    // whatever this returns. A title given here replaces the look's.
    bool begin(const char* title = nullptr);
    void end();
    // Before begin(): room (in the toolkit's units) the window keeps below
    // it as it opens, for content that may yet appear (placed_window.hpp).
    void keep_room(float height) { room_ = height; }
    // The title bar's close button was used in this frame.
    bool close_clicked() const { return !open_; }
    const DialogLook& look() const { return look_; }

private:
    DialogLook look_;
    bool open_ = true;
    bool begun_ = false;
    bool pushed_fill_ = false;
    float room_ = 0;
};

// Enter (either key) was pressed in this frame: a form's default button.
bool enter_pressed();
// Keeps the keyboard in the next widget while nothing else is being used, so
// typing always goes to it and buttons still take their clicks.
void keep_keyboard_focus_here();

// Texts in the fixed roles of the dialogs, wrapped at the window's edge:
// plain text, the theme's error, warning and success colours, weak text, and
// weak text at 12 points for notes. Never a format.
void body_text(std::string_view text);
void error_text(std::string_view text);
void warning_note(std::string_view text);
void success_text(std::string_view text);
void weak_text(std::string_view text);
void weak_note(std::string_view text);  // 12 points
void strong_text(std::string_view text);
// A table's column heading in strong text on one line: a column takes the
// width of its heading, so the heading never wraps (in the table's first
// frame, before the columns have widths, a wrapped one would stand a letter
// or two to a line and make the table far too high for that frame).
void column_heading(std::string_view text);
// A label at the start of a form row, in a column of the width (points);
// the row's field follows on the same line.
void form_label(const char* text, float column);
// A one-line text field of the width (points) with an optional hint; the id
// begins with "##". True when the text changed.
bool form_field(const char* id, std::string& text, float width, const char* hint = nullptr, int flags = 0);
// While it lives, fields, buttons and labels aligned to them are the height
// (points) tall.
class FieldHeight {
public:
    explicit FieldHeight(float height);
    ~FieldHeight();
    FieldHeight(const FieldHeight&) = delete;
    FieldHeight& operator=(const FieldHeight&) = delete;
};
// Vertical space in points.
void space(float points_high);
// The width of a button with the label (at least min_width, in the
// toolkit's units).
float button_width(const char* label, float min_width = 0);
// The next item starts so that an item of the width ends at the right edge
// of the content: on a line of its own, or on the line of the last item.
void align_right(float width);
void same_line_right(float width);

}  // namespace kv
