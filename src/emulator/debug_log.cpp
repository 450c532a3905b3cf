#include "emulator/debug_log.hpp"

#include <atomic>

namespace kv {

namespace {
std::atomic<EmulatorLogSink> g_sink{nullptr};
}

void set_emulator_log_sink(EmulatorLogSink sink) { g_sink.store(sink, std::memory_order_relaxed); }

bool emulator_log_enabled() { return g_sink.load(std::memory_order_relaxed) != nullptr; }

void emulator_log(std::string_view message) {
    if (auto sink = g_sink.load(std::memory_order_relaxed)) sink(message);
}

}  // namespace kv
