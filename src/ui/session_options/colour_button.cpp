#include "ui/session_options/colour_button.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "config/field_parsers.hpp"
#include "gui/font_atlas.hpp"
#include "gui/style.hpp"
#include "ui/panel_layout.hpp"
#include "gui/text_field.hpp"
#include "ui/session_options/form_widgets.hpp"
#include "ui/session_options/widget_memory.hpp"

namespace kv {

namespace {

// The toolkit's memory outside any window of the program, which goes with
// the context: a picker left open does not outlive its window.
ImGuiStorage* context_storage() {
    ImGuiWindow* window = ImGui::FindWindowByName("Debug##Default");
    return window ? &window->StateStorage : nullptr;
}

bool picker_open(ImGuiID id) {
    const ImGuiStorage* storage = context_storage();
    return storage && storage->GetBool(id, false);
}

void set_picker_open(ImGuiID id, bool open) {
    if (ImGuiStorage* storage = context_storage()) storage->SetBool(id, open);
}

std::uint8_t channel(float value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0F, 1.0F) * 255.0F));
}

// "Hex:" and a text field that sets the colour as soon as it parses; what
// is typed stays while the field has the keyboard.
void colour_hex_row(ImGuiID id, Rgb& colour) {
    form_text("Hex:");
    ImGui::SameLine();
    const ImGuiID typed_id = ImHashStr("hex", 0, id);
    const std::string* typed = widget_memory_of<std::string>(typed_id);
    std::string text = typed ? *typed : colour_hex(colour);
    ImFont* mono = text_font(TextStyle::Monospace);
    if (mono) ImGui::PushFont(mono);
    TextFieldOptions options;
    options.size = ImVec2(points(90), 0);
    const bool edited = text_field("##hex", text, options);
    if (mono) ImGui::PopFont();
    form_detail::record("text", "Hex:", nullptr, nullptr);
    if (ImGui::IsItemActive())
        widget_memory(typed_id) = text;
    else
        forget_widget_memory(typed_id);
    if (edited)
        if (const auto parsed = parse_colour(text)) colour = *parsed;
}

}  // namespace

std::string colour_hex(Rgb colour) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.r, colour.g, colour.b);
    return text;
}

bool colour_button(ImGuiID id, const char* title, Rgb& colour) {
    const Rgb before = colour;
    bool open = picker_open(id);
    ImGui::PushID(static_cast<int>(id));
    const ImVec4 fill(colour.r / 255.0F, colour.g / 255.0F, colour.b / 255.0F, 1.0F);
    const float height = std::max(points(20), ImGui::GetFrameHeight());
    if (ImGui::ColorButton("##swatch", fill, ImGuiColorEditFlags_NoTooltip | ImGuiColorEditFlags_NoAlpha,
                           ImVec2(points(38), height)))
        open = !open;
    form_detail::record("button", "Choose a colour", nullptr, nullptr);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Choose a colour");
    ImGui::PopID();

    if (open) {
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + viewport->WorkSize.x - points(12),
                                       viewport->WorkPos.y + points(60)),
                                ImGuiCond_Appearing, ImVec2(1, 0));
        char name[256];
        std::snprintf(name, sizeof name, "%s###colour-window-%08x", title, static_cast<unsigned>(id));
        bool window_open = true;
        if (ImGui::Begin(name, &window_open,
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                             ImGuiWindowFlags_NoSavedSettings)) {
            ImGui::PushItemWidth(points(260));
            float rgb[3] = {fill.x, fill.y, fill.z};
            if (ImGui::ColorPicker3("##picker", rgb, ImGuiColorEditFlags_NoAlpha | ImGuiColorEditFlags_NoSidePreview |
                                                         ImGuiColorEditFlags_NoInputs))
                colour = Rgb{channel(rgb[0]), channel(rgb[1]), channel(rgb[2])};
            ImGui::PopItemWidth();
            form_space(6);
            colour_hex_row(id, colour);
            ImGui::SameLine();
            if (ImGui::Button("Close")) window_open = false;
        }
        ImGui::End();
        if (!window_open) open = false;
    }
    set_picker_open(id, open);
    return colour != before;
}

}  // namespace kv
