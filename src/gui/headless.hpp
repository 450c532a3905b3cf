// A toolkit context without a display or GL, for tests: the real font atlas
// (its texture is never uploaded), the current theme, and the same input path
// as a window, with helpers that click a widget by its label and type text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/image_cache.hpp"
#include "gui/input.hpp"
#include "gui/ui_glyphs.hpp"

namespace kv {

struct WidgetRect {
    float x = 0, y = 0, width = 0, height = 0;
};

class HeadlessUi {
public:
    using DrawFunction = std::function<void()>;

    // draw is called once per frame between NewFrame and Render.
    static std::expected<std::unique_ptr<HeadlessUi>, std::string> create(DrawFunction draw, float width = 800,
                                                                           float height = 600);
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    // Draws one frame with the next batch of queued events.
    void frame();
    // Draws frames until every queued event is used, then one more.
    void settle();
    // The window's size from the next frame on, as when the user resizes it.
    void resize(float width, float height) {
        width_ = width;
        height_ = height;
    }
    void push(InputEvent event) { queue_.push(std::move(event)); }

    // Finds a widget by its id path: the window's name, then the ids pushed
    // inside it, then the widget's label, joined by "/" (for example
    // "Settings/Save" or "Settings/row 3/Delete"); a child window is named by
    // the id it was begun with ("Settings/list/row 3/Delete"). Draws a frame
    // to look.
    std::expected<WidgetRect, std::string> locate(std::string_view path);
    // Where the window of that name is, as its last frame placed it.
    std::expected<WidgetRect, std::string> window_rect(std::string_view name);
    // Moves the pointer to the widget's centre and clicks the primary button.
    std::expected<void, std::string> click(std::string_view path);
    // Types the text as text events, one per code point.
    void type_text(std::string_view utf8);
    // Presses and releases a key, with clipboard events for clipboard chords.
    void press_key(Key key, Modifiers mods = {});

    ImGuiContext* context() const { return context_; }
    // The events of the last frame.
    const std::vector<InputEvent>& events() const { return frame_events_; }
    ImDrawData* draw_data() const;
    std::uint64_t frame_count() const { return frame_count_; }
    std::size_t textures_made() const;
    // Characters of the frames that the interface fonts lack are looked up
    // after each frame, as the window host does, and the atlas is built
    // again with the faces found (each frame's at once: frames count as far apart).
    UiGlyphs& ui_glyphs() { return *glyphs_; }
    const ImFontAtlas& font_atlas() const { return *atlas_; }

private:
    HeadlessUi() = default;

    class FakeTextures;
    DrawFunction draw_;
    std::unique_ptr<ImFontAtlas> atlas_;
    std::unique_ptr<UiGlyphs> glyphs_;
    std::unique_ptr<FakeTextures> textures_;
    TextureHost* previous_host_ = nullptr;
    ImGuiContext* context_ = nullptr;
    EventQueue queue_;
    std::vector<InputEvent> frame_events_;
    float width_ = 0, height_ = 0;
    std::uint64_t frame_count_ = 0;
};

}  // namespace kv
