// Quick Connect: protocol, host, port and user name in one small window.
#include <imgui.h>

#include "app/connect.hpp"
#include "app/quick_connect.hpp"
#include "gui/icon_widgets.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"

namespace kv {

namespace {

// Shared by the form's labels so that the fields beside them start at one position.
constexpr float kLabelColumn = 80;

void header_row() {
    space(3);
    const float icon = points(26);
    const float top = ImGui::GetCursorPosY();
    // Centres the heading on the taller icon, taking a text line as 1.2 times its size: (26 - 17 *
    // 1.2) / 2 moves it 2.8 points down. The lower bound of 0 keeps a larger heading from rising
    // above the row.
    ImGui::SetCursorPosY(top + std::max(0.0F, (icon - points(17) * 1.2F) / 2));
    bar_text("Connect to a remote system", 17, BarColour::Normal, TextStyle::Heading);
    ImGui::SameLine();
    align_right(icon);
    // SameLine goes back to the heading's lowered position, so the icon has to be put back at the
    // row's top.
    ImGui::SetCursorPosY(top);
    icon_image(Icon::Plug);
}

void protocol_row(QuickConnectDialog& form) {
    form_label("Protocol:", kLabelColumn);
    const std::string current(protocol_display_name(form.protocol));
    ImGui::SetNextItemWidth(points(160));
    if (ImGui::BeginCombo("##quick-protocol", current.c_str())) {
        for (Protocol protocol : kQuickConnectProtocols) {
            const std::string name(protocol_display_name(protocol));
            // Picking the protocol already chosen does nothing, so the change handler runs only
            // for a real change.
            if (ImGui::Selectable(name.c_str(), protocol == form.protocol) && protocol != form.protocol)
                choose_quick_connect_protocol(form, protocol);
        }
        ImGui::EndCombo();
    }
}

// The device can be typed or picked: the combo holds no value of its own, always reads "Detected",
// and a pick overwrites the text field.
void serial_row(QuickConnectDialog& form, const std::vector<std::string>& ports) {
    form_label("Serial device:", kLabelColumn);
    form_field("##quick-device", form.serial_device, 200, "/dev/ttyUSB0");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(points(100));
    if (ImGui::BeginCombo("##quick-serial", "Detected")) {
        if (ports.empty()) ImGui::TextUnformatted("No serial ports found");
        for (std::size_t i = 0; i < ports.size(); ++i) {
            // The rows share the label "##port", so the index is what tells them apart, even if
            // two names are equal.
            ImGui::PushID(static_cast<int>(i));
            // Port names come from the system: shown as text, never as a format.
            if (ImGui::Selectable("##port", false)) form.serial_device = ports[i];
            // The selectable has no visible label and so takes up no width; with zero spacing the
            // name starts at the row's left edge, over the clickable area.
            ImGui::SameLine(0, 0);
            ImGui::TextUnformatted(ports[i].c_str());
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
}

// The form; the outcome of this frame.
QuickConnectAction quick_connect_body(QuickConnectDialog& form, const std::vector<std::string>& ports) {
    // The combo below can change the protocol halfway through the frame. The host, user and serial
    // rows follow the new value at once, while the SSH options further down use this one: going
    // from Ssh2 to Serial draws the serial row and, for that one frame, still the SFTP checkbox.
    const Protocol at_start = form.protocol;
    QuickConnectAction action = QuickConnectAction::None;
    header_row();
    space(5);
    ImGui::Separator();
    space(5);
    {
        // The braces end this field height before the checkboxes are drawn.
        FieldHeight height(25);
        protocol_row(form);
        if (quick_connect_shows_host(form.protocol)) {
            form_label("Hostname:", kLabelColumn);
            // Typing goes to the host name as soon as the window opens.
            if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere(0);
            form_field("##quick-host", form.host_text, 299, "server.example.com");
            form_label("Port:", kLabelColumn);
            form_field("##quick-port", form.port_text, 100);
        }
        if (quick_connect_shows_user(form.protocol)) {
            form_label("Username:", kLabelColumn);
            form_field("##quick-user", form.user_text, 220);
        }
        if (form.protocol == Protocol::Serial) serial_row(form, ports);
    }
    space(5);
    ImGui::Checkbox("Save session", &form.save_session);
    if (at_start == Protocol::Ssh2) {
        ImGui::Checkbox("Open SFTP session", &form.open_sftp);
        space(2);
        weak_note(
            "Passwords, key passphrases and new host keys are asked for in the terminal; passwords and passphrases "
            "are not stored.");
    }
    if (!form.error_text.empty()) {
        space(5);
        error_text(form.error_text);
    }
    space(10);
    ImGui::Separator();
    space(5);
    {
        FieldHeight height(28);  // the row takes the height of Connect
        if (ImGui::Button("Cancel")) action = QuickConnectAction::Cancel;
        const float connect = points(85);
        const float save = button_width("Save");
        // Reserves the width of Save, one gap and Connect, so that the pair ends at the right
        // edge. A button added here must be added to this sum.
        same_line_right(save + ImGui::GetStyle().ItemSpacing.x + connect);
        if (ImGui::Button("Save")) action = QuickConnectAction::Save;
        ImGui::SameLine();
        if (ImGui::Button("Connect", ImVec2(connect, points(28)))) action = QuickConnectAction::Connect;
    }
    // Enter stands for Connect only if no button was pressed in this frame, so Cancel or Save is
    // never turned into a connection.
    if (action == QuickConnectAction::None && enter_pressed()) action = QuickConnectAction::Connect;
    space(4);
    ImGui::Checkbox("Show Quick Connect on startup", &form.show_at_startup);
    return action;
}

}  // namespace

void show_quick_connect(AppState& app, DialogFrame& frame) {
    // Ports are looked up before the form is drawn and only for Serial. In the frame where the
    // user switches to Serial the list is therefore still empty; it is filled from the next frame
    // on.
    const std::vector<std::string> ports =
        app.quick_connect.protocol == Protocol::Serial ? cached_serial_ports(app) : std::vector<std::string>{};
    QuickConnectAction action = QuickConnectAction::None;
    if (frame.begin()) action = quick_connect_body(app.quick_connect, ports);
    frame.end();
    // Closing the window wins: an action from the same frame is dropped.
    if (frame.close_clicked()) {
        app.open_dialog.reset();
        return;
    }
    // Reached in each frame that does not close the window, mostly with None; Cancel is handled
    // through here too.
    apply_quick_connect(app, action);
}

}  // namespace kv
