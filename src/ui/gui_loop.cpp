#include "ui/gui_loop.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/entry.hpp"
#include "core/step_trace.hpp"
#include "gui/window_manager.hpp"
#include "platform/process.hpp"
#include "ui/host_frame_window.hpp"
#include "ui/tab_window_host.hpp"
#include "ui/terminal_view/gui_events.hpp"

namespace kv {

void open_display_ahead() { WindowManager::open_display(); }

std::expected<void, GuiStartFailure> run_gui_loop(const WindowPlan& plan, const std::function<void(const GuiLoop&)>& created,
                                                  const std::function<void(FrameWindow&)>& frame,
                                                  const std::function<bool()>& close_asked,
                                                  const std::function<void(FrameWindow&)>& input) {
    // The fall-back renderer is Mesa's software OpenGL.
    // (program_main sets it before any thread starts; this covers other callers)
    if (plan.software_renderer) set_own_environment_variable("LIBGL_ALWAYS_SOFTWARE", "1");

    auto host = WindowManager::create();
    if (!host)
        return std::unexpected(
            GuiStartFailure{host.error().kind == HostFailureKind::NoDisplay, host.error().message});

    bool ready = false;
    // Declared before the main window's frame can use it; it goes before the
    // host, whose end closes every window.
    std::unique_ptr<TabWindowHost> tab_windows = make_tab_window_host(**host);
    // The saved size may still be on its way: the host's start did not need it.
    const WindowPlan settled = plan.settled();
    WindowOptions options = main_window_options();
    options.width = settled.width;
    options.height = settled.height;
    options.position = settled.position;
    options.maximized = settled.maximized;
    options.fullscreen = settled.fullscreen;
    options.on_frame = [&ready, &frame, &tab_windows](Window& window) {
        if (!ready) return;
        HostFrameWindow frame_window(window, tab_windows.get());
        frame(frame_window);
    };
    if (close_asked)
        options.on_close_request = [&ready, &close_asked](Window& window) {
            if (!ready || close_asked()) return true;
            window.request_repaint();
            return false;
        };
    if (input)
        options.on_input = [&ready, &input, &tab_windows](Window& window) {
            if (!ready) return;
            HostFrameWindow frame_window(window, tab_windows.get());
            input(frame_window);
        };
    auto window = (*host)->open_window(std::move(options));
    if (!window) return std::unexpected(GuiStartFailure{false, window.error().message});

    WindowManager& manager = **host;
    manager.register_wake_hook();
    GuiLoop loop;
    loop.repaint_main = manager.repaint_hook();
    loop.apply_theme = [&manager](ThemeChoice theme) { manager.apply_theme(theme); };
    loop.rebuild_fonts = [&manager](std::function<void(ImFontAtlas&, float)> add) {
        if (auto rebuilt = manager.rebuild_fonts(std::move(add)); !rebuilt)
            std::fprintf(stderr, "kelvaran: %s\n", rebuilt.error().c_str());
    };
    trace_step("start_window");
    created(loop);
    trace_step("start_app");
    ready = true;
    // For the start-up benchmark: one line on standard error once the first
    // frame has been drawn and shown.
    bool report_first_frame = std::getenv("KELVARAN_REPORT_FIRST_FRAME") != nullptr;
    Window* main = *window;
    const WindowId main_id = main->id();
    // The program ends with its main window, whatever tab windows are open.
    while (manager.run_once() && manager.find_window(main_id)) {
        if (report_first_frame && main->frame_count() > 0) {
            flush_steps();
            std::fputs("kelvaran: first frame drawn\n", stderr);
            std::fflush(stderr);
            report_first_frame = false;
        }
    }
    if (const auto& failure = manager.gl_failure()) {
        // The main window showed its first frame before the GL was made (see
        // WindowManager::create): this is the renderer's failure all the
        // same, which a start with the fall-back renderer may get past.
        set_window_started(false);
        return std::unexpected(GuiStartFailure{false, failure->message});
    }
    return {};
}

}  // namespace kv
