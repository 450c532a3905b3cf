#include "app/button_bar_editor.hpp"

#include <algorithm>
#include <string>

#include "app/app_state.hpp"

namespace kv {

namespace {

ButtonBar* selected_bar(AppState& app) {
    auto& bars = app.settings.button_bars;
    const std::size_t index = app.button_bar_editor.selected;
    return index < bars.size() ? &bars[index] : nullptr;
}

bool bar_id_taken(const AppState& app, const std::string& id) {
    return std::ranges::any_of(app.settings.button_bars, [&id](const ButtonBar& bar) { return bar.id == id; });
}

// Clicks are edits like typing: a burst of them is one write.
void changed(AppState& app) { note_bar_edit(app); }

}  // namespace

void open_button_bar_editor(AppState& app) {
    app.button_bar_editor.selected = 0;
    app.open_dialog = DialogKind::ButtonBars;
}

void add_button_bar(AppState& app) {
    auto& bars = app.settings.button_bars;
    // Two bars made in the same millisecond (or a clock set back onto an
    // older bar's time) still get ids of their own.
    std::int64_t stamp = std::max<std::int64_t>(app.env.clock.now_ms(), 0);
    std::string id = "bar-" + std::to_string(stamp);
    while (bar_id_taken(app, id)) id = "bar-" + std::to_string(++stamp);
    ButtonBar bar;
    bar.id = std::move(id);
    bar.name = "Buttons " + std::to_string(bars.size() + 1);
    bar.buttons.push_back(BarButton{"ls", "sendline", "ls -la"});
    bars.push_back(std::move(bar));
    app.button_bar_editor.selected = bars.size() - 1;
    changed(app);
}

void delete_button_bar(AppState& app) {
    auto& bars = app.settings.button_bars;
    if (bars.empty()) return;
    const std::size_t index = std::min(app.button_bar_editor.selected, bars.size() - 1);
    if (app.settings.global_button_bar == bars[index].id) app.settings.global_button_bar.clear();
    bars.erase(bars.begin() + static_cast<std::ptrdiff_t>(index));
    app.button_bar_editor.selected = 0;
    changed(app);
}

void add_bar_button(AppState& app) {
    ButtonBar* bar = selected_bar(app);
    if (!bar) return;
    bar->buttons.push_back(BarButton{"", "sendline", ""});
    changed(app);
}

void move_bar_button_up(AppState& app, std::size_t row) {
    ButtonBar* bar = selected_bar(app);
    if (!bar || row == 0 || row >= bar->buttons.size()) return;
    std::swap(bar->buttons[row - 1], bar->buttons[row]);
    changed(app);
}

void remove_bar_button(AppState& app, std::size_t row) {
    ButtonBar* bar = selected_bar(app);
    if (!bar || row >= bar->buttons.size()) return;
    bar->buttons.erase(bar->buttons.begin() + static_cast<std::ptrdiff_t>(row));
    changed(app);
}

void note_bar_edit(AppState& app) {
    ButtonBarEditor& editor = app.button_bar_editor;
    const Instant now = app.now();
    if (!editor.first_unsaved) editor.first_unsaved = now;
    editor.last_unsaved = now;
}

void save_bar_edits_when_due(AppState& app) {
    ButtonBarEditor& editor = app.button_bar_editor;
    if (!editor.first_unsaved || !editor.last_unsaved) return;
    const Instant now = app.now();
    const bool open = app.open_dialog == DialogKind::ButtonBars;
    if (open && now - *editor.last_unsaved < kBarSavePause && now - *editor.first_unsaved < kBarSaveLongest) return;
    editor.first_unsaved.reset();
    editor.last_unsaved.reset();
    // A failed write is the status message for 20 s; the edits stay in memory.
    (void)save_settings_now(app);
}

void close_button_bar_editor(AppState& app) {
    app.open_dialog.reset();
    save_bar_edits_when_due(app);
}

}  // namespace kv
