#include "ui/remote_desktop/remote_view.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "app/clipboard.hpp"
#include "core/text.hpp"
#include "gui/font_atlas.hpp"
#include "gui/palette.hpp"
#include "gui/scale.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "terminal/tab.hpp"
#include "ui/panel_layout.hpp"
#include "ui/remote_desktop/desktop_input.hpp"
#include "ui/text_room.hpp"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr float kToolbarHeight = 26;
constexpr float kToolbarGap = 2;
constexpr auto kClipboardPoll = std::chrono::milliseconds(1500);

ImU32 colour(Rgba c) { return to_imgui_colour(c); }

float round32(float v) {
    const float ppp = ui_pixels_per_point();
    return std::round(v / ppp * 32.0F) / 32.0F * ppp;
}

enum class Wrap {
    None,
    Words,   // the toolkit's wrapping at spaces
    Breaks,  // also after colons, so a fingerprint breaks between byte pairs
};

// Text of a text style at a size in points.
void sized_text(const std::string& text, float size_points, TextStyle style = TextStyle::Body,
                std::optional<Rgba> tint = std::nullopt, Wrap wrap = Wrap::None) {
    ImFont* font = text_font(style);
    if (font) ImGui::PushFont(font);
    const float base = ImGui::GetFontSize();
    ImGui::SetWindowFontScale(base > 0 ? points(size_points) / base : 1);
    if (tint) ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(*tint));
    if (wrap == Wrap::Breaks) {
        const std::string lines = wrap_to_width(text, ImGui::GetContentRegionAvail().x, current_font_width);
        ImGui::TextUnformatted(lines.data(), lines.data() + lines.size());
    } else {
        if (wrap == Wrap::Words) ImGui::PushTextWrapPos(0);
        ImGui::TextUnformatted(text.c_str());
        if (wrap == Wrap::Words) ImGui::PopTextWrapPos();
    }
    if (tint) ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1);
    if (font) ImGui::PopFont();
}

void space(float size_points) { ImGui::Dummy(ImVec2(0, points(size_points))); }

void centred_text(ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& text, float size_points, Rgba tint) {
    ImFont* font = text_font(TextStyle::Body);
    if (!font) font = ImGui::GetFont();
    const float size = points(size_points);
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str());
    dl->AddText(font, size, ImVec2((min.x + max.x - extent.x) / 2, (min.y + max.y - extent.y) / 2), colour(tint),
                text.c_str());
}

bool enter_pressed() {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

// ---- toolbar ---------------------------------------------------------------------

void remote_toolbar(RemoteDesktop& handle, const RemoteViewContext& context, bool input_allowed, ImVec2 min,
                    float width) {
    ImGui::GetWindowDrawList()->AddRectFilled(
        min, ImVec2(min.x + width, min.y + points(kToolbarHeight + kToolbarGap)), colour(current_palette().panel));
    ImGui::SetCursorScreenPos(min);
    ImGui::PushID("rdp-toolbar");
    const ImVec2 button(0, points(22));
    ImGui::SetCursorScreenPos(ImVec2(min.x + points(4), min.y + points(2)));
    ImGui::BeginDisabled(!input_allowed);
    if (ImGui::Button("Ctrl+Alt+Del", button)) send_remote_request(handle, ctrl_alt_del_inputs());
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", "Send Ctrl+Alt+Del to the remote computer (or press Ctrl+Alt+End)");
    ImGui::SameLine();
    if (ImGui::Button("Windows key", button)) send_remote_request(handle, windows_key_inputs());
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", "Press the Windows key on the remote computer");
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("Full screen", button) && context.window)
        context.window->set_fullscreen(!context.window->geometry().fullscreen);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "F11");
    ImGui::SameLine();
    const std::string notice = handle.external ? "The remote desktop is in the system RDP program's own window."
                                               : "Keys go to the remote computer. Use the menus with the mouse; F11 is "
                                                 "full screen.";
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points(4));
    ImGui::PushClipRect(min, ImVec2(min.x + width, min.y + points(kToolbarHeight)), true);
    sized_text(notice, 11.5F, TextStyle::Body, rgb(0xa0a0a0));
    ImGui::PopClipRect();
    ImGui::PopID();
}

// ---- panels ----------------------------------------------------------------------

// A framed panel centred in the area; draw its contents between the calls.
bool begin_panel(const char* id, ImVec2 min, ImVec2 max) {
    const float area_w = (max.x - min.x) / ui_pixels_per_point();
    const float area_h = (max.y - min.y) / ui_pixels_per_point();
    const float w = std::clamp(area_w - 20, 200.0F, 460.0F);
    const float h = std::min(area_h, 340.0F);
    const ThemePalette p = current_palette();
    ImGui::SetCursorScreenPos(ImVec2((min.x + max.x - points(w)) / 2, (min.y + max.y - points(h)) / 2));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, to_imgui_vec4(p.window));
    ImGui::PushStyleColor(ImGuiCol_Border, to_imgui_vec4(p.border));
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(p.text));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, points(1));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, points(6));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(points(16), points(16)));
    const bool open = ImGui::BeginChild(id, ImVec2(points(w), points(h)), true,
                                        ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + points(w - 32));
    return open;
}

void end_panel() {
    ImGui::PopTextWrapPos();
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(3);
}

void heading(const std::string& text) { sized_text(text, 17, TextStyle::Heading); }

void certificate_panel(RemoteDesktop& handle, const ServerCertificate& cert, ImVec2 min, ImVec2 max) {
    if (begin_panel("rdp-certificate", min, max)) {
        heading("Check the server certificate");
        space(6);
        sized_text("The certificate of " + cert.target +
                       " is not known yet. Make sure the fingerprint matches the server's certificate before you "
                       "trust it.",
                   13, TextStyle::Body, std::nullopt, Wrap::Words);
        space(8);
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(5), points(3)));
        if (ImGui::BeginTable("rdp-cert", 2, ImGuiTableFlags_SizingFixedFit)) {
            ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
            ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
            auto row = [](const char* label, const std::string& value, bool mono = false) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(label);
                ImGui::TableNextColumn();
                if (mono) sized_text(value, 11, TextStyle::Monospace, std::nullopt, Wrap::Breaks);
                else sized_text(value, 13, TextStyle::Body, std::nullopt, Wrap::Words);
            };
            row("Issued to:", cert.subject);
            row("Issued by:", cert.issuer);
            row("Valid:", cert.validity);
            if (!cert.security.empty()) row("Security:", cert.security);
            row("Fingerprint:", cert.fingerprint, true);
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
        if (cert.problem) {
            space(6);
            sized_text(*cert.problem, 13, TextStyle::Body, current_palette().error, Wrap::Words);
        }
        space(10);
        sized_text("Trust this certificate and connect?", 13);
        if (ImGui::Button("Yes", ImVec2(points(80), points(28)))) answer_certificate(handle, true);
        ImGui::SameLine();
        if (ImGui::Button("No", ImVec2(points(80), points(28)))) answer_certificate(handle, false);
    }
    end_panel();
}

void login_panel(RemoteDesktop& handle, const remote_status::LoginQuestion& question, const std::string& address,
                 ImVec2 min, ImVec2 max) {
    if (handle.form_attempt != handle.attempt) {
        handle.form_user = question.user;
        handle.form_domain = question.domain;
        handle.form_password.clear();
        handle.form_remember = handle.login_hint.has_value();
        handle.form_attempt = handle.attempt;
    }
    const bool vnc = handle.is_vnc;
    if (begin_panel("rdp-login", min, max)) {
        heading(vnc ? "VNC password for " + address : "Log in to " + address);
        space(8);
        bool submit = false;
        // With nothing holding the keyboard it goes to the password (VNC, or a
        // known user), else to the user name.
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        const bool focus_free =
            g.ActiveId == 0 && (g.NavWindow != ImGui::GetCurrentWindow() || g.NavId == 0);
        const char* focus_target = (vnc || !handle.form_user.empty()) ? "##password" : "##user";
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(5), points(4)));
        if (ImGui::BeginTable("rdp-login", 2, ImGuiTableFlags_SizingFixedFit)) {
            auto field = [&](const char* label, const char* id, std::string& text, bool masked, const char* hint) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::AlignTextToFramePadding();
                ImGui::TextUnformatted(label);
                ImGui::TableNextColumn();
                TextFieldOptions options;
                options.size = ImVec2(points(240), 0);
                options.hint = hint;
                if (masked) options.flags |= ImGuiInputTextFlags_Password;
                if (focus_free && std::string_view(id) == focus_target) ImGui::SetKeyboardFocusHere();
                (void)text_field(id, text, options);
                if (ImGui::IsItemDeactivated() && enter_pressed()) submit = true;
            };
            if (!vnc) field("User name:", "##user", handle.form_user, false, nullptr);
            field("Password:", "##password", handle.form_password, true, nullptr);
            if (!vnc) field("Domain:", "##domain", handle.form_domain, false, "optional");
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
        if (!question.prompt.empty()) {
            space(4);
            sized_text(question.prompt, 12, TextStyle::Body, std::nullopt, Wrap::Words);
        }
        space(6);
        ImGui::Checkbox("Remember password", &handle.form_remember);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s",
                              "After a successful login, keep the password in the system password store and use it "
                              "for this session from now on");
        sized_text(handle.form_remember
                       ? "The password is saved in the system password store (not the settings file) once the login "
                         "works."
                       : "The password is not saved.",
                   12, TextStyle::Body, std::nullopt, Wrap::Words);
        space(8);
        if (ImGui::Button("Connect", ImVec2(points(90), points(28)))) submit = true;
        ImGui::SameLine();
        if (ImGui::Button("Cancel", ImVec2(points(80), points(28)))) {
            handle.form_password.clear();
            submit_login(handle, std::nullopt);
        } else if (submit) {
            RemoteCredentials credentials{std::string(trim(handle.form_user)), std::exchange(handle.form_password, {}),
                                          std::string(trim(handle.form_domain))};
            if (handle.form_remember) submit_login_remembered(handle, std::move(credentials));
            else submit_login(handle, std::move(credentials));
        }
    }
    end_panel();
}

bool disconnected_panel(const std::string& status_text, ImVec2 min, ImVec2 max) {
    bool reconnect = false;
    if (begin_panel("rdp-ended", min, max)) {
        heading("Disconnected");
        if (status_text != "Disconnected") {
            space(6);
            sized_text(status_text, 13, TextStyle::Body, std::nullopt, Wrap::Words);
        }
        space(10);
        reconnect = ImGui::Button("Reconnect", ImVec2(points(100), points(28)));
    }
    end_panel();
    return reconnect;
}

}  // namespace

ImVec2 picture_size(float w, float h, float area_w, float area_h) {
    float sx = area_w / w, sy = area_h / h;
    float scale = std::isnan(sx) ? sy : std::isnan(sy) ? sx : std::min(sx, sy);
    scale = std::min(scale, 1.0F);
    return ImVec2(w * scale, h * scale);
}

void restore_keyboard_navigation() { ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard; }

TerminalActions show_rdp_view(TerminalTab& tab, RemoteDesktopView& view, const RemoteViewContext& context) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 min(round32(context.min.x), round32(context.min.y));
    const ImVec2 max(round32(context.max.x), round32(context.max.y));
    auto* handle = dynamic_cast<RemoteDesktop*>(tab.remote_desktop.get());
    if (!handle) {
        dl->AddRectFilled(min, max, IM_COL32(38, 41, 44, 255));
        return {};
    }
    const float ppp = ui_pixels_per_point();
    const std::string status_text = tab.status_text;
    const std::string address = tab.profile.hostname + ":" + std::to_string(tab.profile.port);
    const bool connected = tab.state == TabState::Connected;
    const RemoteStatus status = read_remote_status(*handle);
    const bool running = std::holds_alternative<remote_status::Running>(status);
    const bool ended = std::holds_alternative<remote_status::Ended>(status);

    // The desktop area below the toolbar, and the region that takes its input.
    const ImVec2 area_min(min.x, std::min(max.y, min.y + points(kToolbarHeight + kToolbarGap)));
    const ImVec2 area_max = max;
    dl->AddRectFilled(area_min, area_max, IM_COL32(38, 41, 44, 255));
    ImGui::SetCursorScreenPos(area_min);
    ImGui::PushID("rdp-view");
    const ImVec2 region(std::max(area_max.x - area_min.x, 1.0F), std::max(area_max.y - area_min.y, 1.0F));
    ImGui::InvisibleButton("rdp-desktop", region,
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    const ImGuiID region_id = ImGui::GetItemID();
    const bool hovered = ImGui::IsItemHovered();
    const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left) || ImGui::IsItemClicked(ImGuiMouseButton_Right) ||
                         ImGui::IsItemClicked(ImGuiMouseButton_Middle);
    const bool drag_started = ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
    ImGui::PopID();

    const bool input_allowed = running && connected && !handle->external;
    remote_toolbar(*handle, context, input_allowed, min, max.x - min.x);

    // The pane's size is the desktop's size the session asks for.
    if (tab.profile.rdp_fit && !handle->external) {
        auto side = [](float pixels) {
            const auto v = static_cast<std::int64_t>(std::max(pixels, 0.0F));
            return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 200, 8192));
        };
        const std::uint16_t w = side(region.x) & ~std::uint16_t{1};
        const std::uint16_t h = side(region.y);
        request_desktop_size(*handle, w, h, static_cast<std::uint32_t>(std::lround(100 * ppp)));
    }

    std::optional<ShownTexture> shown;
    if (!handle->external)
        if (TextureHost* host = texture_host()) shown = upload_desktop_texture(*handle, view.texture, *host);

    // The picture, scaled down to the area, centred.
    bool drawn = false;
    ImVec2 p0, p1;
    if ((running || ended) && shown) {
        const ImVec2 size = picture_size(float(shown->width), float(shown->height), region.x, region.y);
        p0 = ImVec2(std::round((area_min.x + area_max.x - size.x) / 2), std::round((area_min.y + area_max.y - size.y) / 2));
        p1 = ImVec2(p0.x + size.x, p0.y + size.y);
        dl->AddImage(reinterpret_cast<ImTextureID>(shown->handle), p0, p1);
        if (!connected) dl->AddRectFilled(p0, p1, IM_COL32(0, 0, 0, 150));
        drawn = true;
    }

    bool reconnect = false;
    if (std::holds_alternative<remote_status::Connecting>(status)) {
        centred_text(dl, area_min, area_max, status_text, 15, rgb(0xdcdcdc));
    } else if (const auto* cert = std::get_if<remote_status::CertificateQuestion>(&status)) {
        certificate_panel(*handle, cert->certificate, area_min, area_max);
    } else if (const auto* login = std::get_if<remote_status::LoginQuestion>(&status)) {
        login_panel(*handle, *login, address, area_min, area_max);
    } else if (running) {
        if (handle->external) centred_text(dl, area_min, area_max, status_text, 15, rgb(0xdcdcdc));
    } else {
        reconnect = disconnected_panel(status_text, area_min, area_max);
    }

    if (running && connected && drawn && !handle->external) {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        const ImGuiIO& io = ImGui::GetIO();
        if (clicked || drag_started || context.focus_now) {
            view.keyboard_focus = true;
            ImGui::SetFocusID(region_id, ImGui::GetCurrentWindow());
            g.NavDisableHighlight = true;
        } else if ((ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right) ||
                    ImGui::IsMouseClicked(ImGuiMouseButton_Middle)) &&
                   !hovered) {
            view.keyboard_focus = false;
        }
        if (io.WantTextInput) view.keyboard_focus = false;
        const bool other_focus = g.ActiveId != 0 && g.ActiveId != region_id;
        const bool focused = view.keyboard_focus || (context.active_pane && !context.keyboard_elsewhere &&
                                                     !other_focus && !io.WantTextInput);
        // Tab, the arrows and Escape stay with the desktop while it has the keyboard.
        if (focused) ImGui::GetIO().ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
        // Over an RDP picture the remote pointer stands in for the local one;
        // a VNC server may not draw one, so the local pointer stays.
        if (!handle->is_vnc && hovered && ImGui::IsMousePosValid() && io.MousePos.x >= p0.x &&
            io.MousePos.x <= p1.x && io.MousePos.y >= p0.y && io.MousePos.y <= p1.y)
            ImGui::SetMouseCursor(ImGuiMouseCursor_None);

        DesktopInputFrame frame;
        frame.x0 = p0.x;
        frame.y0 = p0.y;
        frame.x1 = p1.x;
        frame.y1 = p1.y;
        frame.width = static_cast<std::uint16_t>(shown->width);
        frame.height = static_cast<std::uint16_t>(shown->height);
        frame.keyboard = focused;
        frame.hovered = hovered;
        frame.button_held = ImGui::IsAnyMouseDown();
        if (ImGui::IsMousePosValid()) frame.pointer = std::pair{io.MousePos.x, io.MousePos.y};
        frame.modifiers = {io.KeyShift, io.KeyCtrl, io.KeyAlt};
        DesktopInput input = read_desktop_input(*handle, context.events, frame);

        if (input.paste) {
            send_clipboard_text(*handle, *input.paste);
        } else if (focused && handle->share_clipboard) {
            const auto now = Clock::now();
            if (!handle->last_clipboard_poll || now - *handle->last_clipboard_poll >= kClipboardPoll) {
                handle->last_clipboard_poll = now;
                send_clipboard_text(*handle, read_clipboard_for_remote(context.clipboard));
            }
        }
        send_remote_request(*handle, std::move(input.inputs));
        if ((handle->had_focus && !focused) || input.window_lost_focus) release_all_keys(*handle);
        handle->had_focus = focused;
        if (focused && context.window) context.window->request_repaint_after(std::chrono::milliseconds(500));
    } else {
        handle->had_focus = false;
    }

    if (reconnect) reconnect_tab(tab);
    const bool asking = std::holds_alternative<remote_status::Connecting>(status) ||
                        std::holds_alternative<remote_status::CertificateQuestion>(status) ||
                        std::holds_alternative<remote_status::LoginQuestion>(status);
    if ((tab.state == TabState::Connecting || asking) && context.window)
        context.window->request_repaint_after(std::chrono::milliseconds(100));
    return {};
}

}  // namespace kv
