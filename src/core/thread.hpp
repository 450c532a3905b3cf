// Named, guarded threads. Every thread the program starts goes through
// spawn_thread: the name is cut to the 15 bytes Linux keeps, and an exception
// that escapes the body is reported (and handed to on_failure, so a reader can
// send its "closed" event) instead of ending the process.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kv {

// The longest name the kernel keeps for a thread, without the terminating NUL.
inline constexpr std::size_t kThreadNameMax = 15;

std::string thread_name_for(std::string_view name);
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

// Makes the calling thread give way to the program's other threads (a
// raised nice value), for work that runs beside the start of the window on a
// thread that ends with it; threads it starts would keep the value.
void give_way_to_other_threads();

// The processors this process may run on (at least 1).
unsigned usable_processors();

// Receives the reports of failed thread bodies; the default writes to stderr.
using ThreadFailureReporter = std::function<void(const std::string& thread_name, const std::string& what)>;
void set_thread_failure_reporter(ThreadFailureReporter reporter);

// Runs body, catching whatever it throws; returns the failure text, if any.
std::string run_guarded(std::string_view name, const std::function<void()>& body);

// Starts a named thread running body. on_failure gets the failure text after
// an escaped exception has been reported. The caller joins or detaches it.
std::expected<std::thread, std::string> spawn_thread(std::string name, std::function<void()> body,
                                                     std::function<void(const std::string&)> on_failure = {});

}  // namespace kv
