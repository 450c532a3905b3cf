// The GLX side of starting without waiting for the GL: the main window,
// opened before the GL existed (as a window without a context of its own),
// is drawn afterwards by the shared context, through a GLX window made for
// its X window. GLX lets one context draw into any window of a visual its
// configuration fits; where the visuals differ the window is opened again
// with a context (window_manager.cpp). A GLX window, not the X window
// itself: the GL keeps the buffers of a plain X window only while a context
// is current on it, and a frame kept in the back buffer must outlast the
// other windows' frames.
#pragma once

struct GLFWwindow;

namespace kv {

// Whether the display is an X display, on which all of this works.
bool gl_start_possible();
// Whether the two windows' X windows have the same visual.
bool same_visual(GLFWwindow* a, GLFWwindow* b);
// A GLX window for `window`'s X window, of the configuration of the context
// current on this thread; 0 when the GL refuses.
unsigned long make_gl_window(GLFWwindow* window);
void destroy_gl_window(unsigned long gl_window);
// Makes the context current on this thread draw into the GLX window; false
// when the GL refuses.
bool draw_current_context_into(unsigned long gl_window);
// Whether the current context draws into the GLX window.
bool current_context_draws_into(unsigned long gl_window);
// Shows the back buffer of the GLX window, drawn by the current context.
void swap_buffers_of(unsigned long gl_window);
// How many vertical blanks a swap of the GLX window waits for, where the GL
// lets that be set per window.
void set_swap_interval_of(unsigned long gl_window, int interval);

}  // namespace kv
