#include "ui/copy_key_window.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/file_browsers.hpp"
#include "core/text.hpp"
#include "gui/font_atlas.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "gui/ui_glyphs.hpp"
#include "platform/paths.hpp"
#include "ui/file_browser/browser_widgets.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr const char* kNoKey =
    "Choose a public key (a .pub file). Tools > SSH Agent or the key generator on the SSH2 page can make one.";
constexpr const char* kHowItWorks =
    "Kelvaran logs in (asking for the password if needed), creates ~/.ssh and authorized_keys if they are missing, "
    "sets the permissions SSH requires (700 and 600), adds the key unless it is already there, then checks that the "
    "key logs in. The server needs a Unix-like shell (Linux, BSD, macOS).";

bool running(const CopyKeyWindow& window) { return window.events && !window.result; }

// A selectable row showing a path as text (a path may hold "##").
bool path_choice(const std::string& text, bool selected) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool chosen = ImGui::Selectable("##key", selected);
    ImGui::SetCursorScreenPos(at);
    ImGui::TextUnformatted(text.c_str());
    return chosen;
}

// The key choice: the list of found keys, Browse… and the path field.
void key_choice(AppState& app, CopyKeyWindow& window) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Public key:");
    ImGui::SameLine();
    std::string face = expand_home_trimmed(window.selected_key).filename().string();
    if (face.empty()) face = "Choose\xE2\x80\xA6";
    // The face is a file name: "##" in it would cut it short.
    for (std::size_t at = face.find("##"); at != std::string::npos; at = face.find("##", at + 2)) face.insert(at + 1, " ");
    ImGui::SetNextItemWidth(points(300));
    ImGui::PushID(("copy-key-list-" + std::to_string(window.salt)).c_str());
    if (ImGui::BeginCombo("##keys", face.c_str())) {
        for (std::size_t i = 0; i < window.keys.size(); ++i) {
            const std::string path = window.keys[i].string();
            ImGui::PushID(static_cast<int>(i));
            if (path_choice(path, path == window.selected_key)) window.selected_key = path;
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::PopID();
    ImGui::SameLine();
    if (ImGui::Button("Browse\xE2\x80\xA6")) browse_for_public_key(app, window.salt);
    TextFieldOptions options;
    options.size.x = -FLT_MIN;
    (void)text_field("##key-path", window.selected_key, options);
}

// The key line under the choice; true when the key may be copied.
bool key_line(const CopyKeyWindow& window) {
    const ThemePalette palette = current_palette();
    if (trim(window.selected_key).empty()) {
        wrapped_text_in_colour(kNoKey, palette.error);
        return false;
    }
    auto key = check_public_key(expand_home_trimmed(window.selected_key));
    if (!key) {
        wrapped_text_in_colour(key.error(), palette.error);
        return false;
    }
    std::string text = key->key_type + " key";
    if (!key->comment.empty()) text += ", \"" + key->comment + "\"";
    wrapped_text_in_colour(text, palette.text_weak);
    return true;
}

void setup_view(AppState& app, CopyKeyWindow& window) {
    ImGui::PushTextWrapPos(0);
    const std::string intro = "Adds your public key to ~/.ssh/authorized_keys on " + window.profile.hostname +
                              " so this session can log in with the key instead of a password.";
    ImGui::TextUnformatted(intro.c_str());
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, points(8)));
    key_choice(app, window);
    const bool ready = key_line(window);
    ImGui::Dummy(ImVec2(0, points(6)));
    ImGui::PushTextWrapPos(0);
    text_at_points(kHowItWorks, 12, current_palette().text_weak);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, points(10)));
    if (button_if("Copy Key to Server", ready)) {
        auto started = start_copy_key(window.selected_key, window.profile, window.remote_folder, window.answer_slot);
        if (started) {
            window.events = std::move(*started);
        } else {
            // No run could start: shown as a failed run, with Try Again.
            window.events = Receiver<CopyKeyEvent>();
            window.result = CopyKeyEvent::Failed{started.error()};
        }
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) window.open = false;
}

void spinner() {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const float radius = size * 0.4F;
    const ImVec2 centre(at.x + size * 0.5F, at.y + size * 0.5F);
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0F;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + 4.2F, 16);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), false, std::max(1.5F, size * 0.12F));
}

void answer_row(CopyKeyWindow& window) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Answer:");
    ImGui::SameLine();
    const ImGuiID field = ImGui::GetID("##answer");
    if (window.answer.empty() && ImGui::GetActiveID() != field) ImGui::SetKeyboardFocusHere();
    TextFieldOptions options;
    options.size.x = points(280);
    if (copy_key_answer_hidden(window.transcript)) options.flags |= ImGuiInputTextFlags_Password;
    (void)text_field("##answer", window.answer, options);
    bool send = field_submitted();
    ImGui::SameLine();
    if (ImGui::Button("Send")) send = true;
    if (send) send_copy_key_answer(window);
}

void run_view(CopyKeyWindow& window) {
    const ThemePalette palette = current_palette();
    if (!trim(window.transcript).empty()) {
        ImFont* mono = text_font(TextStyle::Monospace);
        if (mono) ImGui::PushFont(mono);
        ImGui::BeginChild("transcript", ImVec2(0, points(180)), true);
        ImGui::PushTextWrapPos(0);
        ImGui::TextUnformatted(window.transcript.data(), window.transcript.data() + window.transcript.size());
        ImGui::PopTextWrapPos();
        if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1) ImGui::SetScrollHereY(1.0F);
        ImGui::EndChild();
        if (mono) ImGui::PopFont();
    }
    if (window.result) {
        if (const auto* done = std::get_if<CopyKeyEvent::Done>(&*window.result)) {
            heading_text("Done", palette.success);
            ImGui::PushTextWrapPos(0);
            ImGui::TextUnformatted(done->text.c_str());
            ImGui::PopTextWrapPos();
            ImGui::Dummy(ImVec2(0, points(8)));
            if (ImGui::Button("Close")) window.open = false;
        } else {
            wrapped_text_in_colour(std::get<CopyKeyEvent::Failed>(*window.result).text, palette.error);
            ImGui::Dummy(ImVec2(0, points(8)));
            if (ImGui::Button("Try Again")) {
                retry_copy_key(window);
                return;
            }
            ImGui::SameLine();
            if (ImGui::Button("Close")) window.open = false;
        }
        return;
    }
    if (copy_key_prompt_waits(window.transcript)) answer_row(window);
    spinner();
    ImGui::SameLine();
    ImGui::TextUnformatted(window.status.c_str());
}

}  // namespace

std::string copy_key_window_name(const CopyKeyWindow& window) {
    std::string title = "Copy Public Key \xE2\x80\x94 " + window.target;
    for (std::size_t at = title.find("##"); at != std::string::npos; at = title.find("##", at + 2))
        title.insert(at + 1, " ");
    return title + "###copy-key-" + std::to_string(window.salt);
}

void show_copy_key_window(AppState& app, CopyKeyWindow& window) {
    take_copy_key_events(window);
    const float step = points(90 + 36 * static_cast<float>(window.salt % 6));
    ImGui::SetNextWindowPos(ImVec2(step, step), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(points(560), points(360)), ImGuiCond_FirstUseEver);
    bool open = window.open;
    const std::string name = copy_key_window_name(window);
    note_ui_text(name);  // the session's name is in the title
    if (ImGui::Begin(name.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        if (window.events)
            run_view(window);
        else
            setup_view(app, window);
    }
    ImGui::End();
    window.open = window.open && open;
}

void show_copy_key_windows(AppState& app, FrameWindow& frame) {
    for (CopyKeyWindow& window : app.copy_key_windows) show_copy_key_window(app, window);
    drop_closed_copy_key_windows(app);
    if (std::ranges::any_of(app.copy_key_windows, running)) frame.request_repaint_after(100ms);
}

}  // namespace kv
