#include "ui/panels/update_rows.hpp"

#include <imgui.h>

namespace kv {

void draw_update_offer_row(const Release& offered, std::optional<Release>& install_request, bool& dismissed) {
    if (ImGui::Button("Update Now")) install_request = offered;
    ImGui::SameLine();
    if (ImGui::Button("Not Now")) dismissed = true;
}

void draw_restart_row(bool& restart, bool& later) {
    if (ImGui::Button("Restart Now")) restart = true;
    ImGui::SameLine();
    if (ImGui::Button("Later")) later = true;
}

}  // namespace kv
