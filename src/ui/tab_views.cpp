#include "ui/tab_views.hpp"

#include "ui/terminal_view/find.hpp"
#include "ui/terminal_view/selection.hpp"

namespace kv {

namespace {

class WindowTabViews final : public TabViews {
public:
    explicit WindowTabViews(UiState& ui) : ui_(ui) {}

    std::optional<std::string> selected_text(std::uint64_t tab_id, const EmulatorScreen& screen) override {
        const auto it = ui_.views.find(tab_id);
        if (it == ui_.views.end()) return std::nullopt;
        return selection_text(screen, it->second);
    }
    std::optional<ViewMatch> find_match(std::uint64_t tab_id) override {
        const auto it = ui_.views.find(tab_id);
        if (it == ui_.views.end() || !it->second.find_match) return std::nullopt;
        const FindMatch& m = *it->second.find_match;
        return ViewMatch{m.line, m.column, m.length, {}};
    }
    void set_find_match(std::uint64_t tab_id, std::optional<ViewMatch> match) override {
        TerminalView& view = ui_.views[tab_id];
        if (match)
            view.find_match = FindMatch{match->line, match->column, match->length, pattern_keys(match->text)};
        else
            view.find_match.reset();
    }
    void set_scroll_offset(std::uint64_t tab_id, std::uint64_t rows) override { ui_.views[tab_id].scroll_offset = rows; }
    void reset_view(std::uint64_t tab_id) override { ui_.views[tab_id] = TerminalView(); }
    std::optional<ViewMatch> search(const EmulatorScreen& screen, std::string_view text,
                                    std::optional<std::pair<std::uint64_t, std::uint64_t>> previous,
                                    bool forward) override {
        const std::optional<ScreenMatch> m = forward ? find_next_in_screen(screen, text, previous)
                                                     : find_previous_in_screen(screen, text, previous);
        if (!m) return std::nullopt;
        return ViewMatch{m->line, m->column, m->length, std::string(text)};
    }
    std::string all_text(const EmulatorScreen& screen) override { return screen_text_all(screen); }

private:
    UiState& ui_;
};

}  // namespace

std::shared_ptr<TabViews> window_tab_views(UiState& ui) { return std::make_shared<WindowTabViews>(ui); }

}  // namespace kv
