// SSH Agent: the state of the agent sessions use, its keys, and adding,
// removing, locking and unlocking. Every ssh-add runs on a worker; while one
// runs the window says what it does and takes no new command. Key comments
// and paths come from outside: drawn as text, rows under ids of their own.
#include <imgui.h>

#include <optional>
#include <string>

#include "app/ssh_agent_window.hpp"
#include "app/app_state.hpp"
#include "ssh/connect.hpp"
#include "ui/dialogs/dialog_pieces.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/text_room.hpp"

namespace kv {

namespace {

constexpr float kLabelColumn = 150;

struct AgentRequests {
    std::optional<std::string> remove;
    bool refresh = false;
    bool remove_all = false;
    bool add_key = false;
    bool add_card = false;
    bool remove_card = false;
    bool lock = false;
    bool unlock = false;
    bool close = false;
};

std::string key_type_text(const AgentKey& key) {
    if (key.key_type.empty()) return key.bits;
    return key.key_type + " " + key.bits;
}

// The keys, in a part of the window that scrolls when they are more than
// the screen has room for, so that the window and its Close button fit.
float key_row_height() { return ImGui::GetFrameHeight() + points(6); }

// What the window may yet grow by once it is open: the key list with its
// first key, and the line that says how the last operation went. Kept free
// below it as it opens, so that the first key added (list and message
// together) does not move it up for the screen's bottom edge.
float room_to_grow(const AgentWindowState& s) {
    const ImGuiStyle& style = ImGui::GetStyle();
    float room = 0;
    if (s.keys.empty()) room += 2 * key_row_height() + style.ItemSpacing.y;
    if (s.message.empty()) room += points(8) + ImGui::GetTextLineHeight() + 2 * style.ItemSpacing.y;
    return room;
}

void key_grid(const std::vector<AgentKey>& keys, AgentRequests& r) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(6), points(3)));
    const float row = key_row_height();
    ScreenFittingArea area("agent-key-list", 2 * row, static_cast<float>(keys.size() + 1) * row);
    if (ImGui::BeginTable("agent-keys", 4, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("type", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("fingerprint", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("comment", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("remove", ImGuiTableColumnFlags_WidthFixed, button_width("Remove"));
        ImGui::TableNextRow();
        for (const char* header : {"Type", "Fingerprint", "Comment", ""}) {
            ImGui::TableNextColumn();
            column_heading(header);
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const AgentKey& key = keys[i];
            ImGui::PushID(std::to_string(i).c_str());
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(key_type_text(key).c_str());
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(key.fingerprint.c_str());
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            (void)fitted_text(key.comment);
            ImGui::TableNextColumn();
            if (ImGui::Button("Remove")) r.remove = key.fingerprint;
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

void add_key_section(AgentWindowState& s, AgentRequests& r) {
    strong_text("Add Key");
    form_label("Key file:", kLabelColumn);
    form_field("##agent-key-file", s.key_path, 300, kDefaultAgentKeyFile);
    form_label("Passphrase:", kLabelColumn);
    form_field("##agent-passphrase", s.passphrase, 200, nullptr, ImGuiInputTextFlags_Password);
    form_label("Forget after (minutes):", kLabelColumn);
    ImGui::SetNextItemWidth(points(100));
    ImGui::InputScalar("##agent-lifetime", ImGuiDataType_U32, &s.lifetime_minutes);
    ImGui::SameLine();
    weak_text("0: while the agent runs");
    ImGui::Checkbox("Ask before each use of the key", &s.confirm_each_use);
    if (ImGui::Button("Add Key")) r.add_key = true;
    space(6);
    weak_note("Smartcard and token keys, through their PKCS#11 library:");
    form_label("PKCS#11 library:", kLabelColumn);
    form_field("##agent-pkcs11", s.pkcs11_path, 300, "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so");
    form_label("PIN:", kLabelColumn);
    form_field("##agent-pin", s.pin, 200, nullptr, ImGuiInputTextFlags_Password);
    if (ImGui::Button("Add Smartcard Keys")) r.add_card = true;
    ImGui::SameLine();
    if (ImGui::Button("Remove Smartcard Keys")) r.remove_card = true;
}

void lock_section(AgentWindowState& s, AgentRequests& r) {
    strong_text("Lock or unlock the agent");
    weak_note("A locked agent keeps its keys but lets no session use them until it is unlocked with the same password.");
    form_label("Password:", kLabelColumn);
    form_field("##agent-lock-password", s.lock_password, 200, nullptr, ImGuiInputTextFlags_Password);
    if (ImGui::Button("Lock")) r.lock = true;
    ImGui::SameLine();
    if (ImGui::Button("Unlock")) r.unlock = true;
}

AgentRequests agent_body(AgentWindow& window) {
    AgentRequests r;
    AgentWindowState& s = window.state;
    const bool busy = window.job.has_value();
    body_text(
        "The SSH agent holds your unlocked keys, so sessions can log in without asking for passphrases. The built-in "
        "SSH engine and OpenSSH sessions use it, and \"Forward the SSH agent\" lets servers use it too.");
    space(6);
    if (busy) {
        spinner();
        ImGui::SameLine();
        body_text(window.job_text);
    } else {
        strong_text(s.status);
    }
    if (const auto socket = agent_socket()) weak_note("Agent: " + *socket);
    space(6);
    ImGui::BeginDisabled(busy);
    if (!s.keys.empty()) key_grid(s.keys, r);
    if (ImGui::Button("Refresh")) r.refresh = true;
    ImGui::SameLine();
    ImGui::BeginDisabled(!(s.running && !s.keys.empty()));
    if (ImGui::Button("Remove All Keys")) r.remove_all = true;
    ImGui::EndDisabled();
    space(8);
    ImGui::Separator();
    ImGui::BeginDisabled(!s.running || s.locked);
    add_key_section(s, r);
    ImGui::EndDisabled();
    space(8);
    ImGui::Separator();
    ImGui::BeginDisabled(!s.running);
    lock_section(s, r);
    ImGui::EndDisabled();
    ImGui::EndDisabled();
    if (!s.message.empty()) {
        space(8);
        if (s.error)
            error_text(s.message);
        else
            success_text(s.message);
    }
    space(6);
    align_right(button_width("Close", points(70)));
    if (ImGui::Button("Close", ImVec2(button_width("Close", points(70)), 0))) r.close = true;
    return r;
}

}  // namespace

void show_ssh_agent(AppState& app, DialogFrame& frame) {
    // The status is asked for once each time the window opens; a finished
    // operation's answer comes in here.
    agent_window_frame(app);
    AgentRequests r;
    frame.keep_room(room_to_grow(app.agent_window.state));
    if (frame.begin()) r = agent_body(app.agent_window);
    frame.end();
    if (r.remove) remove_key_from_agent(app, std::move(*r.remove));
    if (r.refresh) refresh_agent(app);
    if (r.remove_all) remove_all_keys_from_agent(app);
    if (r.add_key) add_key_to_agent(app);
    if (r.add_card) add_smartcard_to_agent(app);
    if (r.remove_card) remove_smartcard_from_agent(app);
    if (r.lock) lock_the_agent(app);
    if (r.unlock) unlock_the_agent(app);
    if (r.close || frame.close_clicked()) close_ssh_agent_window(app);
}

}  // namespace kv
