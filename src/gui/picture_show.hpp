// A terminal's rows' picture shown on the window as soon as the terminal has
// painted it, ahead of the rest of the frame. A typed key's echo changes a
// cell or two of the picture: the window puts them on the screen at once,
// and the frame's other widgets, its damage and its drawing follow after
// the echo is there. The window shows only what it is sure of: the picture
// with the rectangles of one colour its terminal draws over it (the
// cursor), where its last frame drew nothing else over the picture. The end
// of the frame shows whatever else changed, there as anywhere.
#pragma once

#include <span>

#include <imgui.h>

#include "gui/frame_damage.hpp"

namespace kv {

class CellImage;

class PictureShower {
public:
    virtual ~PictureShower() = default;
    virtual void show(const CellImage& image, const ImDrawList& list, std::span<const DamageRect> also) = 0;
};

// Called while a frame is drawn, once the terminal's list holds everything
// it draws over the picture: shows the picture's last changes and the
// regions `also` (framebuffer pixels; where the cursor was and is) now.
// Does nothing outside a frame or where the window cannot.
void show_picture_changes(const CellImage& image, const ImDrawList& list, std::span<const DamageRect> also);

// For the window drawing a frame: what shows them (none outside a frame).
void set_picture_shower(PictureShower* shower);

}  // namespace kv
