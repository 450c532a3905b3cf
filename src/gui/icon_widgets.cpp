/*
 * Paints icons through the shared image cache and builds the fixed-size icons and the toolbar
 * button on top of that. Sizes come in as points and are multiplied by the pixel density before
 * they reach ImGui. toolbar_button chooses the look and the disabled state, then menu_icon_button
 * reserves space, senses input and paints.
 */
#include "gui/icon_widgets.hpp"

#include <algorithm>
#include <imgui_internal.h>

#include "gui/image_cache.hpp"
#include "gui/scale.hpp"
#include "gui/style.hpp"

namespace kv {

namespace {

bool visible(Rgba c) { return c.a != 0; }

}  // namespace

void paint_icon(ImDrawList* draw_list, Icon icon, ImVec2 min, ImVec2 max, bool disabled) {
    if (!draw_list) return;
    const float ppp = ui_pixels_per_point();
    // Back to points, because icon_is_high_resolution multiplies by the density itself: 16 points
    // at 1.5 is 24 pixels, above 17, so the 32-pixel picture is used.
    const float width_points = (max.x - min.x) / ppp;
    const IconImage image = icon_image_for(icon, current_theme_is_dark(), icon_is_high_resolution(ppp, width_points));
    ImageCache& cache = image_cache();
    // The bytes must be registered under the address before the cache is asked for its texture.
    cache.register_bytes(image.address, image.png);
    const auto texture = cache.texture(image.address);
    if (!texture) return;
    const ImU32 tint = disabled ? to_imgui_colour(kDisabledIconTint) : IM_COL32_WHITE;
    draw_list->AddImage(reinterpret_cast<ImTextureID>(texture->handle), min, max, ImVec2(0, 0), ImVec2(1, 1), tint);
}

void paint_icon(Icon icon, ImVec2 min, ImVec2 max, bool disabled) {
    paint_icon(ImGui::GetWindowDrawList(), icon, min, max, disabled);
}

void icon_button_row(Icon icon, float size, bool disabled) {
    if (!icon_button_size_valid(size, size)) return;
    const float side = size * ui_pixels_per_point();
    ImGui::Dummy(ImVec2(side, side));
    // The space is reserved either way; an icon scrolled out of view just skips the picture
    // lookup.
    if (ImGui::IsItemVisible()) paint_icon(icon, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), disabled);
}

void icon_image(Icon icon) { icon_button_row(icon, 26, false); }

void icon_button_small(Icon icon, bool disabled) { icon_button_row(icon, 16, disabled); }

// The enabled argument only tints the icon and is reported back. What stops clicks is the caller's
// BeginDisabled, and the colours come from description.look. The response's label is a view, so
// the caller's characters must outlive it.
IconButtonResponse menu_icon_button(const IconButtonDescription& description, Icon icon, bool enabled) {
    IconButtonResponse response;
    response.label = description.label;
    response.enabled = enabled;
    response.selected = description.selected;
    if (!icon_button_size_valid(description.width, description.height)) return response;

    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return response;
    // Set before the clipping test below, so a button scrolled out of view still reports that it
    // took space.
    response.has_space = true;
    const float ppp = ui_pixels_per_point();
    const ImVec2 size(description.width * ppp, description.height * ppp);
    const char* label_begin = description.label.data();
    // The end is passed too, since a string_view need not end in a null character.
    const ImGuiID id = window->GetID(label_begin, label_begin + description.label.size());
    const ImRect bb(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(bb, id)) return response;

    bool hovered = false, held = false;
    response.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    response.hovered = hovered;
    response.held = held;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    response.focused = g.NavId == id && !g.NavDisableHighlight;

    const ToolbarLook& look = description.look;
    const ToolbarStateLook& state = look.look(toolbar_state(description.selected, held, hovered, look.enabled));
    ImDrawList* draw = window->DrawList;
    const float radius = look.radius * ppp;
    if (visible(state.fill)) draw->AddRectFilled(bb.Min, bb.Max, to_imgui_colour(state.fill), radius);
    if (state.border_width > 0 && visible(state.border)) {
        // Held to half the shorter side: at density 1 a 30 x 28 button allows a border of at most
        // 14.
        const float width = std::min(state.border_width * ppp, std::min(size.x, size.y) / 2);
        draw->AddRect(bb.Min, bb.Max, to_imgui_colour(state.border), radius, 0, width);
    }

    const float icon_side = 16 * ppp;
    const ImVec2 centre = bb.GetCenter();
    // Rounded down to whole pixels to keep the picture sharp. At density 1.25 a button 37.5 wide
    // at x 0 has its centre at 18.75; a 20-pixel icon would start at 8.75 and starts at 8.
    const ImVec2 icon_min(std::floor(centre.x - icon_side / 2), std::floor(centre.y - icon_side / 2));
    paint_icon(draw, icon, icon_min, ImVec2(icon_min.x + icon_side, icon_min.y + icon_side), !enabled);

    // The ring is inset by 2 points on each side, so a button of 4 points or less would leave it
    // no room.
    if (response.focused && description.width > 4 && description.height > 4 && look.focus_width > 0 &&
        visible(look.focus)) {
        const float inset = 2 * ppp;
        const ImVec2 a(bb.Min.x + inset, bb.Min.y + inset);
        const ImVec2 b(bb.Max.x - inset, bb.Max.y - inset);
        const float width = std::min(look.focus_width * ppp, std::min(b.x - a.x, b.y - a.y) / 2);
        draw->AddRect(a, b, to_imgui_colour(look.focus), radius, 0, width);
    }
    return response;
}

IconButtonResponse toolbar_button(Icon icon, std::string_view label, bool enabled, bool selected) {
    IconButtonDescription description;
    description.label = label;
    description.look = toolbar_look(current_palette(), enabled);
    description.selected = selected && enabled;
    ImGui::BeginDisabled(!enabled);
    IconButtonResponse response = menu_icon_button(description, icon, enabled);
    ImGui::EndDisabled();
    return response;
}

}  // namespace kv
