// Texts from outside (names, messages, keys, fingerprints) drawn in the room
// a window has for them: cut to a width with "…" and shown whole in a
// tooltip, or wrapped where a reader expects the breaks; and a part of a
// window that gives way, and scrolls, so that the window still fits the
// screen.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kv {

// The width a text takes, in the toolkit's units.
using TextMeasure = std::function<float(std::string_view)>;

// The text when its first line fits the width whole; otherwise the longest
// start of that line that fits with "…" after it (only "…" when nothing
// does). A text of several lines is always cut after its first.
std::string cut_to_width(std::string_view text, float width, const TextMeasure& measure);

// The text with line feeds put in so that no line is wider than the width:
// after a space or a colon (so colon-separated byte pairs, as fingerprints
// are written, break between pairs), and inside a word only when it does
// not fit on a line of its own. No character is dropped: taking the added
// line feeds out gives the text back. Spaces may hang past the width.
std::string wrap_to_width(std::string_view text, float width, const TextMeasure& measure);

// The width of a text in the current font at its current size.
float current_font_width(std::string_view text);

// While the pointer rests on the last item, the whole text in a tooltip,
// wrapped (its first 2,000 characters and "…" when it is longer).
void whole_text_tooltip(std::string_view text);

// The text on one line, cut to the width (the room left on the line when
// the width is 0), whole in a tooltip when it was cut. True when cut.
bool fitted_text(std::string_view text, float width = 0);

// A part of the current window that takes the height of its content but
// gives way, and scrolls, so that its window stays inside the screen: the
// window's height outside this part is taken from the frame before. Draw
// the part's content while it lives.
class ScreenFittingArea {
public:
    // In the toolkit's units: `min_height`, the part is never lower than
    // that; `expected_height`, its content's height until that is measured
    // (in its first frame).
    ScreenFittingArea(const char* id, float min_height, float expected_height = 0);
    ~ScreenFittingArea();
    ScreenFittingArea(const ScreenFittingArea&) = delete;
    ScreenFittingArea& operator=(const ScreenFittingArea&) = delete;

private:
    unsigned int key_ = 0;  // where its content's height is kept
};

}  // namespace kv
