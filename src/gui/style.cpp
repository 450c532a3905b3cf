/*
 * Turns a theme into a complete toolkit style. apply_theme records the choice, makes the given
 * context current for the length of the call and builds the new style in a local copy: colours
 * first, then radii, strokes and spacing multiplied by the GUI scale. The finished copy replaces
 * the context's style in one assignment, and the context that was current before is put back.
 * Sizes are fixed at the scale of that moment, so a changed scale needs the theme applied again.
 */
#include "gui/style.hpp"

#include "gui/font_atlas.hpp"
#include "gui/scale.hpp"

namespace kv {

namespace {

constexpr Rgba kTransparent{0, 0, 0, 0};

Rgba with_alpha(Rgba c, std::uint8_t a) { return {c.r, c.g, c.b, a}; }

void set_colours(ImGuiStyle& style, const Visuals& v, const ThemePalette& p) {
    // Start from the toolkit's own colours for a light or dark look, so any
    // colour not set below is still that look's default.
    ImGuiStyle defaults;
    if (v.dark)
        ImGui::StyleColorsDark(&defaults);
    else
        ImGui::StyleColorsLight(&defaults);
    // All slots are overwritten, so no colour of the theme installed before remains, even in a
    // slot the list below leaves out.
    for (int i = 0; i < ImGuiCol_COUNT; ++i) style.Colors[i] = defaults.Colors[i];

    auto set = [&](ImGuiCol slot, Rgba c) { style.Colors[slot] = to_imgui_vec4(c); };
    set(ImGuiCol_Text, v.text);
    set(ImGuiCol_TextDisabled, p.text_faint);
    set(ImGuiCol_WindowBg, v.window_fill);
    set(ImGuiCol_ChildBg, kTransparent);
    set(ImGuiCol_PopupBg, v.window_fill);
    set(ImGuiCol_Border, v.inactive.border);
    set(ImGuiCol_BorderShadow, kTransparent);
    // Frames are text fields, check boxes, sliders and combo boxes.
    set(ImGuiCol_FrameBg, v.extreme_background);
    set(ImGuiCol_FrameBgHovered, v.hovered.fill);
    set(ImGuiCol_FrameBgActive, v.active.fill);
    set(ImGuiCol_TitleBg, p.panel_alt);
    set(ImGuiCol_TitleBgActive, v.panel_fill);
    set(ImGuiCol_TitleBgCollapsed, p.panel_alt);
    set(ImGuiCol_MenuBarBg, v.panel_fill);
    set(ImGuiCol_ScrollbarBg, kTransparent);
    set(ImGuiCol_ScrollbarGrab, v.inactive.border);
    set(ImGuiCol_ScrollbarGrabHovered, p.text_faint);
    set(ImGuiCol_ScrollbarGrabActive, p.text_weak);
    set(ImGuiCol_CheckMark, v.text);
    set(ImGuiCol_SliderGrab, p.accent_border);
    set(ImGuiCol_SliderGrabActive, p.accent);
    set(ImGuiCol_Button, v.inactive.fill);
    set(ImGuiCol_ButtonHovered, v.hovered.fill);
    set(ImGuiCol_ButtonActive, v.active.fill);
    // Headers are selectable rows, menu items and tree nodes: selected rows
    // show the selection fill.
    set(ImGuiCol_Header, v.selection_fill);
    set(ImGuiCol_HeaderHovered, v.hovered.fill);
    set(ImGuiCol_HeaderActive, v.active.fill);
    set(ImGuiCol_Separator, v.noninteractive.border);
    set(ImGuiCol_SeparatorHovered, p.accent_border);
    set(ImGuiCol_SeparatorActive, p.accent);
    set(ImGuiCol_ResizeGrip, kTransparent);
    set(ImGuiCol_ResizeGripHovered, p.accent_border);
    set(ImGuiCol_ResizeGripActive, p.accent);
    set(ImGuiCol_Tab, v.inactive.fill);
    set(ImGuiCol_TabHovered, v.hovered.fill);
    set(ImGuiCol_TabActive, v.window_fill);
    set(ImGuiCol_TabUnfocused, v.inactive.fill);
    set(ImGuiCol_TabUnfocusedActive, v.window_fill);
    set(ImGuiCol_PlotLines, p.accent);
    set(ImGuiCol_PlotLinesHovered, p.accent_text);
    set(ImGuiCol_PlotHistogram, p.accent);
    set(ImGuiCol_PlotHistogramHovered, p.accent_text);
    set(ImGuiCol_TableHeaderBg, p.panel_alt);
    set(ImGuiCol_TableBorderStrong, v.inactive.border);
    set(ImGuiCol_TableBorderLight, v.noninteractive.border);
    set(ImGuiCol_TableRowBg, kTransparent);
    set(ImGuiCol_TableRowBgAlt, v.striped_rows ? v.faint_background : kTransparent);
    set(ImGuiCol_TextSelectedBg, v.selection_fill);
    set(ImGuiCol_DragDropTarget, p.accent);
    set(ImGuiCol_NavHighlight, p.accent);
    set(ImGuiCol_NavWindowingHighlight, p.accent);
    set(ImGuiCol_NavWindowingDimBg, with_alpha(rgb(0x000000), 0x50));
    set(ImGuiCol_ModalWindowDimBg, with_alpha(rgb(0x000000), 0x50));
}

}  // namespace

// Maps 0..255 to 0..1: a channel of 51 becomes 0.2.
ImVec4 to_imgui_vec4(Rgba c) { return {c.r / 255.0F, c.g / 255.0F, c.b / 255.0F, c.a / 255.0F}; }

// Packs the four bytes with the toolkit's own macro, so the channel order is the one its draw
// lists expect.
ImU32 to_imgui_colour(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void apply_theme(ImGuiContext* context, ThemeChoice theme) {
    // Stored before the null check, so the theme becomes current even when there is no context to
    // style.
    store_current_theme(theme);
    if (!context) return;
    // GetStyle and GetIO work on the current context, so the given one has to stay current until
    // the end.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);

    const Visuals v = theme_visuals(theme);
    const ThemePalette& p = theme_palette(theme);
    const float s = ui_pixels_per_point();

    // A copy of the style in use: what the theme does not set carries over.
    ImGuiStyle style = ImGui::GetStyle();
    set_colours(style, v, p);
    // Each size is computed from the theme's value, not from the style's present one, so applying
    // a theme twice does not scale twice. A radius of 4 at a scale of 1.5 gives 6 pixels both
    // times.
    style.WindowRounding = v.window_radius * s;
    style.PopupRounding = v.menu_radius * s;
    style.FrameRounding = v.inactive.radius * s;
    style.GrabRounding = v.inactive.radius * s;
    style.ScrollbarRounding = v.inactive.radius * s;
    style.TabRounding = v.inactive.radius * s;
    style.WindowBorderSize = v.window_stroke_width * s;
    style.PopupBorderSize = v.window_stroke_width * s;
    style.ChildBorderSize = v.noninteractive.border_width * s;
    style.FrameBorderSize = v.inactive.border_width * s;
    style.TabBorderSize = v.inactive.border_width * s;
    style.ItemSpacing = ImVec2(kItemSpacingX * s, kItemSpacingY * s);
    style.FramePadding = ImVec2(kButtonPaddingX * s, kButtonPaddingY * s);
    ImGui::GetStyle() = style;

    // Without a body font the context keeps the default font it had.
    if (ImFont* body = text_font(TextStyle::Body)) ImGui::GetIO().FontDefault = body;
    // The previous context may be null; it is put back all the same, so the caller finds the
    // current context unchanged.
    ImGui::SetCurrentContext(previous);
}

}  // namespace kv
