#include "ui/text_room.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/unicode.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr float kTooltipWidth = 480;  // points
constexpr std::size_t kTooltipCharacters = 2000;
constexpr float kScreenMargin = 40;  // points kept free above and below a fitted window

// Where the code point of that index begins (the text's end when it has fewer).
std::size_t byte_of_code_point(std::string_view text, std::size_t index) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < index && pos < text.size(); ++i) (void)next_code_point(text, pos);
    return pos;
}

bool breaks_after(char c) { return c == ' ' || c == ':'; }

// The word that begins at `from`, up to the next place a line may break
// (with its colon; a space may hang past the line's end).
std::string_view word_at(std::string_view line, std::size_t from) {
    std::size_t end = from;
    while (end < line.size() && !breaks_after(line[end])) ++end;
    if (end < line.size() && line[end] == ':') ++end;
    return line.substr(from, end - from);
}

// The line feeds this wrapping puts in, within one line of the text.
void wrap_line(std::string_view line, float width, const TextMeasure& measure, std::string& out) {
    std::size_t start = 0;
    std::optional<std::size_t> last_break;  // where the next line could begin
    float used = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t next = i;
        (void)next_code_point(line, next);
        const char c = line[i];
        const float w = measure(line.substr(i, next - i));
        if (c != ' ' && used + w > width && i > start) {
            // Back to the last break unless the word after it is too wide
            // for any line: then it is cut where the line is full.
            const bool word_fits = last_break && *last_break > start &&
                                   measure(word_at(line, *last_break)) <= width;
            const std::size_t cut = word_fits ? *last_break : i;
            out.append(line.substr(start, cut - start));
            out += '\n';
            start = cut;
            used = measure(line.substr(start, i - start));
            last_break.reset();
            continue;  // the same character again, on the new line
        }
        used += w;
        if (breaks_after(c)) last_break = next;
        i = next;
    }
    out.append(line.substr(start));
}

}  // namespace

std::string cut_to_width(std::string_view text, float width, const TextMeasure& measure) {
    const std::size_t line_end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, line_end);
    if (line_end == std::string_view::npos && measure(line) <= width) return std::string(line);
    // The character boundaries of the line; the longest start that fits
    // with the ellipsis is found by halving.
    std::vector<std::size_t> ends{0};
    for (std::size_t pos = 0; pos < line.size();) {
        (void)next_code_point(line, pos);
        ends.push_back(pos);
    }
    auto with_ellipsis = [&](std::size_t k) { return std::string(line.substr(0, ends[k])) + std::string(kEllipsis); };
    std::size_t lo = 0, hi = ends.size() - 1;
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (measure(with_ellipsis(mid)) <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    return with_ellipsis(lo);
}

std::string wrap_to_width(std::string_view text, float width, const TextMeasure& measure) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find('\n', pos);
        wrap_line(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos), width,
                  measure, out);
        if (end == std::string_view::npos) break;
        out += '\n';
        pos = end + 1;
    }
    return out;
}

float current_font_width(std::string_view text) {
    return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
}

void whole_text_tooltip(std::string_view text) {
    if (!ImGui::IsItemHovered()) return;
    // A text of thousands of characters is shown as far as a screen holds it.
    std::string shown(text.substr(0, byte_of_code_point(text, kTooltipCharacters)));
    if (shown.size() < text.size()) shown += kEllipsis;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(points(kTooltipWidth));
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

bool fitted_text(std::string_view text, float width) {
    if (width <= 0) width = ImGui::GetContentRegionAvail().x;
    const std::string shown = cut_to_width(text, width, current_font_width);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    const bool cut = shown != text;
    if (cut) whole_text_tooltip(text);
    return cut;
}

ScreenFittingArea::ScreenFittingArea(const char* id, float min_height, float expected_height) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID area = ImGui::GetID(id);
    key_ = ImHashStr("fitting-content", 0, area);
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // Until its content was measured once, the caller's estimate.
    const float content = storage->GetFloat(key_, expected_height);
    const float shown = storage->GetFloat(key_ + 1, 0);
    // The whole window as it was laid out in the frame before: its content
    // (this part at the height it had then), padding and title bar.
    const float whole = window->ContentSize.y + window->WindowPadding.y * 2 + window->TitleBarHeight() +
                        window->MenuBarHeight();
    const float room = ImGui::GetMainViewport()->WorkSize.y - points(kScreenMargin) - (whole - shown);
    const float height = std::max(min_height, std::min(content, room));
    storage->SetFloat(key_ + 1, height);
    ImGui::BeginChild(id, ImVec2(0, height), false);
}

ScreenFittingArea::~ScreenFittingArea() {
    const ImGuiWindow* child = ImGui::GetCurrentWindow();
    const float content = child->DC.CursorMaxPos.y - child->DC.CursorStartPos.y;
    ImGui::EndChild();
    ImGui::GetStateStorage()->SetFloat(key_, content);
}

}  // namespace kv
