#include "gui/window_manager.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>

#include "core/step_trace.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"
#include "gui/compose_cache.hpp"
#include "gui/embedded.hpp"
#include "gui/font_atlas.hpp"
#include "gui/gl_renderer.hpp"
#include "core/boxes.hpp"
#include "gui/cell_image.hpp"
#include "gui/cpu_frame.hpp"
#include "gui/cpu_textures.hpp"
#include "gui/gl_start.hpp"
#include "gui/image_cache.hpp"
#include "gui/picture_show.hpp"
#include "gui/scale.hpp"
#include "gui/style.hpp"
#include "gui/ui_context.hpp"
#include "gui/ui_glyphs.hpp"
#include "platform/process.hpp"

namespace kv {

namespace {

std::atomic<bool> g_host_exists{false};
thread_local std::string g_last_glfw_error;

// FNV-1a over everything a frame's draw lists hand the renderer, and the
// version of each rows' picture they draw: its pixels change without a
// change of the lists (its new rows go to its texture only as the GL draws
// it).
std::uint64_t draw_data_hash(const ImDrawData* data) {
    std::uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const void* bytes, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    };
    if (!data) return h;
    mix(&data->DisplaySize, sizeof data->DisplaySize);
    mix(&data->FramebufferScale, sizeof data->FramebufferScale);
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        mix(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        mix(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            mix(&cmd.ClipRect, sizeof cmd.ClipRect);
            mix(&cmd.TextureId, sizeof cmd.TextureId);
            mix(&cmd.VtxOffset, sizeof cmd.VtxOffset);
            mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            mix(&cmd.ElemCount, sizeof cmd.ElemCount);
            if (!cmd.UserCallback) continue;
            mix(&cmd.UserCallback, sizeof cmd.UserCallback);
            mix(&cmd.UserCallbackData, sizeof cmd.UserCallbackData);
            if (const CellImage* image = cell_image_of(cmd)) {
                const std::uint64_t version = image->version();
                mix(&version, sizeof version);
            }
        }
    }
    return h;
}

// The most pixels a frame or a blink sends straight from the CPU, twice as
// many as go out as one plain image: the cells that changed (an echo, a
// cursor, a row across the window, the lines a scroll brings in and the
// part of a row it leaves at the top) cost a fraction of the GL pass there,
// and the kept frame takes the same pixels in a copy.
constexpr std::int64_t kMostCpuPixels = 2 * WindowPut::kMostPixels;

// Drops the rectangles that lie inside another of the list (of equal ones,
// all but the first).
void drop_contained(std::vector<DamageRect>& rects) {
    for (std::size_t i = 0; i < rects.size();) {
        const DamageRect& r = rects[i];
        bool inside = false;
        for (std::size_t j = 0; j < rects.size() && !inside; ++j)
            inside = j != i && intersection(rects[j], r) == r && (rects[j] != r || j < i);
        if (inside) rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(i));
        else ++i;
    }
}

void on_glfw_error(int /*code*/, const char* description) { g_last_glfw_error = description ? description : ""; }

std::string glfw_error_text() {
    return g_last_glfw_error.empty() ? std::string("no reason was given") : g_last_glfw_error;
}

Modifiers modifiers_from(int mods) {
    Modifiers m;
    m.shift = (mods & GLFW_MOD_SHIFT) != 0;
    m.ctrl = (mods & GLFW_MOD_CONTROL) != 0;
    m.alt = (mods & GLFW_MOD_ALT) != 0;
    m.super = (mods & GLFW_MOD_SUPER) != 0;
    return m;
}

Modifiers current_modifiers(GLFWwindow* w) {
    Modifiers m;
    auto down = [w](int a, int b) { return glfwGetKey(w, a) == GLFW_PRESS || glfwGetKey(w, b) == GLFW_PRESS; };
    m.shift = down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
    m.ctrl = down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
    m.alt = down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
    m.super = down(GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER);
    return m;
}

const char* get_clipboard(void*) {
    const char* text = glfwGetClipboardString(nullptr);
    return text ? text : "";
}

void set_clipboard(void*, const char* text) { glfwSetClipboardString(nullptr, text ? text : ""); }

}  // namespace

struct WindowManager::Impl {
    // Holds the shared GL objects. Made hidden with the host, and taken as
    // the first window, which saves the start a second GL context; when that
    // window closes it is hidden again and keeps them.
    GLFWwindow* shared = nullptr;
    bool shared_free = true;  // no window has taken it yet
    std::unique_ptr<GlRenderer> renderer;
    // The pointer images, each loaded from the cursor theme when a window
    // first shows it (loading all of them would hold up the first frame).
    std::array<GLFWcursor*, ImGuiMouseCursor_COUNT> cursors{};
    GLFWcursor* cursor(ImGuiMouseCursor shape) {
        static constexpr std::array<int, ImGuiMouseCursor_COUNT> kShapes = [] {
            std::array<int, ImGuiMouseCursor_COUNT> shapes{};
            shapes.fill(GLFW_ARROW_CURSOR);
            shapes[ImGuiMouseCursor_TextInput] = GLFW_IBEAM_CURSOR;
            shapes[ImGuiMouseCursor_ResizeNS] = GLFW_VRESIZE_CURSOR;
            shapes[ImGuiMouseCursor_ResizeEW] = GLFW_HRESIZE_CURSOR;
            shapes[ImGuiMouseCursor_Hand] = GLFW_HAND_CURSOR;
            shapes[ImGuiMouseCursor_ResizeAll] = GLFW_CROSSHAIR_CURSOR;
            return shapes;
        }();
        if (shape < 0 || shape >= ImGuiMouseCursor_COUNT) shape = ImGuiMouseCursor_Arrow;
        GLFWcursor*& slot = cursors[static_cast<std::size_t>(shape)];
        if (!slot) slot = glfwCreateStandardCursor(kShapes[static_cast<std::size_t>(shape)]);
        if (!slot && shape != ImGuiMouseCursor_Arrow) return cursor(ImGuiMouseCursor_Arrow);
        return slot;
    }
    // The window icon is decoded on a thread of its own during the start and
    // given to the windows once the first frame has been shown: the window
    // manager shows it beside the window, not in the first picture.
    std::future<std::optional<DecodedImage>> icon_decoding;
    std::optional<DecodedImage> icon;
    bool icons_given = false;
    const DecodedImage* window_icon() {
        if (icon_decoding.valid()) icon = icon_decoding.get();
        return icon ? &*icon : nullptr;
    }
    // Until the first frame has been shown the atlas holds only the
    // characters of the interface's own words; the rest are added in the
    // turn of the loop after it.
    bool all_glyphs = false;
    bool first_frame_shown = false;
    // Installed faces for characters of the windows that the interface
    // fonts lack, looked up once some were drawn.
    std::unique_ptr<UiGlyphs> ui_glyphs;
    // The atlas as its thread builds it.
    std::future<std::expected<void, std::string>> fonts_building;
    // Until the GL exists, the textures made (for the main window's first
    // frame, drawn on the CPU) are kept here; the program's texture host
    // hands them to the GL then, and the GL's own from then on.
    CpuTextures cpu_textures;
    TextureRouter textures{&cpu_textures};
    bool gl_ready = false;
    std::optional<HostFailure> gl_failure;
};


// ---------------------------------------------------------------- Window

std::function<void()> Window::repaint_handle() const {
    return [signal = signal_] {
        if (signal) signal->request();
    };
}

void Window::request_screenshot(ScreenshotReceiver receiver) {
    screenshot_receivers_.push_back(std::move(receiver));
    scheduler_.request_now();
}

void Window::set_title(std::string_view title) {
    options_.title = std::string(title);
    if (handle_) glfwSetWindowTitle(handle_, options_.title.c_str());
}

void Window::minimize() {
    forget_geometry();
    if (handle_) glfwIconifyWindow(handle_);
}

void Window::set_inner_size(int width, int height) {
    forget_geometry();
    if (!handle_) return;
    if (glfwGetWindowMonitor(handle_) == nullptr) glfwRestoreWindow(handle_);
    glfwSetWindowSize(handle_, width, height);
}

void Window::focus() {
    if (handle_) glfwFocusWindow(handle_);
}

void Window::set_fullscreen(bool on) {
    forget_geometry();
    if (!handle_ || on == (glfwGetWindowMonitor(handle_) != nullptr)) return;
    if (on) {
        GLFWmonitor* monitor = glfwGetPrimaryMonitor();
        const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
        if (!mode) return;
        glfwGetWindowPos(handle_, &windowed_x_, &windowed_y_);
        glfwGetWindowSize(handle_, &windowed_w_, &windowed_h_);
        glfwSetWindowMonitor(handle_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
    } else {
        const int w = windowed_w_ > 0 ? windowed_w_ : options_.width;
        const int h = windowed_h_ > 0 ? windowed_h_ : options_.height;
        glfwSetWindowMonitor(handle_, nullptr, windowed_x_, windowed_y_, w, h, 0);
    }
    scheduler_.request_now();
}

void Window::set_outer_position(float x, float y) {
    forget_geometry();
    if (!handle_) return;
    float sx = 1, sy = 1;
    glfwGetWindowContentScale(handle_, &sx, &sy);
    const float ppp = sx > 0 ? sx : 1;
    int left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowFrameSize(handle_, &left, &top, &right, &bottom);
    glfwSetWindowPos(handle_, static_cast<int>(std::lround(x * ppp)) + left, static_cast<int>(std::lround(y * ppp)) + top);
}

WindowGeometry Window::geometry() const {
    WindowGeometry g;
    if (!handle_) return g;
    if (!placement_) {
        Placement p;
        float sx = 1, sy = 1;
        glfwGetWindowContentScale(handle_, &sx, &sy);
        p.pixels_per_point = sx > 0 ? sx : 1;
        glfwGetWindowPos(handle_, &p.x, &p.y);
        if (sizes_) {
            p.width = sizes_->width;
            p.height = sizes_->height;
        } else {
            glfwGetWindowSize(handle_, &p.width, &p.height);
        }
        p.maximized = glfwGetWindowAttrib(handle_, GLFW_MAXIMIZED) != 0;
        p.minimized = glfwGetWindowAttrib(handle_, GLFW_ICONIFIED) != 0;
        placement_ = p;
    }
    const Placement& p = *placement_;
    const float ppp = p.pixels_per_point;
    g.pixels_per_point = ppp;
    // The frame's extents come and go with the window manager's decoration,
    // which tells of no change: they are read each time (no round trip
    // without a window manager).
    int left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowFrameSize(handle_, &left, &top, &right, &bottom);
    const int x = p.x, y = p.y, w = p.width, h = p.height;
    g.inner = ImVec4(x / ppp, y / ppp, (x + w) / ppp, (y + h) / ppp);
    g.outer = ImVec4((x - left) / ppp, (y - top) / ppp, (x + w + right) / ppp, (y + h + bottom) / ppp);
    g.maximized = p.maximized;
    g.minimized = p.minimized;
    g.fullscreen = glfwGetWindowMonitor(handle_) != nullptr;
    return g;
}

ImVec2 Window::size() const {
    int w = 0, h = 0;
    if (sizes_) {
        w = sizes_->width;
        h = sizes_->height;
    } else if (handle_) {
        glfwGetWindowSize(handle_, &w, &h);
    }
    return ImVec2(static_cast<float>(w), static_cast<float>(h));
}

// ---------------------------------------------------------------- callbacks

namespace {

// The back buffer as it is now, handed to every screenshot asked for.
void deliver_screenshots(std::vector<ScreenshotReceiver>& pending, int width, int height) {
    auto receivers = std::move(pending);
    pending.clear();
    const RgbaImage image = GlRenderer::read_back_buffer(width, height);
    for (const ScreenshotReceiver& receiver : receivers) receiver(image);
}

Window* window_of(GLFWwindow* handle) { return static_cast<Window*>(glfwGetWindowUserPointer(handle)); }

}  // namespace

void WindowManager::install_callbacks(GLFWwindow* handle) {
    // Each callback turns the GLFW event into the window's own event and asks
    // for a frame; nothing reaches the toolkit until that frame.
    static constexpr auto push = [](GLFWwindow* h, InputEvent event) {
        if (Window* w = window_of(h)) {
            w->queue_.push(std::move(event));
            w->scheduler_.request_now();
        }
    };
    static constexpr auto repaint = [](GLFWwindow* h) {
        if (Window* w = window_of(h)) {
            w->force_render_ = true;
            w->scheduler_.request_now();
        }
    };
    // The window system tells of every change of place, size and state:
    // what the window knew of them is read again.
    static constexpr auto reshaped = [](GLFWwindow* h) {
        if (Window* w = window_of(h)) w->forget_geometry();
        repaint(h);
    };

    glfwSetKeyCallback(handle, [](GLFWwindow* h, int key, int scancode, int action, int mods) {
        KeyEvent event;
        event.key = key_from_glfw(key);
        event.scancode = scancode;
        event.mods = modifiers_from(mods);
        event.pressed = action != GLFW_RELEASE;
        event.repeat = action == GLFW_REPEAT;
        if (event.pressed) trace_step("key");
        push(h, event);
        if (!event.pressed) return;
        if (auto command = clipboard_command(event.key, event.mods)) {
            switch (*command) {
                case ClipboardCommand::Copy: push(h, CopyEvent{}); break;
                case ClipboardCommand::Cut: push(h, CutEvent{}); break;
                case ClipboardCommand::Paste: push(h, PasteEvent{get_clipboard(nullptr)}); break;
            }
        }
    });
    glfwSetCharCallback(handle, [](GLFWwindow* h, unsigned int code_point) {
        push(h, TextEvent{static_cast<char32_t>(code_point)});
    });
    glfwSetCursorPosCallback(handle, [](GLFWwindow* h, double x, double y) {
        if (Window* w = window_of(h)) {
            w->pointer_x_ = static_cast<float>(x);
            w->pointer_y_ = static_cast<float>(y);
        }
        push(h, PointerMoveEvent{static_cast<float>(x), static_cast<float>(y)});
    });
    glfwSetCursorEnterCallback(handle, [](GLFWwindow* h, int entered) {
        if (!entered) push(h, PointerLeftEvent{});
    });
    glfwSetMouseButtonCallback(handle, [](GLFWwindow* h, int button, int action, int mods) {
        Window* w = window_of(h);
        if (!w || button < 0 || button >= static_cast<int>(kPointerButtons)) return;
        PointerButtonEvent event;
        event.button = static_cast<PointerButton>(button);
        event.pressed = action == GLFW_PRESS;
        event.mods = modifiers_from(mods);
        event.x = w->pointer_x_;
        event.y = w->pointer_y_;
        push(h, event);
    });
    glfwSetScrollCallback(handle, [](GLFWwindow* h, double dx, double dy) {
        push(h, WheelEvent{static_cast<float>(dx), static_cast<float>(dy), current_modifiers(h)});
    });
    glfwSetWindowFocusCallback(handle, [](GLFWwindow* h, int focused) {
        if (Window* w = window_of(h)) w->focused_ = focused != 0;
        push(h, FocusEvent{focused != 0});
    });
    glfwSetDropCallback(handle, [](GLFWwindow* h, int count, const char** paths) {
        FileDropEvent event;
        for (int i = 0; i < count; ++i)
            if (paths[i]) event.paths.emplace_back(paths[i]);
        push(h, std::move(event));
    });
    // A moved window draws nothing new, but its frame records where it is.
    glfwSetWindowPosCallback(handle, [](GLFWwindow* h, int, int) {
        if (Window* w = window_of(h)) {
            w->forget_geometry();
            w->scheduler_.request_now();
        }
    });
    glfwSetWindowRefreshCallback(handle, [](GLFWwindow* h) { repaint(h); });
    glfwSetFramebufferSizeCallback(handle, [](GLFWwindow* h, int, int) { reshaped(h); });
    glfwSetWindowSizeCallback(handle, [](GLFWwindow* h, int, int) { reshaped(h); });
    glfwSetWindowContentScaleCallback(handle, [](GLFWwindow* h, float, float) { reshaped(h); });
    glfwSetWindowIconifyCallback(handle, [](GLFWwindow* h, int) { reshaped(h); });
    glfwSetWindowMaximizeCallback(handle, [](GLFWwindow* h, int) { reshaped(h); });
}

// ---------------------------------------------------------------- host

namespace {

// The interface's fonts, built from the moment the display is being opened
// at the pixel density most screens have (create() builds them again for
// another).
struct EarlyFonts {
    std::unique_ptr<ImFontAtlas> atlas;
    float pixels_per_point = 1;
    std::future<std::expected<void, std::string>> built;
};

EarlyFonts& early_fonts() {
    static EarlyFonts fonts;
    return fonts;
}

std::future<std::expected<void, std::string>> build_fonts_on_a_thread(ImFontAtlas* atlas, float pixels_per_point) {
    return std::async(std::launch::async, [atlas, pixels_per_point] {
        return build_font_atlas(*atlas, install_fonts(), pixels_per_point, {}, ui_start_glyph_ranges());
    });
}

}  // namespace

void WindowManager::open_display() {
    if (g_host_exists) return;
    use_compose_cache();
    // Not for root, for whom libX11 keeps no compiled copy of the table.
    EarlyFonts& fonts = early_fonts();
    if (!fonts.atlas && ::geteuid() != 0) {
        fonts.atlas = std::make_unique<ImFontAtlas>();
        fonts.built = build_fonts_on_a_thread(fonts.atlas.get(), fonts.pixels_per_point);
    }
    glfwSetErrorCallback(on_glfw_error);
    (void)glfwInit();
}

std::expected<std::unique_ptr<WindowManager>, HostFailure> WindowManager::create() {
    if (g_host_exists.exchange(true))
        return std::unexpected(HostFailure{HostFailureKind::Other, "The window host is already running."});
    std::unique_ptr<WindowManager> host(new WindowManager());
    host->impl_ = std::make_unique<Impl>();

    // Mesa's software renderer wakes all its rasteriser threads, and waits
    // for each, for every picture however small. The frames of a typed key
    // or a blinking cursor redraw a few cells, which one thread does in a
    // fraction of the time the hand-offs cost on a busy machine; so unless
    // the user chose a number, it draws on the calling thread. Only Mesa's
    // llvmpipe reads this; set before the first context is made.
    // The program sets it first thing in main, while it has one thread; this
    // covers other users of the host. Started programs do not inherit it.
    set_own_environment_variable("LP_NUM_THREADS", "0");
    glfwSetErrorCallback(on_glfw_error);
    g_last_glfw_error.clear();
    if (!glfwInit()) {
        g_host_exists = false;
        host->impl_.reset();
        return std::unexpected(
            HostFailure{HostFailureKind::NoDisplay, "There is no display to open a window on: " + glfw_error_text()});
    }

    trace_step("start_display");
    float scale_x = 1, scale_y = 1;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &scale_x, &scale_y);
    set_ui_pixels_per_point(scale_x);
    // The interface's fonts are rasterised on a thread of their own while
    // the main window opens and its application is built, as each takes
    // tens of milliseconds of the start; the first frame waits for them.
    EarlyFonts& early = early_fonts();
    if (early.atlas && early.pixels_per_point == ui_pixels_per_point()) {
        host->atlas_ = std::move(early.atlas);
        host->impl_->fonts_building = std::move(early.built);
    } else {
        if (early.built.valid()) early.built.wait();
        early = {};
        host->atlas_ = std::make_unique<ImFontAtlas>();
        host->impl_->fonts_building = build_fonts_on_a_thread(host->atlas_.get(), ui_pixels_per_point());
    }
    host->impl_->ui_glyphs = std::make_unique<UiGlyphs>(host->atlas_.get());
    host->impl_->icon_decoding =
        std::async(std::launch::async, [] {
            give_way_to_other_threads();
            return decode_image(window_icon_png());
        });
    set_texture_host(&host->impl_->textures);
    host->main_signal_ = std::make_shared<RepaintSignal>([] { glfwPostEmptyEvent(); });
    return host;
}

std::expected<void, HostFailure> WindowManager::fonts_built() {
    if (!impl_->fonts_building.valid()) return {};
    auto built = impl_->fonts_building.get();
    if (!built) return std::unexpected(HostFailure{HostFailureKind::Other, built.error()});
    return upload_fonts();
}

std::expected<void, HostFailure> WindowManager::start_gl() {
    if (impl_->gl_ready) return {};
    if (impl_->gl_failure) return std::unexpected(*impl_->gl_failure);
    if (auto fonts = fonts_built(); !fonts) return fonts;
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "kelvaran");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "kelvaran");
    g_last_glfw_error.clear();
    impl_->shared = glfwCreateWindow(1, 1, "Kelvaran", nullptr, nullptr);
    if (!impl_->shared) {
        impl_->gl_failure = HostFailure{HostFailureKind::OpenGl, "OpenGL 2 is not available: " + glfw_error_text()};
        return std::unexpected(*impl_->gl_failure);
    }
    // A window opened before the GL draws with this context: it is not the
    // window for another to take.
    if (!windows_.empty()) impl_->shared_free = false;
    glfwMakeContextCurrent(impl_->shared);
    trace_step("start_context");

    WindowManager* raw = this;
    impl_->renderer = std::make_unique<GlRenderer>([raw] { raw->make_shared_context_current(); });
    // The textures made so far keep their names: before the GL makes any of
    // its own.
    bool handed = true;
    impl_->cpu_textures.hand_over([&](TextureHandle name, const CpuTextures::Texture& t) {
        handed = impl_->renderer->adopt_texture(name, t.width, t.height, t.pixels.data(), t.smooth,
                                                t.kind != CpuTextures::Kind::Texture,
                                                t.kind == CpuTextures::Kind::PictureGivenBlueFirst, t.opaque) &&
                 handed;
    });
    impl_->textures.set_target(impl_->renderer.get());
    impl_->gl_ready = true;
    if (!handed) std::fprintf(stderr, "kelvaran: some pictures of the first frame could not be given to the GL\n");
    if (auto uploaded = upload_fonts(); !uploaded) {
        impl_->gl_failure = uploaded.error();
        return uploaded;
    }
    for (auto& w : windows_)
        if (w->without_gl_) give_gl(*w);
    return {};
}

const std::optional<HostFailure>& WindowManager::gl_failure() const { return impl_->gl_failure; }

WindowManager::~WindowManager() {
    if (main_signal_) main_signal_->disconnect();
    while (!windows_.empty()) destroy_window(*windows_.back());
    if (impl_) {
        // The atlas may not go while its thread builds it.
        if (impl_->fonts_building.valid()) impl_->fonts_building.wait();
        set_texture_host(nullptr);
        if (impl_->shared) {
            glfwMakeContextCurrent(impl_->shared);
            if (impl_->renderer) impl_->renderer->release();
            glfwMakeContextCurrent(nullptr);
            glfwDestroyWindow(impl_->shared);
        }
        for (GLFWcursor*& cursor : impl_->cursors)
            if (cursor) glfwDestroyCursor(std::exchange(cursor, nullptr));
        glfwTerminate();
        g_host_exists = false;
    }
}

std::expected<void, HostFailure> WindowManager::build_fonts() {
    if (auto built = build_font_atlas(*atlas_, install_fonts(), ui_pixels_per_point(), add_fonts_,
                                      impl_->all_glyphs ? nullptr : ui_start_glyph_ranges(),
                                      impl_->ui_glyphs ? &impl_->ui_glyphs->faces() : nullptr);
        !built)
        return std::unexpected(HostFailure{HostFailureKind::Other, built.error()});
    return upload_fonts();
}

std::expected<void, HostFailure> WindowManager::upload_fonts() {
    if (!impl_->gl_ready) {
        // The CPU draws with the atlas where it keeps its pixels.
        unsigned char* alpha = nullptr;
        int width = 0, height = 0;
        atlas_->GetTexDataAsAlpha8(&alpha, &width, &height);
        atlas_->SetTexID(impl_->cpu_textures.show_atlas(alpha, width, height));
        return {};
    }
    GLFWwindow* previous = glfwGetCurrentContext();
    if (!previous) glfwMakeContextCurrent(impl_->shared);
    const bool uploaded = impl_->renderer->upload_font_atlas(*atlas_);
    restore_context(previous);
    if (!uploaded) return std::unexpected(HostFailure{HostFailureKind::OpenGl, "The font texture could not be made."});
    return {};
}

std::expected<void, std::string> WindowManager::rebuild_fonts(FontAdder add_fonts) {
    add_fonts_ = std::move(add_fonts);
    // The atlas must not change under a frame that uses it: a rebuild asked
    // during a frame happens after it.
    if (painting_) {
        fonts_pending_ = true;
        return {};
    }
    return apply_fonts();
}

bool WindowManager::take_ui_glyphs() {
    if (!impl_->ui_glyphs) return false;
    const UiGlyphs::Step step = impl_->ui_glyphs->after_frame();
    if (step.again)
        if (Window* main = main_window()) main->request_repaint_after(*step.again);
    return step.build;
}

std::expected<void, std::string> WindowManager::apply_fonts() {
    fonts_pending_ = false;
    auto built = build_fonts();
    if (!built) return std::unexpected(built.error().message);
    for (auto& w : windows_) {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(w->context_);
        ImGui::GetIO().FontDefault = text_font(*atlas_, TextStyle::Body);
        ImGui::SetCurrentContext(previous);
        w->scheduler_.request_now();
    }
    return {};
}

ScreenshotReceiver WindowManager::screenshot_receiver() {
    return ScreenshotReceiver([this] {
        if (Window* w = current_window()) w->request_repaint();
    });
}

std::vector<ImVec4> WindowManager::screen_work_areas() const {
    std::vector<ImVec4> areas;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; monitors && i < count; ++i) {
        int x = 0, y = 0, width = 0, height = 0;
        glfwGetMonitorWorkarea(monitors[i], &x, &y, &width, &height);
        if (width <= 0 || height <= 0) continue;
        areas.emplace_back(static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + width),
                           static_cast<float>(y + height));
    }
    return areas;
}

WindowOptions main_window_options() {
    WindowOptions o;
    o.title = "Kelvaran";
    o.width = kMainWindowWidth;
    o.height = kMainWindowHeight;
    o.min_width = kMainWindowMinWidth;
    o.min_height = kMainWindowMinHeight;
    return o;
}

void WindowManager::give_icon(GLFWwindow* handle) {
    const DecodedImage* icon = impl_->window_icon();
    if (!icon || icon->rgba.empty()) return;
    // GLFW copies the pixels into the window's property.
    GLFWimage image{static_cast<int>(icon->width), static_cast<int>(icon->height),
                    const_cast<unsigned char*>(icon->rgba.data())};
    glfwSetWindowIcon(handle, 1, &image);
}

void WindowManager::make_shared_context_current() {
    if (!glfwGetCurrentContext() && impl_->shared) glfwMakeContextCurrent(impl_->shared);
}

GLFWwindow* WindowManager::context_of(const Window& window) const {
    return window.shared_context_window_ ? impl_->shared : window.handle_;
}

void WindowManager::make_current(Window& window) {
    if (window.without_gl_) return;
    if (!window.shared_context_window_) {
        if (glfwGetCurrentContext() != window.handle_) glfwMakeContextCurrent(window.handle_);
        return;
    }
    if (glfwGetCurrentContext() != impl_->shared) glfwMakeContextCurrent(impl_->shared);
    if (!current_context_draws_into(window.shared_context_window_))
        (void)draw_current_context_into(window.shared_context_window_);
}

void WindowManager::restore_context(GLFWwindow* previous) {
    glfwMakeContextCurrent(previous);
    // GLFW makes the shared context current on its own hidden window: the
    // window being drawn with it draws into its own again.
    if (previous && previous == impl_->shared && painting_ && painting_->shared_context_window_)
        make_current(*painting_);
}

void WindowManager::prepare_handle(Window& window, GLFWwindow* handle) {
    glfwSetWindowUserPointer(handle, &window);
    install_callbacks(handle);
    const WindowOptions& o = window.options_;
    const float scale = ui_pixels_per_point();
    auto scaled = [scale](int points) { return static_cast<int>(std::lround(static_cast<float>(points) * scale)); };
    if (o.min_width > 0 || o.min_height > 0)
        glfwSetWindowSizeLimits(handle, o.min_width > 0 ? scaled(o.min_width) : GLFW_DONT_CARE,
                                o.min_height > 0 ? scaled(o.min_height) : GLFW_DONT_CARE, GLFW_DONT_CARE,
                                GLFW_DONT_CARE);
    if (o.position) glfwSetWindowPos(handle, o.position->first, o.position->second);
    if (o.fullscreen)
        if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
            if (const GLFWvidmode* mode = glfwGetVideoMode(monitor))
                glfwSetWindowMonitor(handle, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
    if (impl_->icons_given) give_icon(handle);
}

// The hidden window takes the size it is to have, shown or not. The
// software renderer reads a window's size again only after a buffer swap:
// without one, the first frame would be drawn at the size the window was
// made with. Nothing shows, as it is hidden, and nothing waits for a
// vertical blank (the interval is set afterwards).
namespace {

void size_hidden_window(GLFWwindow* handle, const std::string& title, int width, int height, bool maximized) {
    glfwSetWindowTitle(handle, title.c_str());
    glfwSetWindowSize(handle, std::max(width, 1), std::max(height, 1));
    if (maximized) glfwMaximizeWindow(handle);
    GLFWwindow* previous_context = glfwGetCurrentContext();
    glfwMakeContextCurrent(handle);
    glfwSwapInterval(0);
    glfwSwapBuffers(handle);
    glfwMakeContextCurrent(previous_context);
}

}  // namespace

std::expected<Window*, HostFailure> WindowManager::open_window(WindowOptions options) {
    const bool first = windows_.empty();
    if (auto fonts = fonts_built(); !fonts) return std::unexpected(fonts.error());
    // The main window does not wait for the GL: its first frame is worked
    // out on the CPU and put onto it, and the GL is made once it shows.
    const bool early = first && !impl_->gl_ready && options.visible && gl_start_possible();
    if (!early)
        if (auto gl = start_gl(); !gl) return std::unexpected(gl.error());
    glfwDefaultWindowHints();
    if (early) {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    } else {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_MAXIMIZED, options.maximized ? GLFW_TRUE : GLFW_FALSE);
    // The application id the desktop groups the program's windows by.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "kelvaran");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "kelvaran");
    g_last_glfw_error.clear();
    GLFWwindow* handle = nullptr;
    if (!early && first && impl_->shared_free) {
        // The hidden window becomes this one, as it would have been made.
        impl_->shared_free = false;
        handle = impl_->shared;
        float scale_x = 1, scale_y = 1;
        glfwGetWindowContentScale(handle, &scale_x, &scale_y);
        if (scale_x <= 0 || scale_y <= 0) scale_x = scale_y = 1;
        size_hidden_window(handle, options.title, static_cast<int>(static_cast<float>(std::max(options.width, 1)) * scale_x),
                           static_cast<int>(static_cast<float>(std::max(options.height, 1)) * scale_y), options.maximized);
    } else {
        handle = glfwCreateWindow(std::max(options.width, 1), std::max(options.height, 1), options.title.c_str(),
                                  nullptr, early ? nullptr : impl_->shared);
    }
    if (!handle)
        return std::unexpected(HostFailure{HostFailureKind::OpenGl, "The window could not be opened: " + glfw_error_text()});

    auto window = std::unique_ptr<Window>(new Window());
    window->host_ = this;
    window->id_ = next_id_++;
    window->handle_ = handle;
    window->without_gl_ = early;
    window->options_ = std::move(options);
    window->signal_ = std::make_shared<RepaintSignal>([] { glfwPostEmptyEvent(); });
    window->context_ = create_ui_context(atlas_.get());
    window->last_frame_ = GuiClock::now();
    {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(window->context_);
        ImGuiIO& io = ImGui::GetIO();
        io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
        io.GetClipboardTextFn = get_clipboard;
        io.SetClipboardTextFn = set_clipboard;
        io.BackendPlatformName = "kelvaran-glfw";
        io.BackendRendererName = "kelvaran-opengl2";
        ImGui::SetCurrentContext(previous);
    }

    prepare_handle(*window, handle);
    if (!early) {
        // Windows may be opened during another window's frame: keep its context.
        GLFWwindow* previous_context = glfwGetCurrentContext();
        glfwMakeContextCurrent(handle);
        // One vsynced window keeps several from waiting on each other; a software
        // renderer puts its pictures on the screen as plain images, with no
        // vertical blank to wait for, so its windows never wait.
        glfwSwapInterval(first && !software_renderer() ? 1 : 0);
        restore_context(previous_context);
    }
    if (window->options_.visible) glfwShowWindow(handle);
    window->focused_ = glfwGetWindowAttrib(handle, GLFW_FOCUSED) != 0;
    window->scheduler_.request_now();

    windows_.push_back(std::move(window));
    return windows_.back().get();
}

void WindowManager::give_gl(Window& window) {
    window.without_gl_ = false;
    window.force_render_ = true;
    window.scheduler_.request_now();
    GLFWwindow* previous_context = glfwGetCurrentContext();
    if (same_visual(window.handle_, impl_->shared)) {
        // One context draws into any window of its visual.
        glfwMakeContextCurrent(impl_->shared);
        window.shared_context_window_ = make_gl_window(window.handle_);
        if (window.shared_context_window_ && !draw_current_context_into(window.shared_context_window_)) {
            glfwMakeContextCurrent(impl_->shared);
            destroy_gl_window(std::exchange(window.shared_context_window_, 0));
        }
    }
    if (!window.shared_context_window_) {
        // The window opens again, as the hidden one, which has the context.
        GLFWwindow* early = window.handle_;
        int x = 0, y = 0, width = 0, height = 0;
        glfwGetWindowPos(early, &x, &y);
        glfwGetWindowSize(early, &width, &height);
        const bool maximized = glfwGetWindowAttrib(early, GLFW_MAXIMIZED) != 0;
        size_hidden_window(impl_->shared, window.options_.title, width, height, maximized);
        prepare_handle(window, impl_->shared);
        if (!window.options_.position && !window.options_.fullscreen) glfwSetWindowPos(impl_->shared, x, y);
        window.handle_ = impl_->shared;
        window.forget_geometry();
        glfwShowWindow(window.handle_);
        glfwSetWindowUserPointer(early, nullptr);
        glfwDestroyWindow(early);
    }
    // As for the first window opened with the GL (see open_window).
    make_current(window);
    if (window.shared_context_window_)
        set_swap_interval_of(window.shared_context_window_, software_renderer() ? 0 : 1);
    else
        glfwSwapInterval(software_renderer() ? 0 : 1);
    restore_context(previous_context);
}

Window* WindowManager::find_window(WindowId id) {
    for (auto& w : windows_)
        if (w->id_ == id) return w.get();
    return nullptr;
}

Window* WindowManager::main_window() { return windows_.empty() ? nullptr : windows_.front().get(); }

Window* WindowManager::current_window() { return painting_ ? painting_ : main_window(); }

void WindowManager::destroy_window(Window& window) {
    window.signal_->disconnect();
    if (painting_ == &window) painting_ = nullptr;
    GLFWwindow* previous_context = glfwGetCurrentContext();
    if (!window.without_gl_) {
        make_current(window);
        window.offscreen_.release();
        if (impl_->renderer) impl_->renderer->forget_context(context_of(window));
    }
    destroy_ui_context(window.context_);
    window.context_ = nullptr;
    // The shared context draws into its own hidden window again before this
    // one goes.
    if (window.shared_context_window_) {
        glfwMakeContextCurrent(impl_->shared);
        destroy_gl_window(std::exchange(window.shared_context_window_, 0));
    }
    restore_context(previous_context == window.handle_ ? nullptr : previous_context);
    glfwSetWindowUserPointer(window.handle_, nullptr);
    if (window.handle_ == impl_->shared) {
        // Its context holds the shared GL objects the other windows use.
        glfwHideWindow(window.handle_);
        glfwSetWindowShouldClose(window.handle_, GLFW_FALSE);
    } else {
        glfwDestroyWindow(window.handle_);
    }
    window.handle_ = nullptr;
    std::erase_if(windows_, [&](const std::unique_ptr<Window>& w) { return w.get() == &window; });
}

void WindowManager::take_remote_requests() {
    if (main_signal_->take())
        if (Window* main = main_window()) main->scheduler_.request_now();
    for (auto& w : windows_)
        if (w->signal_->take()) w->scheduler_.request_now();
}

bool WindowManager::run_once(std::optional<GuiClock::duration> max_wait) {
    if (windows_.empty() || quit_) return false;
    // The main window's first frame, worked out on the CPU, is on the
    // screen (and the caller has had the step that showed it): the GL is made
    // now, and the next frame is drawn with it.
    if (!impl_->gl_ready && impl_->first_frame_shown && !start_gl()) return false;
    if (!impl_->all_glyphs && impl_->first_frame_shown) {
        impl_->all_glyphs = true;
        (void)take_ui_glyphs();  // what the first frame lacked joins this build
        if (auto applied = apply_fonts(); !applied) std::fprintf(stderr, "%s\n", applied.error().c_str());
    }
    if (!impl_->icons_given && impl_->first_frame_shown) {
        impl_->icons_given = true;
        for (auto& w : windows_) give_icon(w->handle_);
    }
    take_remote_requests();
    GuiClock::time_point now = GuiClock::now();
    std::optional<GuiClock::time_point> deadline;
    for (auto& w : windows_) {
        if (auto d = w->scheduler_.deadline(); d && (!deadline || *d < *deadline)) deadline = d;
        if (auto d = next_blink(*w); d && (!deadline || *d < *deadline)) deadline = d;
    }
    if (max_wait) {
        const GuiClock::time_point limit = now + *max_wait;
        if (!deadline || limit < *deadline) deadline = limit;
    }
    if (deadline && *deadline <= now) {
        glfwPollEvents();
    } else {
        // Nothing is due until something comes: the time to write out the
        // steps noted so far.
        flush_steps();
        if (deadline)
            glfwWaitEventsTimeout(std::max(std::chrono::duration<double>(*deadline - now).count(), 0.0005));
        else
            glfwWaitEvents();
    }
    take_remote_requests();

    now = GuiClock::now();
    std::vector<WindowId> due, blinking;
    for (auto& w : windows_) {
        if (w->scheduler_.due(now)) {
            // Frames nothing but output asks for keep to the display's rate.
            const bool asked = !w->queue_.empty() || w->force_render_ || !w->screenshot_receivers_.empty() ||
                               w->close_requested_;
            GuiClock::time_point earliest = w->pacer_.earliest(now, asked);
            if (earliest > now && !w->pacer_.knows_refresh_rate()) {
                // Asked of the window system the first time it matters.
                int hertz = 0;
                if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
                    if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) hertz = mode->refreshRate;
                w->pacer_.set_refresh_rate(hertz);
                earliest = w->pacer_.earliest(now, asked);
            }
            if (earliest <= now) {
                due.push_back(w->id_);
                continue;
            }
            w->scheduler_.postpone(earliest);
        }
        if (auto blink = next_blink(*w); blink && *blink <= now) blinking.push_back(w->id_);
    }
    for (WindowId id : due)
        if (Window* w = find_window(id)) {
            draw_frame(*w);
            if (w->frame_count_ > 0) impl_->first_frame_shown = true;
        }

    for (WindowId id : blinking)
        if (Window* w = find_window(id)) blink_cursors(*w);
    // The interface's own characters are all in the atlas from the second
    // frame on: only then do the faces found for the others join it.
    if (!due.empty() && impl_->all_glyphs && take_ui_glyphs()) fonts_pending_ = true;
    if (fonts_pending_) {
        if (auto applied = apply_fonts(); !applied) std::fprintf(stderr, "%s\n", applied.error().c_str());
    }

    std::vector<WindowId> closing;
    for (auto& w : windows_) {
        if (glfwWindowShouldClose(w->handle_)) {
            glfwSetWindowShouldClose(w->handle_, GLFW_FALSE);
            if (!w->options_.on_close_request || w->options_.on_close_request(*w)) w->close_requested_ = true;
        }
        if (w->close_requested_) closing.push_back(w->id_);
    }
    for (WindowId id : closing)
        if (Window* w = find_window(id)) destroy_window(*w);
    return !windows_.empty() && !quit_;
}

void WindowManager::run() {
    while (run_once()) {
    }
}

void WindowManager::quit() {
    quit_ = true;
    glfwPostEmptyEvent();
}

std::function<void()> WindowManager::repaint_hook() const {
    return [signal = main_signal_] { signal->request(); };
}

bool WindowManager::register_wake_hook() const { return register_repaint_hook(repaint_hook()); }

void WindowManager::apply_theme(ThemeChoice theme) {
    store_current_theme(theme);
    for (auto& w : windows_) {
        kv::apply_theme(w->context_, theme);
        w->scheduler_.request_now();
    }
}

struct WindowManager::Shower final : PictureShower {
    Shower(WindowManager& host, Window& window) : host_(host), window_(window) {}
    void show(const CellImage& image, const ImDrawList& list, std::span<const DamageRect> also) override {
        host_.show_early(window_, image, list, also);
    }
    WindowManager& host_;
    Window& window_;
};

void WindowManager::draw_frame(Window& window) {
    const GuiClock::time_point now = GuiClock::now();
    trace_step("frame");
    window.blink_pixels_.clear();
    window.scheduler_.frame_started(now);
    // Requests from other threads after this wake the loop for the next frame.
    window.signal_->frame_started();
    if (&window == main_window()) main_signal_->frame_started();
    make_current(window);
    ImGui::SetCurrentContext(window.context_);
    painting_ = &window;

    ImGuiIO& io = ImGui::GetIO();
    int width = 0, height = 0, fb_width = 0, fb_height = 0;
    if (!window.sizes_) {
        Window::Sizes sizes;
        glfwGetWindowSize(window.handle_, &sizes.width, &sizes.height);
        glfwGetFramebufferSize(window.handle_, &sizes.fb_width, &sizes.fb_height);
        window.sizes_ = sizes;
    }
    width = window.sizes_->width;
    height = window.sizes_->height;
    fb_width = window.sizes_->fb_width;
    fb_height = window.sizes_->fb_height;
    io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    if (width > 0 && height > 0)
        io.DisplayFramebufferScale = ImVec2(static_cast<float>(fb_width) / static_cast<float>(width),
                                            static_cast<float>(fb_height) / static_cast<float>(height));
    const float elapsed = std::chrono::duration<float>(now - window.last_frame_).count();
    io.DeltaTime = elapsed > 0.0001F ? elapsed : 0.0001F;
    window.last_frame_ = now;

    window.frame_events_ = window.queue_.take_frame_batch();
    if (!window.frame_events_.empty() && window.options_.on_input) window.options_.on_input(window);
    window.pacer_.frame_started(now, !window.frame_events_.empty());
    feed_events(io, window.frame_events_);
    if (!window.queue_.empty()) window.scheduler_.request_now();

    // Cursors blink over the kept frame only while there is one.
    window.blinking_.clear();
    window.blink_over_kept_ = false;
    if (window.offscreen_.available()) collect_blinking_cursors(&window.blinking_);
    window.scrolled_.clear();
    collect_scrolled_areas(&window.scrolled_);
    window.frame_fb_width_ = fb_width;
    window.frame_fb_height_ = fb_height;
    window.shown_early_.clear();
    Shower shower(*this, window);
    set_picture_shower(&shower);
    ImGui::NewFrame();
    if (window.options_.on_frame) window.options_.on_frame(window);
    set_picture_shower(nullptr);
    collect_blinking_cursors(nullptr);
    collect_scrolled_areas(nullptr);
    ImGui::Render();
    trace_step("built");

    // The shape the toolkit asked for during this frame.
    const ImGuiMouseCursor shape = ImGui::GetMouseCursor();
    if (shape != window.cursor_shape_) {
        window.cursor_shape_ = shape;
        if (shape == ImGuiMouseCursor_None || io.MouseDrawCursor) {
            glfwSetInputMode(window.handle_, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
        } else {
            glfwSetInputMode(window.handle_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
            glfwSetCursor(window.handle_, impl_->cursor(shape));
        }
    }

    // An idle window's frame usually draws exactly what is on the screen
    // already, and a busy one mostly the same picture with a few rows or the
    // cursor changed: rendering in software costs more than the frame, so
    // only what changed is drawn again, over the last frame kept offscreen.
    const Rgba c = window.options_.clear_colour;
    const std::uint32_t clear = std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16 |
                                std::uint32_t{c.a} << 24;
    if (window.without_gl_) {
        draw_without_gl(window, fb_width, fb_height, clear);
        return;
    }
    const bool capture = !window.screenshot_receivers_.empty();
    // A window's first frame goes straight to the window: keeping it costs
    // the software renderer the build of its copying programs, which would
    // hold up the first picture; the next frame starts the kept one.
    if (window.frame_count_ > 0 && draw_kept_frame(window, fb_width, fb_height, clear)) {
        window.last_fb_width_ = fb_width;
        window.last_fb_height_ = fb_height;
        window.blink_over_kept_ = true;
        window.blink_textures_ = impl_->renderer->texture_generation();
        window.over_pictures_ = impl_->renderer->drawn_over_pictures(ImGui::GetDrawData());
        window.kept_last_ = true;
        ++window.frame_count_;
        after_frame(window);
        return;
    }
    window.kept_last_ = false;
    window.shown_early_.clear();
    presented(window, nullptr);
    // Without a kept frame: the whole frame, unless it is exactly the last.
    const std::uint64_t drawn = draw_data_hash(ImGui::GetDrawData()) ^ impl_->renderer->texture_generation();
    const bool unchanged = !window.force_render_ && !capture && drawn == window.last_drawn_hash_ &&
                           fb_width == window.last_fb_width_ && fb_height == window.last_fb_height_;
    window.force_render_ = false;
    window.textures_seen_ = impl_->renderer->texture_generation();
    window.last_drawn_hash_ = drawn;
    window.last_fb_width_ = fb_width;
    window.last_fb_height_ = fb_height;
    if (fb_width > 0 && fb_height > 0 && !unchanged) {
        glViewport(0, 0, fb_width, fb_height);
        glClearColor(c.r / 255.0F, c.g / 255.0F, c.b / 255.0F, c.a / 255.0F);
        glClear(GL_COLOR_BUFFER_BIT);
        impl_->renderer->render(ImGui::GetDrawData(), fb_width, fb_height);
        trace_step("rendered");
        if (capture) deliver_screenshots(window.screenshot_receivers_, fb_width, fb_height);
        swap_buffers(window, fb_width, fb_height);
        trace_step("shown");
    }
    ++window.frame_count_;
    after_frame(window);
}

bool WindowManager::draw_kept_frame(Window& window, int fb_width, int fb_height, std::uint32_t clear) {
    bool fresh = false;
    if (fb_width <= 0 || fb_height <= 0 || !window.offscreen_.bind(window.handle_, fb_width, fb_height, fresh))
        return false;
    const bool capture = !window.screenshot_receivers_.empty();
    // Damage from the window system needs only the kept frame shown again.
    const bool show = window.force_render_ || capture;
    window.force_render_ = false;
    if (fresh) window.damage_.invalidate();
    const ImDrawData* data = ImGui::GetDrawData();
    // The textures changed since the kept frame was drawn damage what shows
    // their changed texels.
    std::vector<TextureChange> textures;
    if (!impl_->renderer->texture_changes_since(window.textures_seen_, textures)) window.damage_.invalidate();
    window.textures_seen_ = impl_->renderer->texture_generation();
    // The areas whose content moved, in framebuffer pixels: whole pixels
    // inside each, and how far its content moved when the kept pixels can
    // follow it.
    std::vector<ScrolledArea> scrolled;
    if (data) {
        const ImVec2 off = data->DisplayPos;
        const ImVec2 scale = data->FramebufferScale;
        const bool movable = OffscreenFrame::can_scroll();
        for (const NotedScroll& n : window.scrolled_)
            scrolled.push_back({DamageRect{static_cast<int>(std::ceil((n.min.x - off.x) * scale.x)),
                                           static_cast<int>(std::ceil((n.min.y - off.y) * scale.y)),
                                           static_cast<int>(std::floor((n.max.x - off.x) * scale.x)),
                                           static_cast<int>(std::floor((n.max.y - off.y) * scale.y))},
                                movable ? static_cast<int>(std::lround(n.dy * scale.y)) : 0});
    }
    std::vector<DamageRect> regions = window.damage_.update(data, fb_width, fb_height, clear, scrolled, textures);
    const std::vector<ScrolledArea>& moves = window.damage_.moves();
    // What was shown ahead of the end of the frame is mostly what the damage
    // found there too: a region inside another is drawn with it, not twice.
    regions.insert(regions.end(), window.shown_early_.begin(), window.shown_early_.end());
    window.shown_early_.clear();
    drop_contained(regions);
    if (fresh) presented(window, nullptr);

    // Cells of a picture with nothing but rectangles over them (a typed
    // key's echo, a cursor, a row that changed) go to the window straight
    // from the CPU, and the kept frame takes the same pixels; the rest is
    // drawn by the GL.
    //
    // Where it can, the window moves its own pixels (the server copies
    // them), and only the regions go to it: the kept frame's pixels there
    // are left behind, stale, until a frame draws them again or has to
    // show or move them (then the areas are drawn whole). The regions then
    // go to the window after the moves, from the CPU as well.
    const bool window_moves =
        !show && !moves.empty() && window.offscreen_.can_move_on_window(window.handle_) &&
        std::all_of(moves.begin(), moves.end(), [&](const ScrolledArea& m) {
            return window.offscreen_.move_on_window(window.handle_, m.area, m.dy);
        });
    if (window_moves) {
        // What was put on the window there has moved away.
        std::vector<DamageRect> areas;
        for (const ScrolledArea& m : moves) areas.push_back(m.area);
        presented(window, &areas);
        ++window.moved_frames_;
    }
    std::vector<DamageRect> direct;
    std::vector<std::vector<std::uint32_t>> direct_pixels;
    if ((moves.empty() || window_moves) && !show) split_for_cpu(window, data, clear, regions, direct, direct_pixels);

    if (regions.empty() && (moves.empty() || window_moves) && !show) {
        if (!direct.empty()) {
            trace_step("rendered");
            show_from_cpu(window, data, fb_width, fb_height, clear, direct, direct_pixels);
            trace_step("shown");
        }
        if (window_moves) settle_missed_moves(window, data, fb_width, fb_height, clear);
        window.offscreen_.unbind();
        return true;
    }
    // What is drawn, and what then changed on the window: the regions, and
    // the areas whose pixels moved. The regions were worked out for the
    // moved pixels, so a move that cannot be made leaves all to draw.
    std::vector<DamageRect> drawn = regions;
    std::vector<DamageRect> changed = regions;
    std::vector<DamageRect> moved;  // in the kept frame
    for (const ScrolledArea& m : moves) {
        if (window_moves) {
            continue;
        } else if (window.offscreen_.stale_in(m.area)) {
            drawn.push_back(m.area);
            changed.push_back(m.area);
        } else if (window.offscreen_.scroll(m.area, m.dy)) {
            changed.push_back(m.area);
            moved.push_back(m.area);
        } else {
            drawn.assign(1, DamageRect{0, 0, fb_width, fb_height});
            changed = drawn;
            moved.clear();
            break;
        }
    }
    if (!moved.empty()) ++window.moved_frames_;
    // What is drawn inside a moved area is shown with it.
    drop_contained(changed);
    impl_->renderer->render_regions(data, fb_width, fb_height, drawn, clear);
    window.offscreen_.drawn(drawn);
    trace_step("rendered");
    // A small change is copied onto the window as it is; a large one is
    // shown by a buffer swap, unless the frame is kept in the back buffer
    // (there the copy of a part never costs more than that of the whole).
    std::int64_t area = 0;
    for (const DamageRect& r : changed) area += std::int64_t{r.x1 - r.x0} * (r.y1 - r.y0);
    const std::int64_t total = std::int64_t{fb_width} * fb_height;
    if (!show && (area * 4 < total || (window.offscreen_.shows_regions_alone() && area < total)) &&
        (changed.empty() || window.offscreen_.present_regions(window.handle_, fb_width, fb_height, changed))) {
        presented(window, &changed);
        show_from_cpu(window, data, fb_width, fb_height, clear, direct, direct_pixels);
        if (window_moves) settle_missed_moves(window, data, fb_width, fb_height, clear);
        trace_step("shown");
        return true;
    }
    // The whole frame goes to the window: the cells worked out on the CPU
    // are drawn into it as well, and what it holds stale.
    if (window_moves) (void)window.offscreen_.missed_on_window(window.handle_);
    settle_stale(window, data, fb_width, fb_height, clear);
    if (!direct.empty()) impl_->renderer->render_regions(data, fb_width, fb_height, direct, clear);
    presented(window, nullptr);
    const bool on_window = window.offscreen_.present(window.handle_, fb_width, fb_height);
    if (capture) deliver_screenshots(window.screenshot_receivers_, fb_width, fb_height);
    if (!on_window) {
        swap_buffers(window, fb_width, fb_height);
    }
    trace_step("shown");
    return true;
}

void WindowManager::swap_buffers(Window& window, int fb_width, int fb_height) {
    const bool new_size = fb_width != window.swapped_width_ || fb_height != window.swapped_height_;
    // Mesa's software renderer takes a window's new size only at a swap, and
    // unless the back buffer was read from before that swap, the pictures
    // after it leave a band of the window where the old size ended as it
    // was. One pixel read is enough.
    if (new_size) {
        std::uint8_t pixel[4];
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    }
    if (window.shared_context_window_)
        swap_buffers_of(window.shared_context_window_);
    else
        glfwSwapBuffers(window.handle_);
    window.offscreen_.swapped(fb_width, fb_height);
    presented(window, nullptr);
    // The first picture after a resize may have been drawn at the old size:
    // the next frame, at once, draws all of it again.
    if (new_size) {
        window.swapped_width_ = fb_width;
        window.swapped_height_ = fb_height;
        window.force_render_ = true;
        window.scheduler_.request_now();
    }
}

void WindowManager::after_frame(Window& window) {
    // Input shows its full effect one frame later (a click changes what was
    // drawn before it); windows that are still measuring themselves need
    // another frame; a text cursor blinks.
    if (!window.frame_events_.empty() || ui_needs_another_frame()) window.scheduler_.request_now();
    if (auto blink = ui_seconds_until_cursor_blink())
        window.scheduler_.request_after(std::chrono::duration_cast<GuiClock::duration>(
                                            std::chrono::duration<double>(*blink)),
                                        GuiClock::now());
    // Without a kept frame a blinking cursor's next phase is a new frame.
    if (!window.blink_over_kept_)
        for (const BlinkingCursor& cursor : window.blinking_)
            window.scheduler_.request_after(cursor.next_change - GuiClock::now(), GuiClock::now());
    painting_ = nullptr;
}

std::optional<GuiClock::time_point> WindowManager::next_blink(const Window& window) const {
    if (!window.blink_over_kept_) return std::nullopt;
    std::optional<GuiClock::time_point> next;
    for (const BlinkingCursor& cursor : window.blinking_)
        if (!next || cursor.next_change < *next) next = cursor.next_change;
    return next;
}

void WindowManager::blink_cursors(Window& window) {
    // Making the context current again costs a blink a fifth of its time.
    make_current(window);
    ImGui::SetCurrentContext(window.context_);
    int fb_width = 0, fb_height = 0;
    if (window.sizes_) {
        fb_width = window.sizes_->fb_width;
        fb_height = window.sizes_->fb_height;
    } else {
        glfwGetFramebufferSize(window.handle_, &fb_width, &fb_height);
    }
    const ImDrawData* data = ImGui::GetDrawData();
    // Anything else that changed the picture needs a whole frame.
    bool fresh = false;
    if (!data || fb_width != window.last_fb_width_ || fb_height != window.last_fb_height_ || window.force_render_ ||
        !window.screenshot_receivers_.empty() || impl_->renderer->texture_generation() != window.blink_textures_ ||
        !window.offscreen_.bind(window.handle_, fb_width, fb_height, fresh) || fresh) {
        window.scheduler_.request_now();
        window.blink_over_kept_ = false;
        return;
    }
    const GuiClock::time_point now = GuiClock::now();
    const ImVec2 off = data->DisplayPos;
    const ImVec2 scale = data->FramebufferScale;
    std::vector<DamageRect> regions;
    for (BlinkingCursor& cursor : window.blinking_) {
        if (cursor.next_change > now) continue;
        cursor.visible = !cursor.visible;
        apply_blink_phase(cursor);
        cursor.next_change += cursor.period;
        if (cursor.next_change <= now) cursor.next_change = now + cursor.period;
        const DamageRect r{std::max(static_cast<int>(std::floor((cursor.min.x - off.x) * scale.x)) - 1, 0),
                           std::max(static_cast<int>(std::floor((cursor.min.y - off.y) * scale.y)) - 1, 0),
                           std::min(static_cast<int>(std::ceil((cursor.max.x - off.x) * scale.x)) + 1, fb_width),
                           std::min(static_cast<int>(std::ceil((cursor.max.y - off.y) * scale.y)) + 1, fb_height)};
        if (r.empty()) continue;
        regions.push_back(r);
        window.damage_.forget(r);
    }
    const Rgba c = window.options_.clear_colour;
    const std::uint32_t clear = std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16 |
                                std::uint32_t{c.a} << 24;
    // A cursor over a picture goes to the window straight from the CPU, in
    // pixels worked out at an earlier blink of the same frame where there are.
    std::vector<DamageRect> direct;
    std::vector<std::vector<std::uint32_t>> direct_pixels;
    std::vector<bool> phases;
    for (const BlinkingCursor& cursor : window.blinking_) phases.push_back(cursor.visible);
    if (window.offscreen_.can_put_pixels(window.handle_)) {
        std::erase_if(regions, [&](const DamageRect& r) {
            for (const Window::BlinkPixels& b : window.blink_pixels_)
                if (b.rect == r && b.phases == phases) {
                    direct.push_back(r);
                    direct_pixels.push_back(b.pixels);
                    return true;
                }
            return false;
        });
    }
    const std::size_t kept = direct.size();
    split_for_cpu(window, data, clear, regions, direct, direct_pixels);
    constexpr std::size_t kMostBlinkPictures = 16;
    if (window.blink_pixels_.size() + (direct.size() - kept) > kMostBlinkPictures) window.blink_pixels_.clear();
    for (std::size_t i = kept; i < direct.size(); ++i) window.blink_pixels_.push_back({direct[i], phases, direct_pixels[i]});
    if (!direct.empty() && !put_direct(window, direct, direct_pixels)) {
        regions.insert(regions.end(), direct.begin(), direct.end());
        direct.clear();
    }
    if (regions.empty()) {
        window.offscreen_.unbind();
        return;
    }
    impl_->renderer->render_regions(data, fb_width, fb_height, regions, clear);
    window.offscreen_.drawn(regions);
    if (!window.offscreen_.present_regions(window.handle_, fb_width, fb_height, regions)) {
        settle_stale(window, data, fb_width, fb_height, clear);
        if (!window.offscreen_.present(window.handle_, fb_width, fb_height)) swap_buffers(window, fb_width, fb_height);
    }
    presented(window, &regions);
}

void WindowManager::draw_without_gl(Window& window, int fb_width, int fb_height, std::uint32_t clear) {
    // The toolkit lays some windows out over a frame or two (a dialog that
    // fits itself to what it holds shows from its second frame): the frame
    // shown is the first that needs none after it, or the third.
    constexpr int kMostUnshownFrames = 2;
    if (ui_needs_another_frame() && window.cpu_frames_built_ < kMostUnshownFrames) {
        ++window.cpu_frames_built_;
        after_frame(window);
        return;
    }
    if (fb_width > 0 && fb_height > 0) {
        std::vector<std::uint32_t> pixels;
        draw_frame_on_cpu(ImGui::GetDrawData(), fb_width, fb_height, clear,
                          [this](ImTextureID id) { return impl_->cpu_textures.view(id); }, pixels);
        trace_step("rendered");
        WindowPut put(false);
        const DamageRect all{0, 0, fb_width, fb_height};
        const std::uint32_t* rows = pixels.data();
        (void)put.put_pixels(window.handle_, std::span(&all, 1), std::span(&rows, 1));
        put.release();
        trace_step("shown");
    }
    ++window.frame_count_;
    after_frame(window);
}

void WindowManager::settle_missed_moves(Window& window, const ImDrawData* data, int fb_width, int fb_height,
                                        std::uint32_t clear) {
    // What the window's moves could not fill (a window lay over their
    // source) is drawn into the frame and shown.
    const std::vector<DamageRect> missed = window.offscreen_.missed_on_window(window.handle_);
    if (missed.empty()) return;
    impl_->renderer->render_regions(data, fb_width, fb_height, missed, clear);
    window.offscreen_.drawn(missed);
    if (!window.offscreen_.present_regions(window.handle_, fb_width, fb_height, missed)) {
        window.damage_.invalidate();
        window.scheduler_.request_now();
    }
    presented(window, &missed);
}

void WindowManager::settle_stale(Window& window, const ImDrawData* data, int fb_width, int fb_height,
                                 std::uint32_t clear) {
    const std::vector<DamageRect> stale = window.offscreen_.stale();
    if (stale.empty()) return;
    impl_->renderer->render_regions(data, fb_width, fb_height, stale, clear);
    window.offscreen_.drawn(stale);
}

void WindowManager::split_for_cpu(Window& window, const ImDrawData* data, std::uint32_t clear,
                                  std::vector<DamageRect>& regions, std::vector<DamageRect>& direct,
                                  std::vector<std::vector<std::uint32_t>>& pixels) {
    if (regions.empty() || !window.offscreen_.can_put_pixels(window.handle_)) return;
    std::vector<DamageRect> gl;
    std::int64_t area = 0;
    std::vector<std::uint32_t> composed;
    for (const DamageRect& r : regions) {
        const std::int64_t size = std::int64_t{r.x1 - r.x0} * (r.y1 - r.y0);
        if (area + size <= kMostCpuPixels && impl_->renderer->compose_on_cpu(data, r, clear, composed)) {
            area += size;
            direct.push_back(r);
            pixels.push_back(std::move(composed));
            composed = {};
        } else {
            gl.push_back(r);
        }
    }
    regions.swap(gl);
}

void WindowManager::show_from_cpu(Window& window, const ImDrawData* data, int fb_width, int fb_height,
                                  std::uint32_t clear, const std::vector<DamageRect>& direct,
                                  std::vector<std::vector<std::uint32_t>>& pixels) {
    if (direct.empty()) return;
    // The kept frame takes the same pixels, so that no later frame has to
    // draw them by the GL and show them again; inside what it holds stale
    // (moved on the window alone) they would be stale anyway.
    std::vector<DamageRect> keep;
    std::vector<const std::uint32_t*> rows;
    for (std::size_t i = 0; i < direct.size(); ++i) {
        const DamageRect& r = direct[i];
        const std::vector<DamageRect>& stale = window.offscreen_.stale();
        if (std::any_of(stale.begin(), stale.end(), [&](const DamageRect& s) { return intersection(s, r) == r; }))
            continue;
        keep.push_back(r);
        rows.push_back(pixels[i].data());
    }
    bool fresh = false;
    const bool kept = keep.empty() || (window.offscreen_.bind(window.handle_, fb_width, fb_height, fresh) && !fresh &&
                                       impl_->renderer->draw_pixels(keep, rows, fb_height));
    if (put_direct(window, direct, pixels)) {
        // Where the kept frame could not take them, a later frame that
        // draws there by the GL draws them again.
        if (!kept)
            for (const DamageRect& r : keep) window.damage_.forget(r);
        return;
    }
    impl_->renderer->render_regions(data, fb_width, fb_height, direct, clear);
    if (!window.offscreen_.present_regions(window.handle_, fb_width, fb_height, direct)) {
        window.damage_.invalidate();
        window.scheduler_.request_now();
    }
    presented(window, &direct);
}

bool WindowManager::put_direct(Window& window, const std::vector<DamageRect>& regions,
                               std::vector<std::vector<std::uint32_t>>& pixels) {
    std::vector<DamageRect> send;
    std::vector<const std::uint32_t*> send_pixels;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const bool shown = std::any_of(window.put_direct_.begin(), window.put_direct_.end(), [&](const auto& p) {
            return p.rect == regions[i] && p.pixels == pixels[i];
        });
        if (shown) continue;
        send.push_back(regions[i]);
        send_pixels.push_back(pixels[i].data());
    }
    if (send.empty()) return true;
    if (!window.offscreen_.put_pixels(window.handle_, send, send_pixels)) return false;
    window.regions_from_cpu_ += send.size();
    presented(window, &send);
    // What was sent is kept to tell what the window shows there: the
    // pixels are handed over, not copied.
    for (std::size_t i = 0; i < regions.size(); ++i)
        if (std::find(send.begin(), send.end(), regions[i]) != send.end())
            window.put_direct_.push_back({regions[i], std::move(pixels[i])});
    return true;
}

void WindowManager::presented(Window& window, const std::vector<DamageRect>* regions) {
    if (!regions) {
        window.put_direct_.clear();
        return;
    }
    std::erase_if(window.put_direct_, [&](const Window::ShownPixels& p) {
        return std::any_of(regions->begin(), regions->end(),
                           [&](const DamageRect& r) { return !intersection(r, p.rect).empty(); });
    });
}

void WindowManager::show_early(Window& window, const CellImage& image, const ImDrawList& list,
                               std::span<const DamageRect> also) {
    // Only over a kept frame of the same size, with no whole picture due.
    if (!window.kept_last_ || window.force_render_ || !window.screenshot_receivers_.empty() ||
        window.frame_fb_width_ != window.last_fb_width_ || window.frame_fb_height_ != window.last_fb_height_ ||
        !image.drawable() || !window.offscreen_.can_put_pixels(window.handle_))
        return;
    std::vector<DamageRect> changes;
    if (!image.last_changes(changes)) return;
    changes.insert(changes.end(), also.begin(), also.end());
    // Whole tiles of the window's damage, so the end of the frame finds the
    // same rectangles and sends them no more.
    const DamageRect area = intersection(image.area(), {0, 0, window.frame_fb_width_, window.frame_fb_height_});
    std::vector<Box> boxes;
    for (const DamageRect& c : changes) {
        const DamageRect r = intersection(area, c);
        if (r.empty()) continue;
        for (const DamageRect& t : window.damage_.tiles_around(r)) {
            const DamageRect tiles = intersection(area, t);
            if (!tiles.empty()) add_box(boxes, {tiles.x0, tiles.y0, tiles.x1, tiles.y1}, 4);
        }
    }
    std::int64_t size = 0;
    for (const Box& b : boxes) size += b.area();
    if (boxes.empty() || size > kMostCpuPixels) return;
    int picture = -1;
    for (int k = 0; k < list.CmdBuffer.Size && picture < 0; ++k)
        if (cell_image_of(list.CmdBuffer[k]) == &image) picture = k;
    if (picture < 0) return;
    const ImVec2 offset = ImGui::GetMainViewport()->Pos;
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    std::vector<DamageRect> regions;
    std::vector<std::vector<std::uint32_t>> pixels;
    std::vector<FillRect> rects;
    for (const Box& b : boxes) {
        const DamageRect r{b.x0, b.y0, b.x1, b.y1};
        // Where the last frame drew over the picture, this one may too.
        if (std::any_of(window.over_pictures_.begin(), window.over_pictures_.end(),
                        [&](const DamageRect& o) { return !intersection(o, r).empty(); }))
            continue;
        rects.clear();
        if (!impl_->renderer->rects_over(list, picture + 1, offset, scale, r, rects)) continue;
        std::vector<std::uint32_t> composed(static_cast<std::size_t>(r.x1 - r.x0) * static_cast<std::size_t>(r.y1 - r.y0));
        image.copy_pixels(r, composed.data());
        draw_rects(composed.data(), r, rects);
        regions.push_back(r);
        pixels.push_back(std::move(composed));
    }
    if (regions.empty() || !put_direct(window, regions, pixels)) return;
    window.shown_early_.insert(window.shown_early_.end(), regions.begin(), regions.end());
    trace_step("shown_early");
}

}  // namespace kv
