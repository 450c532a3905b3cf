#include "gui/headless.hpp"

#include <imgui_internal.h>

#include "core/unicode.hpp"
#include "gui/font_atlas.hpp"
#include "gui/scale.hpp"
#include "gui/ui_context.hpp"

namespace kv {

namespace {

std::string in_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

// The child window that BeginChild(part) made in the window, whose name is
// the window's, the part and the part's id.
ImGuiWindow* child_window(const ImGuiWindow* window, std::string_view part, ImGuiID id) {
    // An underscore, eight hex digits and the terminator need 10 bytes. With id 0x1A2B3C4D, part
    // "list" in "Settings" gives "Settings/list_1A2B3C4D".
    char suffix[16];
    ImFormatString(suffix, sizeof suffix, "_%08X", id);
    const std::string name = std::string(window->Name) + "/" + std::string(part) + suffix;
    ImGuiWindow* child = ImGui::FindWindowByName(name.c_str());
    // ImGui keeps a window's record after it stops being drawn, so a child that was not begun in
    // the last frame is treated as absent.
    return child && child->Active ? child : nullptr;
}

}  // namespace

// Stands in for the GL renderer: hands out texture numbers and keeps nothing.
class HeadlessUi::FakeTextures final : public TextureHost {
public:
    TextureHandle create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba, bool) override {
        // Returns 0 for an empty or missing picture, and such a call is not counted in made.
        if (width == 0 || height == 0 || !rgba) return 0;
        ++made;
        return next++;
    }
    void update_texture(TextureHandle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                        const std::uint8_t*, std::uint32_t) override {}
    void destroy_texture(TextureHandle) override {}
    // There is no renderer: the views draw as for a software one (the
    // terminal's rows as one picture), the way windows here draw.
    bool rasterises_in_software() const override { return true; }

    TextureHandle next = 2;  // 1 is the font atlas
    std::size_t made = 0;
};

std::expected<std::unique_ptr<HeadlessUi>, std::string> HeadlessUi::create(DrawFunction draw, float width,
                                                                           float height) {
    std::unique_ptr<HeadlessUi> ui(new HeadlessUi());
    ui->draw_ = std::move(draw);
    ui->width_ = width;
    ui->height_ = height;
    ui->atlas_ = std::make_unique<ImFontAtlas>();
    // A failure here returns before the texture host is replaced. The destructor then finds
    // context_ and textures_ null and leaves the host alone.
    if (auto built = build_font_atlas(*ui->atlas_, install_fonts(), ui_pixels_per_point()); !built)
        return std::unexpected(built.error());
    ui->atlas_->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
    ui->glyphs_ = std::make_unique<UiGlyphs>(ui->atlas_.get());
    ui->textures_ = std::make_unique<FakeTextures>();
    // The old host must be read before it is replaced, because the destructor puts it back.
    // Instances that overlap therefore have to be destroyed in reverse order of creation, or a
    // host that is already gone would be restored.
    ui->previous_host_ = texture_host();
    set_texture_host(ui->textures_.get());
    ui->context_ = create_ui_context(ui->atlas_.get());
    ImGui::SetCurrentContext(ui->context_);
    return ui;
}

// The context goes first, while the atlas it was created with and the texture host still exist;
// the members themselves are destroyed after this body.
HeadlessUi::~HeadlessUi() {
    if (context_) destroy_ui_context(context_);
    if (ImGui::GetCurrentContext() == context_) ImGui::SetCurrentContext(nullptr);
    if (textures_) set_texture_host(previous_host_);
}

void HeadlessUi::frame() {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(width_, height_);
    // A fixed step makes ImGui's timing depend on the number of frames and not on how fast they
    // are drawn.
    io.DeltaTime = 1.0F / 60.0F;
    frame_events_ = queue_.take_frame_batch();
    feed_events(io, frame_events_);
    ImGui::NewFrame();
    if (draw_) draw_();
    ImGui::Render();
    ++frame_count_;
    // A made-up clock that advances by kGatherTime per frame: frame 3 is at three times
    // kGatherTime. No real waiting is needed for the glyph lookup.
    const auto now = std::chrono::steady_clock::time_point() + UiGlyphs::kGatherTime * frame_count_;
    // The rebuild has to follow Render, since ImGui locks the atlas between NewFrame and Render.
    // The texture number and the default font are then set again for the new atlas; if the build
    // fails, both are left as they were.
    if (glyphs_->after_frame(now).build) {
        if (auto built = build_font_atlas(*atlas_, install_fonts(), ui_pixels_per_point(), {}, nullptr,
                                          &glyphs_->faces());
            built) {
            atlas_->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
            io.FontDefault = text_font(*atlas_, TextStyle::Body);
        }
    }
}

// Draws at least two frames, even with an empty queue. The last one shows what the final batch of
// events changed.
void HeadlessUi::settle() {
    do frame();
    while (!queue_.empty());
    frame();
}

ImDrawData* HeadlessUi::draw_data() const {
    ImGui::SetCurrentContext(context_);
    return ImGui::GetDrawData();
}

std::size_t HeadlessUi::textures_made() const { return textures_->made; }

// Computes the widget's id from the path, gives that id the focus, draws a frame and reads back
// the rectangle ImGui noted. The call therefore moves the focus and uses up a batch of queued
// events.
std::expected<WidgetRect, std::string> HeadlessUi::locate(std::string_view path) {
    ImGui::SetCurrentContext(context_);
    if (frame_count_ == 0) frame();
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::unexpected(in_quotes(path) + " names no widget.");
    const std::string window_name(path.substr(0, slash));
    ImGuiWindow* window = ImGui::FindWindowByName(window_name.c_str());
    if (!window || !window->Active) return std::unexpected("No window is named " + in_quotes(window_name) + ".");

    // The widget's id is its label hashed on the ids pushed before it, the
    // window's own id first. A part that names a child window goes on in
    // that window, whose ids start from its own.
    ImGuiID id = window->ID;
    std::string_view rest = path.substr(slash + 1);
    while (true) {
        const std::size_t next = rest.find('/');
        const std::string_view part = rest.substr(0, next);
        // For "Settings/row 3/Delete", "row 3" is hashed on the id of Settings and "Delete" on
        // that result, as PushID and a label would do. Ids pushed as integers or pointers are
        // hashed differently and cannot be named in a path.
        id = ImHashStr(part.data(), part.size(), id);
        if (next == std::string_view::npos) break;
        if (ImGuiWindow* child = child_window(window, part, id)) {
            window = child;
            id = child->ID;
        }
        rest = rest.substr(next + 1);
    }

    // Giving the widget the navigation focus makes the toolkit record its
    // rectangle when the next frame draws it.
    ImGui::FocusWindow(window);
    ImGui::SetFocusID(id, window);
    frame();
    ImGuiContext& g = *context_;
    // NavId alone proves nothing, as it was set just above. NavIdIsAlive is true only if the frame
    // really submitted an item with that id.
    if (g.NavId != id || !g.NavIdIsAlive || !g.NavWindow)
        return std::unexpected("No widget " + in_quotes(path) + " is shown.");
    // The rectangle is stored relative to the window's CursorStartPos, so that is added back: a
    // left edge of 20 with a start of 108 is 128 on the display.
    const ImRect rel = g.NavWindow->NavRectRel[g.NavLayer];
    const ImVec2 origin = g.NavWindow->DC.CursorStartPos;
    WidgetRect rect{rel.Min.x + origin.x, rel.Min.y + origin.y, rel.GetWidth(), rel.GetHeight()};
    // Keeps the focus but hides its highlight, so later frames do not show a focus ring caused by
    // the lookup.
    g.NavDisableHighlight = true;
    return rect;
}

std::expected<WidgetRect, std::string> HeadlessUi::window_rect(std::string_view name) {
    ImGui::SetCurrentContext(context_);
    if (frame_count_ == 0) frame();
    const std::string window_name(name);
    const ImGuiWindow* window = ImGui::FindWindowByName(window_name.c_str());
    if (!window || !window->Active) return std::unexpected("No window is named " + in_quotes(window_name) + ".");
    return WidgetRect{window->Pos.x, window->Pos.y, window->Size.x, window->Size.y};
}

std::expected<void, std::string> HeadlessUi::click(std::string_view path) {
    auto rect = locate(path);
    if (!rect) return std::unexpected(rect.error());
    const float x = rect->x + rect->width / 2;
    const float y = rect->y + rect->height / 2;
    // The move comes first so that the pointer is over the widget when the button goes down. For x
    // 100 and width 40 it goes to 120.
    push(PointerMoveEvent{x, y});
    push(PointerButtonEvent{PointerButton::Primary, true, {}, x, y});
    push(PointerButtonEvent{PointerButton::Primary, false, {}, x, y});
    settle();
    return {};
}

void HeadlessUi::type_text(std::string_view utf8) {
    // next_code_point advances pos past what it read, which is what ends the loop.
    std::size_t pos = 0;
    while (pos < utf8.size()) push(TextEvent{next_code_point(utf8, pos)});
    settle();
}

// Queues the key press, then the clipboard event if the chord is one, then the release, and
// settles once for all of them.
void HeadlessUi::press_key(Key key, Modifiers mods) {
    push(KeyEvent{key, 0, mods, true, false});
    if (auto command = clipboard_command(key, mods)) {
        switch (*command) {
            case ClipboardCommand::Copy: push(CopyEvent{}); break;
            case ClipboardCommand::Cut: push(CutEvent{}); break;
            case ClipboardCommand::Paste: {
                const char* text = ImGui::GetClipboardText();
                // The clipboard text may be null, and a string must not be built from a null
                // pointer.
                push(PasteEvent{text ? text : ""});
                break;
            }
        }
    }
    push(KeyEvent{key, 0, mods, false, false});
    settle();
}

}  // namespace kv
