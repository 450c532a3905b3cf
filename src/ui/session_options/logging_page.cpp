// Logging: the session log, its file name with placeholders and its lines.
#include "gui/font_atlas.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "terminal/clock.hpp"
#include "ui/panel_layout.hpp"
#include "ui/session_options/form_widgets.hpp"

namespace kv {

namespace {

void log_grid_rows(SessionProfile& profile) {
    FormGrid grid("log-grid", 9);
    // The null hint means that this field shows no example text, unlike the connect message below.
    hinted_text_field(grid, "Line prefix:", KV_FIELD(profile, log_line_prefix), 200, nullptr);
    hinted_text_field(grid, "Connect message:", KV_FIELD(profile, log_connect), 280,
                      "e.g. === %S connected %Y-%M-%D %h:%m ===");
    hinted_text_field(grid, "Disconnect message:", KV_FIELD(profile, log_disconnect), 280, nullptr);
}

// A framed group: "Privacy" in strong text over the note on what logs hold.
void logging_privacy_box() {
    constexpr const char* kNote =
        "Terminal logs can contain commands, output and sensitive information. Log files are created readable only "
        "by you.";
    const float margin = points(6);
    // The corner is remembered because the frame can be drawn only at the end, when the height of
    // the wrapped text is known.
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float right = start.x + ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
    ImGui::BeginGroup();
    // The heading font can be null, so the push and the pop depend on the same test.
    ImFont* strong = text_font(TextStyle::Heading);
    if (strong) ImGui::PushFont(strong);
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(current_palette().text));
    ImGui::TextUnformatted("Privacy");
    ImGui::PopStyleColor();
    if (strong) ImGui::PopFont();
    // The wrap position is relative to the window, while right is a screen position, so the
    // window's own x is taken off. With right at 500, a margin of 6 and the window at 100, the
    // text wraps at 394.
    ImGui::PushTextWrapPos(right - margin - ImGui::GetWindowPos().x);
    ImGui::TextUnformatted(kNote);
    ImGui::PopTextWrapPos();
    // The closed group counts as one item, so GetItemRectMax below gives the bottom of the heading
    // and the note together.
    ImGui::EndGroup();
    form_detail::record("label", kNote, nullptr, nullptr);
    const ImVec2 end(right, ImGui::GetItemRectMax().y + margin);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The line is at least one pixel thick, so the box stays visible with a style that has no
    // frame borders.
    ImGui::GetWindowDrawList()->AddRect(start, end, to_imgui_colour(current_palette().separator), style.FrameRounding,
                                        0, std::max(style.FrameBorderSize, 1.0F));
    // Going back to the corner and placing a Dummy of the full size reserves the whole box, bottom
    // margin included. Without it, the next item would start inside the frame.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
}

}  // namespace

void logging_page(SessionProfile& profile, PageContext& context) {
    section_header("Logging", "Record terminal output for troubleshooting or audit.");
    check_box("Start logging when this session connects", KV_FIELD(profile, log_on_connect));
    form_space(6);
    file_field("Log file:", KV_FIELD(profile, log_path), FileFieldKind::SaveLog, context);
    hint_line("The name may use %S session, %H host, %P port, %U user, %Y %M %D date and %h %m %s time.");
    // What the name gives when the session connects now.
    if (log_path_has_placeholders(profile.log_path))
        hint_line("Now this is " + log_path_now(profile, system_wall_seconds()));
    form_space(6);
    check_box("Raw log (bytes exactly as received)", KV_FIELD(profile, log_raw));
    check_box("Append to an existing log (instead of replacing it)", KV_FIELD(profile, log_append));
    // Greyed while the raw log is on. The raw box is drawn earlier, so a click on it counts here
    // in the same frame, and the timestamp setting keeps its value.
    check_box("Timestamp each line", KV_FIELD(profile, log_timestamp), !profile.log_raw);
    check_box("Start a new log at midnight", KV_FIELD(profile, log_rotate));
    log_grid_rows(profile);
    form_space(8);
    logging_privacy_box();
}

}  // namespace kv
