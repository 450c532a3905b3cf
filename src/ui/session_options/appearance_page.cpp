// Appearance: colours, font, cursor, encoding, tab title, and a preview
// drawn with the session's own terminal font.
#include <imgui_internal.h>

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "gui/font_atlas.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "platform/font_lookup.hpp"
#include "ui/choice_rows.hpp"
#include "ui/panel_layout.hpp"
#include "ui/session_options/colour_button.hpp"
#include "ui/session_options/form_widgets.hpp"

namespace kv {

namespace {

// The text and background colours of each window theme, by theme number.
constexpr std::array<std::pair<Rgb, Rgb>, 10> kThemeColourPairs = {{
    {{24, 24, 28}, {255, 255, 255}},
    {{236, 236, 240}, {17, 17, 18}},
    {{255, 255, 255}, {0, 0, 0}},
    {{240, 226, 206}, {38, 29, 24}},
    {{222, 236, 255}, {14, 9, 26}},
    {{238, 232, 222}, {36, 39, 43}},
    {{230, 236, 244}, {46, 52, 63}},
    {{24, 32, 48}, {246, 248, 251}},
    {{40, 40, 32}, {251, 250, 244}},
    {{236, 226, 252}, {38, 30, 58}},
}};

// The border of the preview frame, by theme number.
constexpr std::array<Rgb, 10> kPreviewBorders = {{
    {214, 214, 220},
    {52, 52, 57},
    {255, 255, 255},
    {82, 64, 52},
    {70, 40, 110},
    {84, 88, 92},
    {86, 96, 112},
    {180, 190, 206},
    {196, 194, 178},
    {88, 70, 124},
}};

// Built once, on the first call, and shared by later frames. Both halves of a pair hold the same
// text, so the name in the list is also the encoding's stored name.
const std::vector<std::pair<std::string, std::string>>& encodings() {
    static const std::vector<std::pair<std::string, std::string>> list = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const char* e : {"UTF-8", "CP437", "ISO-8859-1", "Windows-1252", "KOI8-R", "Shift_JIS", "GB18030"})
            out.emplace_back(e, e);
        return out;
    }();
    return list;
}

ImU32 opaque(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }

// "Choose text color" for "Text color:".
std::string picker_title(std::string_view label) {
    while (!label.empty() && label.back() == ':') label.remove_suffix(1);
    return "Choose " + unicode_lower(label);
}

// The label, the swatch with its picker, and the colour's text, which can be
// typed over; a text that is no colour keeps the colour and says so.
void colour_row(const char* label, Rgb& colour, const char* key) {
    form_text(label);
    ImGui::SameLine();
    // The label is hashed into the id, so the text, background and cursor rows each keep a picker
    // of their own. Two rows with the same label in one id scope would share one.
    const ImGuiID picker = ImHashStr(label, 0, ImGui::GetID("colour-picker"));
    colour_button(picker, picker_title(label).c_str(), colour);
    ImGui::SameLine();
    const std::string id = std::string("##colour-") + key;
    // Drawn after the swatch, so a colour picked in this frame is already in the text. The
    // returned value is the refused text; here it matters only whether there is one.
    const std::optional<std::string> refused = colour_text_field(id.c_str(), colour, 90, true);
    form_detail::record("text", label, nullptr, key);
    if (refused) error_note("Unknown colour");
}

// Copies the current theme's pair into the profile once, on a click; a later change of theme
// leaves the profile's colours as they are.
void theme_button(SessionProfile& profile) {
    const ThemeChoice theme = current_theme();
    // The theme's name is part of the label, so the label changes with the theme. The
    // "###theme-colours" ending keeps the button's id the same all the while.
    const std::string label = "Use the " + std::string(theme_display_name(theme)) + " theme's colours";
    if (ImGui::Button((label + "###theme-colours").c_str())) {
        // The remainder keeps the index inside the ten-entry table: 3 picks the fourth pair, and
        // 10 would wrap round to the first.
        const auto& [text, background] = kThemeColourPairs[theme_number(theme) % 10];
        profile.foreground = text;
        profile.background = background;
    }
    form_detail::record("button", label, nullptr, nullptr);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", "Sets the text and background colours to match the window theme (View > Theme)");
}

// An empty cursor_color means that the cursor follows the text colour. The box is derived from
// that state in each frame, so there is no separate flag to keep in step.
void cursor_colour_rows(SessionProfile& profile) {
    bool separate = profile.cursor_color.has_value();
    if (ImGui::Checkbox("Separate cursor colour###cursor_color", &separate)) {
        // Switching on starts from the text colour, so the cursor looks the same until it is
        // edited. Switching off drops the chosen colour, and switching on again does not bring it
        // back.
        if (separate)
            profile.cursor_color = profile.foreground;
        else
            profile.cursor_color.reset();
    }
    form_detail::record("check", "Separate cursor colour", nullptr, "cursor_color");
    // Tested after the checkbox, so the colour row appears or goes in the very frame of the click.
    if (profile.cursor_color) colour_row("Cursor color:", *profile.cursor_color, "cursor_color");
}

// The text field and the list both edit font_family, so a family can be typed even when the list
// does not offer it. The whole row is disabled while the VGA font is chosen.
void font_family_row(SessionProfile& profile, const PageContext& context) {
    DisabledScope disabled(profile.vga_font);
    form_text("Font family:");
    ImGui::SameLine();
    text_input(KV_FIELD(profile, font_family), 200, "default monospace");
    ImGui::SameLine();
    // Recorded before the combo is drawn, so the combo's id is worked out here from the same
    // "##font-families" text. The two texts must stay equal.
    form_detail::record("choice", "Installed", nullptr, "font_family", ImGui::GetID("##font-families"));
    ImGui::SetNextItemWidth(points(90));
    if (ImGui::BeginCombo("##font-families", "Installed", ImGuiComboFlags_HeightLarge)) {
        // Stands in when the context has no family list. The reference below may bind to it, so it
        // has to live as long as that reference.
        const std::vector<std::string> none;
        const std::vector<std::string>& families = context.font_families ? *context.font_families : none;
        if (families.empty())
            ImGui::TextUnformatted("No monospace fonts found");
        else
            text_choice_rows(profile.font_family, families);
        ImGui::EndCombo();
    }
}

// Whether the family text names an installed monospace family (blank: the
// default font).
bool family_installed(const SessionProfile& profile, const PageContext& context) {
    // Without a list of families nothing can be checked, and the name counts as installed;
    // otherwise the page would show its hint for every name. Both sides are compared by
    // font_family_key, and a name whose key comes out empty matches nothing.
    const std::string_view family = trim(profile.font_family);
    if (family.empty() || !context.font_families) return true;
    const std::string key = font_family_key(family);
    return std::ranges::any_of(*context.font_families,
                               [&](const std::string& f) { return !key.empty() && font_family_key(f) == key; });
}

// The size the slider was dragged to is drawn with the font baked at the
// size the preview last settled on, so that dragging builds no fonts.
bool font_size_row(SessionProfile& profile) {
    form_text("Terminal font size:");
    ImGui::SameLine();
    slider(KV_FIELD(profile, font_size), 6, 48, "%.0f px");
    // Tells the page whether the slider is being held. This asks about the item drawn last, so
    // nothing else may be drawn between the slider and this line.
    return ImGui::IsItemActive();
}

void cursor_style_row(SessionProfile& profile) {
    form_text("Cursor style:");
    ImGui::SameLine();
    enum_choice("##cursor-shape", KV_FIELD(profile, cursor_shape), 140);
    ImGui::SameLine();
    check_box("Blink cursor", KV_FIELD(profile, cursor_blink));
}

void encoding_row(SessionProfile& profile) {
    form_text("Character encoding:");
    ImGui::SameLine();
    choice_combo("##encoding", KV_FIELD(profile, encoding), encodings(), 140);
}

void tab_title_row(SessionProfile& profile) {
    form_text("Tab title:");
    ImGui::SameLine();
    text_input(KV_FIELD(profile, tab_title), 220, "blank = session name");
}

// Text, the cursor in its shape and colour, and whether it blinks, in the
// session's colours and font at its size; lines wider than the frame are cut
// at its edge.
void preview_frame(const SessionProfile& profile, ImFont* font) {
    const float size = points(std::clamp(profile.font_size, 6.0F, 48.0F));
    // With one pixel to the point, size 14 gives a line of 18 (17.5 rounded) and a height of 80 +
    // 24 = 104, as three lines need only 54. Size 24 gives a line of 30 and a height of 90 + 24 =
    // 114.
    const float margin = points(12), line = std::round(size * 1.25F);
    const float width = ImGui::GetContentRegionAvail().x;
    const float height = std::max(points(80), line * 3) + 2 * margin;
    const ImVec2 min = ImGui::GetCursorScreenPos(), max(min.x + width, min.y + height);
    // Draw list calls take up no room in the layout, so the frame's space is reserved here. The
    // corner has to be read before this, because Dummy moves the layout position on.
    ImGui::Dummy(ImVec2(width, height));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, opaque(profile.background));
    draw->AddRect(min, max, opaque(kPreviewBorders[theme_number(current_theme()) % 10]), 0, 0, points(1));
    // One pixel inside the frame on each side, so that long text cannot paint over the border. The
    // last argument also keeps the clip within the window's current one.
    draw->PushClipRect(ImVec2(min.x + 1, min.y + 1), ImVec2(max.x - 1, max.y - 1), true);
    const ImU32 text = opaque(profile.foreground);
    float y = min.y + margin;
    const float x = min.x + margin;
    draw->AddText(font, size, ImVec2(x, y), text, "user@server:~$ ls -la");
    y += line;
    draw->AddText(font, size, ImVec2(x, y), text, "Documents   Downloads   projects");
    y += line;
    const char* cursor_label = "Cursor:";
    draw->AddText(font, size, ImVec2(x, y), text, cursor_label);
    const float gap = size * 0.5F;
    // The label is measured with the font and size it is drawn in, so the cursor sits half a text
    // size after it in any font.
    const float cell_x = x + font->CalcTextSizeA(size, FLT_MAX, 0, cursor_label).x + gap;
    // The cell is a fixed share of the text size, not a measured character: at size 20 it is 13
    // wide.
    const float cell_w = 0.65F * size;
    const ImU32 cursor = opaque(profile.cursor_color.value_or(profile.foreground));
    // The shapes share the cell's left edge and bottom. A block fills the cell, an underline takes
    // its lowest 2.5 points and a bar its first 2 points.
    switch (profile.cursor_shape) {
        case CursorShape::Block:
            draw->AddRectFilled(ImVec2(cell_x, y), ImVec2(cell_x + cell_w, y + size), cursor);
            break;
        case CursorShape::Underline:
            draw->AddRectFilled(ImVec2(cell_x, y + size - points(2.5F)), ImVec2(cell_x + cell_w, y + size), cursor);
            break;
        case CursorShape::Bar:
            draw->AddRectFilled(ImVec2(cell_x, y), ImVec2(cell_x + points(2), y + size), cursor);
            break;
    }
    // Placed after the full cell even for the narrow bar, so the word stays put when the shape
    // changes. The word alone tells whether the cursor blinks; the preview is not animated.
    draw->AddText(font, size, ImVec2(cell_x + cell_w + gap, y), text, profile.cursor_blink ? "Blinking" : "Steady");
    draw->PopClipRect();
}

// The heading font may be missing, and the label then keeps the current font. Push and pop test
// the same pointer, so the font stack stays balanced.
void strong_label(const char* text) {
    ImFont* heading = text_font(TextStyle::Heading);
    if (heading) ImGui::PushFont(heading);
    form_text(text);
    if (heading) ImGui::PopFont();
}

// Both buttons set text and background together, so the two stay a readable pair. A separate
// cursor colour is left as it is.
void terminal_colour_buttons(SessionProfile& profile) {
    if (ImGui::Button("Use light terminal colors")) {
        profile.foreground = Rgb{0, 0, 0};
        profile.background = Rgb{255, 255, 255};
    }
    form_detail::record("button", "Use light terminal colors", nullptr, nullptr);
    ImGui::SameLine();
    if (ImGui::Button("Use dark terminal colors")) {
        profile.foreground = Rgb{220, 223, 228};
        profile.background = Rgb{30, 32, 36};
    }
    form_detail::record("button", "Use dark terminal colors", nullptr, nullptr);
}

}  // namespace

// Draws the rows first and the preview after them, so an edit made in a row shows in the preview
// in the same frame. The light and dark buttons come after the preview, so their colours reach it
// in the next frame.
void appearance_page(SessionProfile& profile, PageContext& context) {
    section_header("Appearance", "Choose readable colors and a comfortable text size.");
    colour_row("Text color:", profile.foreground, "foreground");
    colour_row("Background color:", profile.background, "background");
    theme_button(profile);
    cursor_colour_rows(profile);
    form_space(8);
    // The literal is split after the multiplication sign's bytes because a hex escape takes in all
    // hex digits that follow, and would swallow the "16".
    check_box("Use the built-in VGA font (8\xC3\x97" "16 bitmap, for BBSes)", KV_FIELD(profile, vga_font));
    font_family_row(profile, context);
    // Worked out after the family row, so it judges the name as typed or picked in this frame. The
    // answer also decides below whether the terminal font is asked for at all.
    const bool installed = family_installed(profile, context);
    if (!profile.vga_font && !installed)
        hint_line("This is not an installed monospace font; the terminal uses the default font if it cannot find it.");
    const bool dragging = font_size_row(profile);
    cursor_style_row(profile);
    encoding_row(profile);
    tab_title_row(profile);
    form_space(10);
    strong_label("Preview");

    // The terminal's own font: the family's (the toolkit's monospace with the
    // VGA font, or for a family that is not installed).
    ImFont* font = nullptr;
    if (context.terminal_font && installed) {
        // While the slider is held the font is requested at a fixed 22, so dragging through 14, 15
        // and 16 asks for one font instead of three. preview_frame still draws at the slider's own
        // size, scaling that font; on release the real size is requested.
        const float baked = dragging ? 22.0F : std::clamp(profile.font_size, 6.0F, 48.0F);
        font = context.terminal_font(profile, baked);
    }
    // The last fallback is the toolkit's current font, so the pointer can be used below without a
    // test.
    if (!font) font = text_font(TextStyle::Monospace);
    if (!font) font = ImGui::GetFont();
    // Recorded as the font's name and the size drawn at.
    const std::string drawn_size = std::to_string(std::lround(std::clamp(profile.font_size, 6.0F, 48.0F)));
    form_detail::record("preview", font->GetDebugName(), drawn_size.c_str(), nullptr);
    preview_frame(profile, font);
    form_space(8);
    terminal_colour_buttons(profile);
}

}  // namespace kv
