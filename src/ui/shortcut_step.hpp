// The keyboard shortcuts of the main window, taken out of the frame's input
// before the panels and the terminal read it.
#pragma once

#include "app/app_state.hpp"
#include "ui/frame_window.hpp"
#include "ui/ui_state.hpp"

namespace kv {

// The window as the later steps of the frame see it: its input without the
// keys the shortcuts took. Everything else goes to the window itself.
class ShortcutFilteredWindow final : public FrameWindow {
public:
    ShortcutFilteredWindow(FrameWindow& window, ViewEvents left) : window_(window), left_(std::move(left)) {}
    void request_repaint() override { window_.request_repaint(); }
    void request_repaint_after(std::chrono::milliseconds delay) override { window_.request_repaint_after(delay); }
    void request_close() override { window_.request_close(); }
    void minimize() override { window_.minimize(); }
    void focus() override { window_.focus(); }
    bool has_focus() const override { return window_.has_focus(); }
    void set_title(std::string_view title) override { window_.set_title(title); }
    WindowGeometry geometry() const override { return window_.geometry(); }
    void request_screenshot() override { window_.request_screenshot(); }
    ViewEvents input_events() const override { return left_; }
    std::vector<std::string> dropped_files() const override { return {}; }
    void set_fullscreen(bool on) override { window_.set_fullscreen(on); }
    std::vector<ImVec4> work_areas() const override { return window_.work_areas(); }
    // Takes the copy commands (Ctrl+C) out of the input, so that the
    // terminal does not see what another part of the window copied with;
    // true when there was one.
    bool take_copy_commands();

private:
    FrameWindow& window_;
    ViewEvents left_;
};

// Runs the shortcuts and dropped files of this frame (the toolkit's current
// context is the window's) and applies a full-screen request.
ShortcutFilteredWindow take_shortcuts(AppState& app, UiState& ui, FrameWindow& window);

}  // namespace kv
