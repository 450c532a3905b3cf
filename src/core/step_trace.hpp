// Time stamps of the steps typed keys and received data take on their way
// to the screen, for measuring latency from outside. Off unless the
// environment has KELVARAN_TRACE_STEPS when the program starts; then every
// call writes one line "kelvaran-step NAME NANOSECONDS" (CLOCK_MONOTONIC) to
// standard error. Cheap when off: one load of a flag.
#pragma once

namespace kv {

bool step_tracing();
// Any thread; name is a literal.
void trace_step(const char* name);

}  // namespace kv
