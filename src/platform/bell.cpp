#include "platform/bell.hpp"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>

namespace kv {

namespace {

std::mutex g_mutex;
std::function<void()> g_hook;
Display* g_display = nullptr;
bool g_display_tried = false;

void x_bell() {
    std::lock_guard lock(g_mutex);
    if (!g_display_tried) {
        g_display_tried = true;
        const char* d = std::getenv("DISPLAY");
        if (d && *d) g_display = XOpenDisplay(nullptr);
    }
    if (!g_display) return;
    XBell(g_display, 0);
    XFlush(g_display);
}

}  // namespace

void bell_beep() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_mutex);
        hook = g_hook;
    }
    if (hook) {
        hook();
        return;
    }
    x_bell();
}

void set_bell_hook(std::function<void()> hook) {
    std::lock_guard lock(g_mutex);
    g_hook = std::move(hook);
}

}  // namespace kv
