// Time stamps of the steps typed keys and received data take on their way
// to the screen, for measuring latency from outside. Off unless the
// environment has KELVARAN_TRACE_STEPS when the program starts; then every
// step becomes one line "kelvaran-step NAME NANOSECONDS" (CLOCK_MONOTONIC) on
// standard error. Cheap when off: one load of a flag.
//
// A step is only noted in memory when it happens: writing a line to a pipe
// costs a system call and wakes whoever reads it, which on a busy machine
// would add to the very latency being measured. The lines are written by
// flush_steps(), which the GUI loop calls before it waits and before it
// reports its first frame, by the thread that finds many steps waiting, and
// at exit.
#pragma once

namespace kv {

bool step_tracing();
// Any thread; name is a literal.
void trace_step(const char* name);
// Writes the steps noted so far; any thread.
void flush_steps();

}  // namespace kv
