/*
 * Edits a colour through a swatch with a picker window and through a text field. Both change the
 * caller's Rgb directly, so a change by one shows in the other. Between frames two things are
 * kept: the open flag of each picker, in the toolkit's storage for the surrounding window, and the
 * unfinished text of a field, in a map.
 */
#include "ui/session_options/colour_button.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "config/field_parsers.hpp"
#include "gui/font_atlas.hpp"
#include "gui/fonts.hpp"
#include "gui/text_field.hpp"
#include "ui/panel_layout.hpp"
#include "ui/session_options/form_widgets.hpp"

namespace kv {

namespace {

// What is being typed into a colour text, by toolkit context and field;
// an entry lives while its field has the keyboard.
std::map<std::pair<const ImGuiContext*, ImGuiID>, std::string>& typed_texts() {
    static std::map<std::pair<const ImGuiContext*, ImGuiID>, std::string> texts;
    return texts;
}

ImVec4 to_vec4(Rgb c) { return ImVec4(c.r / 255.0F, c.g / 255.0F, c.b / 255.0F, 1.0F); }

std::uint8_t channel(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 1.0F) * 255.0F + 0.5F); }

}  // namespace

std::string colour_hex(Rgb colour, bool upper_case) {
    // Room for "#", six digits and the closing null.
    char text[8];
    std::snprintf(text, sizeof text, upper_case ? "#%02X%02X%02X" : "#%02x%02x%02x", colour.r, colour.g, colour.b);
    return text;
}

std::optional<std::string> colour_text_field(const char* id, Rgb& colour, float width, bool upper_case) {
    const ImGuiID field = ImGui::GetID(id);
    const auto key = std::make_pair(static_cast<const ImGuiContext*>(ImGui::GetCurrentContext()), field);
    auto& texts = typed_texts();
    const auto typed = texts.find(key);
    // Unfinished text wins over the colour. Otherwise typing "#1e9" would be overwritten with the
    // full form of the colour in the next frame.
    std::string text = typed != texts.end() ? typed->second : colour_hex(colour, upper_case);
    TextFieldOptions options;
    options.size = ImVec2(points(width), 0);
    if (ImFont* mono = text_font(TextStyle::Monospace)) ImGui::PushFont(mono);
    const bool edited = text_field(id, text, options);
    if (text_font(TextStyle::Monospace)) ImGui::PopFont();
    const bool active = ImGui::IsItemActive();
    const std::optional<Rgb> parsed = parse_colour(text);
    if (edited && parsed) colour = *parsed;
    // Losing the keyboard drops the entry, so the next frame shows the colour's own text again and
    // a text that did not parse disappears.
    if (active)
        texts[key] = text;
    else if (typed != texts.end())
        texts.erase(key);
    if (active && !parsed) return text;
    return std::nullopt;
}

bool colour_button(ImGuiID id, const char* title, Rgb& colour) {
    const Rgb before = colour;
    // Fetched before the picker's Begin, while the surrounding window is current; inside the
    // picker the same call would answer with the picker's storage.
    ImGuiStorage* memory = ImGui::GetStateStorage();
    bool open = memory->GetBool(id, false);
    ImGui::PushID(static_cast<int>(id));
    const ImVec2 size(points(38), std::max(points(20), ImGui::GetFrameHeight()));
    if (ImGui::ColorButton("##swatch", to_vec4(colour), ImGuiColorEditFlags_NoTooltip | ImGuiColorEditFlags_NoAlpha,
                           size))
        open = !open;
    form_detail::record("button", "Choose a colour", nullptr, nullptr);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Choose a colour");
    if (open) {
        const ImGuiViewport* screen = ImGui::GetMainViewport();
        // The pivot (1, 0) puts the window's top right corner 12 points from the work area's right
        // edge and 60 below its top. It applies at first use only, so a window the user has moved
        // stays there.
        ImGui::SetNextWindowPos(ImVec2(screen->WorkPos.x + screen->WorkSize.x - points(12), screen->WorkPos.y + points(60)),
                                ImGuiCond_FirstUseEver, ImVec2(1, 0));
        // The title is the caller's text; the window's id is the swatch's.
        char name[32];
        std::snprintf(name, sizeof name, "###colour-window-%08X", id);
        const std::string label = std::string(title) + name;
        bool keep = true;
        if (ImGui::Begin(label.c_str(), &keep, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
            ImGui::PushItemWidth(points(260));
            float rgb[3] = {colour.r / 255.0F, colour.g / 255.0F, colour.b / 255.0F};
            // The colour is written back only when the picker reports an edit, so an open picker
            // does not alter it by itself.
            if (ImGui::ColorPicker3("##picker", rgb, ImGuiColorEditFlags_NoSidePreview | ImGuiColorEditFlags_NoAlpha))
                colour = Rgb{channel(rgb[0]), channel(rgb[1]), channel(rgb[2])};
            ImGui::PopItemWidth();
            form_space(6);
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted("Hex:");
            ImGui::SameLine();
            colour_text_field("##hex", colour, 90, false);
            form_detail::record("text", "Hex:", nullptr, nullptr);
            ImGui::SameLine();
            if (ImGui::Button("Close")) keep = false;
        }
        // Called even when Begin returned false, for example for a window that is fully clipped.
        ImGui::End();
        if (!keep) open = false;
    }
    ImGui::PopID();
    memory->SetBool(id, open);
    // Compared with the value on entry, which covers both the picker and the hex field.
    return colour != before;
}

}  // namespace kv
