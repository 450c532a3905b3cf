#include "ui/bbs/login_fields.hpp"

#include <imgui.h>

#include "gui/text_field.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

void label_cell(const char* label) {
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
}

}  // namespace

void draw_bbs_login_fields(std::string& telnet_port, std::string& user_name) {
    ImGui::TableNextRow();
    label_cell("Telnet port");
    ImGui::TableNextColumn();
    TextFieldOptions port;
    port.size.x = points(80);
    (void)text_field("##telnet-port", telnet_port, port);

    ImGui::TableNextRow();
    label_cell("User name on this BBS");
    ImGui::TableNextColumn();
    TextFieldOptions user;
    user.size.x = points(220);
    user.hint = "Only for SSH";
    (void)text_field("##bbs-user", user_name, user);
}

}  // namespace kv
