/*
 * Holds the scale in one process-wide atomic, so any thread may read it without a lock; unusable
 * values are stored as 1.
 */
#include "gui/scale.hpp"

#include <atomic>
#include <cmath>

namespace kv {

namespace {
std::atomic<float> g_pixels_per_point{1.0F};
}

float ui_pixels_per_point() { return g_pixels_per_point.load(std::memory_order_relaxed); }

void set_ui_pixels_per_point(float pixels_per_point) {
    if (!std::isfinite(pixels_per_point) || pixels_per_point <= 0) pixels_per_point = 1.0F;
    g_pixels_per_point.store(pixels_per_point, std::memory_order_relaxed);
}

}  // namespace kv
