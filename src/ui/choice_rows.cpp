#include "ui/choice_rows.hpp"

namespace kv {

bool text_choice_rows(std::string& current, std::span<const std::string> texts) {
    bool clicked = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable("##choice", texts[i] == current)) {
            current = texts[i];
            clicked = true;
        }
        ImGui::SameLine(0, 0);
        ImGui::TextUnformatted(texts[i].data(), texts[i].data() + texts[i].size());
        ImGui::PopID();
    }
    return clicked;
}

}  // namespace kv
