#include "ui/panels/activity.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "gui/font_atlas.hpp"
#include "gui/style.hpp"
#include "gui/ui_glyphs.hpp"
#include "ui/panels/context_menus.hpp"
#include "ui/shortcut_step.hpp"
#include "ui/ui_state.hpp"

namespace kv {

namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";

Rgba error_colour() {
    switch (current_theme()) {
        case ThemeChoice::Light:
        case ThemeChoice::Sterling:
        case ThemeChoice::Titanium: return rgb(0xd23c3c);
        case ThemeChoice::HighContrast: return rgb(0xff6e6e);
        default: return rgb(0xf06060);
    }
}

void text_at_size(ImFont* font, float size_points, const char* text, bool weak) {
    if (font) ImGui::PushFont(font);
    const float base = ImGui::GetFontSize();
    ImGui::SetWindowFontScale(base > 0 ? points(size_points) / base : 1);
    if (weak) ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(current_palette().text_weak));
    ImGui::TextUnformatted(text);
    if (weak) ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1);
    if (font) ImGui::PopFont();
}

// The lines of the log as the panel lays them out in the current font.
struct LineLayout {
    const ActivityLog& log;
    ImFont* font;
    float size;
    ImVec2 origin;  // the first line's top left corner on the screen
    float height;

    float advance(unsigned c) const { return font->GetCharAdvance(static_cast<ImWchar>(c)) * size / font->FontSize; }
    float width(std::string_view text) const {
        return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
    }
    // The x of a byte offset of a line (past the shown part: its end).
    float x_of(std::string_view line, std::size_t offset) const {
        const std::string_view shown = activity_shown_part(line);
        if (offset <= shown.size()) return width(shown.substr(0, offset));
        return width(shown) + width(kEllipsis);
    }
    // The place nearest a point.
    ActivityPlace place_at(ImVec2 p) const {
        const std::size_t n = log.activity_lines.size();
        if (n == 0) return {log.activity_dropped, 0};
        const float row = std::floor((p.y - origin.y) / height);
        const auto index = static_cast<std::size_t>(std::clamp(row, 0.0F, static_cast<float>(n - 1)));
        const std::string& line = log.activity_lines[index].text;
        const std::string_view shown = activity_shown_part(line);
        const float x = p.x - origin.x;
        float at = 0;
        std::size_t offset = 0;
        while (offset < shown.size()) {
            unsigned c = 0;
            const int length = ImTextCharFromUtf8(&c, shown.data() + offset, shown.data() + shown.size());
            if (length <= 0) break;
            const float w = advance(c);
            if (x < at + w / 2) break;
            at += w;
            offset += static_cast<std::size_t>(length);
        }
        // Past the end of a cut line: the rest of the line belongs to it.
        if (offset == shown.size() && shown.size() < line.size() && x >= at) offset = line.size();
        return {log.activity_dropped + index, offset};
    }
};

}  // namespace

std::string_view activity_shown_part(std::string_view line) {
    std::size_t end = std::min(line.size(), kActivityShownBytes);
    // One line of the panel: what follows a line break is cut as well.
    end = std::min(end, line.substr(0, end).find_first_of("\r\n"));
    while (end < line.size() && end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    return line.substr(0, end);
}

std::string activity_selected_text(const ActivityLog& log, const ActivitySelection& selection) {
    std::string out;
    if (selection.empty()) return out;
    const ActivityPlace a = std::min(*selection.anchor, selection.cursor);
    const ActivityPlace b = std::max(*selection.anchor, selection.cursor);
    const std::uint64_t first = log.activity_dropped, end = first + log.activity_lines.size();
    bool any = false;
    for (std::uint64_t line = std::max(a.line, first); line <= b.line && line < end; ++line) {
        const std::string& text = log.activity_lines[line - first].text;
        const std::size_t from = line == a.line ? std::min(a.offset, text.size()) : 0;
        const std::size_t to = line == b.line ? std::min(b.offset, text.size()) : text.size();
        if (any) out += '\n';
        any = true;
        if (to > from) out.append(text, from, to - from);
    }
    return out;
}

ActivityRequests draw_activity_panel(ActivityLog& log, ActivitySelection& selection) {
    ActivityRequests requests;
    text_at_size(text_font(TextStyle::Heading), 12.5F, "Activity", false);
    ImGui::SameLine();
    text_at_size(text_font(TextStyle::Body), 12.0F, "Script output and errors", true);

    // Small buttons from the right edge: Hide, then Clear, then Copy All.
    const ImGuiStyle& style = ImGui::GetStyle();
    auto width_of = [&](const char* label) { return ImGui::CalcTextSize(label).x + style.FramePadding.x * 2; };
    const float total = width_of("Copy All") + width_of("Clear") + width_of("Hide") + style.ItemSpacing.x * 2;
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - total, ImGui::GetCursorPosX()));
    bool copy_all = ImGui::SmallButton("Copy All");
    ImGui::SameLine();
    if (ImGui::SmallButton("Clear")) requests.clear = true;
    ImGui::SameLine();
    if (ImGui::SmallButton("Hide")) requests.close = true;

    ImFont* mono = text_font(TextStyle::Monospace);
    ImGui::BeginChild("activity-scroll", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
    if (mono) ImGui::PushFont(mono);
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
    const LineLayout layout{log, ImGui::GetFont(), ImGui::GetFontSize(), ImGui::GetCursorScreenPos(),
                            ImGui::GetTextLineHeight()};
    const std::size_t n = log.activity_lines.size();

    // Only the lines inside the visible part are laid out and drawn.
    const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
    const auto row_at = [&](float y) {
        const float row = std::floor((y - layout.origin.y) / layout.height);
        return static_cast<std::size_t>(std::clamp(row, 0.0F, static_cast<float>(n)));
    };
    const std::size_t first = row_at(clip.Min.y), last = std::min(n, row_at(clip.Max.y) + 1);
    float widest = 0;
    for (std::size_t i = first; i < last; ++i) {
        const std::string& text = log.activity_lines[i].text;
        widest = std::max(widest, layout.x_of(text, text.size()));
    }

    const ImVec2 avail = ImGui::GetContentRegionAvail();
    ImGui::InvisibleButton("activity-text",
                           ImVec2(std::max(widest + style.FramePadding.x, avail.x),
                                  std::max(static_cast<float>(n) * layout.height, avail.y)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    const ImGuiIO& io = ImGui::GetIO();
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
        const ActivityPlace at = layout.place_at(io.MousePos);
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && n > 0) {
            // A double click takes the whole line.
            const std::string& text = log.activity_lines[at.line - log.activity_dropped].text;
            selection.anchor = ActivityPlace{at.line, 0};
            selection.cursor = ActivityPlace{at.line, text.size()};
        } else if (io.KeyShift && selection.anchor) {
            selection.cursor = at;
        } else {
            selection.anchor = at;
            selection.cursor = at;
        }
    } else if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
        selection.cursor = layout.place_at(io.MousePos);
    }
    const bool menu_asked = ImGui::IsItemClicked(ImGuiMouseButton_Right);

    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImU32 red = to_imgui_colour(error_colour());
    const ImU32 normal = ImGui::GetColorU32(ImGuiCol_Text);
    const ImU32 marked = ImGui::GetColorU32(ImGuiCol_TextSelectedBg);
    std::optional<ActivityPlace> from, to;
    if (!selection.empty()) {
        from = std::min(*selection.anchor, selection.cursor);
        to = std::max(*selection.anchor, selection.cursor);
    }
    for (std::size_t i = first; i < last; ++i) {
        const ActivityEntry& entry = log.activity_lines[i];
        const std::uint64_t line = log.activity_dropped + i;
        const ImVec2 at(layout.origin.x, layout.origin.y + static_cast<float>(i) * layout.height);
        if (from && line >= from->line && line <= to->line) {
            const float x0 = line == from->line ? layout.x_of(entry.text, from->offset) : 0;
            // A line that goes on to the next one shows its line break as a little room.
            const float x1 = line == to->line ? layout.x_of(entry.text, to->offset)
                                              : layout.x_of(entry.text, entry.text.size()) + layout.size * 0.4F;
            if (x1 > x0)
                draw->AddRectFilled(ImVec2(at.x + x0, at.y), ImVec2(at.x + x1, at.y + layout.height), marked);
        }
        const std::string_view shown = activity_shown_part(entry.text);
        const ImU32 colour = entry.is_error ? red : normal;
        note_ui_text(shown);
        draw->AddText(layout.font, layout.size, at, colour, shown.data(), shown.data() + shown.size());
        if (shown.size() < entry.text.size())
            draw->AddText(layout.font, layout.size, ImVec2(at.x + layout.width(shown), at.y), colour, kEllipsis);
    }

    requests.has_selection = !selection.empty();
    if (menu_asked) ImGui::OpenPopup("activity-menu");
    if (ImGui::BeginPopup("activity-menu")) {
        if (const auto chosen = activity_context_menu(requests.has_selection)) {
            if (*chosen == ActivityCopy::All) copy_all = true;
            else requests.copy = activity_selected_text(log, selection);
        }
        ImGui::EndPopup();
    }
    if (mono) ImGui::PopFont();
    if (at_end) ImGui::SetScrollHereY(1.0F);
    ImGui::EndChild();
    if (copy_all) {
        refresh_activity_text(log);
        requests.copy = log.activity_text;
    }
    return requests;
}

void draw_activity(AppState& app, UiState& ui, PanelLayout& layout, ShortcutFilteredWindow& keys) {
    ActivityLog& log = app.activity();
    if (!log.activity_show) return;
    const ThemePalette p = current_palette();
    ActivityRequests requests;
    ImVec2 min, max;
    if (layout.begin({"activity", PanelSide::Bottom, 130, 6, 6, p.panel_alt, true}, {&ui.activity_height, 70}))
        requests = draw_activity_panel(log, ui.activity_selection);
    min = ImGui::GetWindowPos();
    max = ImVec2(min.x + ImGui::GetWindowSize().x, min.y + ImGui::GetWindowSize().y);
    layout.end();

    ImGuiIO& io = ImGui::GetIO();
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right) ||
        ImGui::IsMouseClicked(ImGuiMouseButton_Middle)) {
        const ImVec2 at = io.MousePos;
        log.activity_focused = at.x >= min.x && at.x <= max.x && at.y >= min.y && at.y <= max.y;
    }
    if (requests.has_selection && log.activity_focused && keys.take_copy_commands())
        requests.copy = activity_selected_text(log, ui.activity_selection);
    if (requests.copy) ImGui::SetClipboardText(requests.copy->c_str());
    if (requests.clear) ui.activity_selection = {};
    apply_activity_requests(log, requests);
}

}  // namespace kv
