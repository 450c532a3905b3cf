// Process-wide signal and panic handling. SIGTERM, SIGINT and SIGHUP only set
// a flag: the next frame closes the main window, so a `kill` saves the
// settings like a click on the close box. A fatal error (an uncaught
// exception, SIGSEGV, SIGABRT, SIGBUS) is reported as "Kelvaran stopped
// because of an error:" before the program ends.
#pragma once

#include <string>

namespace kv {

void install_termination_signals();
bool termination_requested();
// For tests and for a signal that arrived: sets or clears the flag.
void set_termination_requested(bool requested);

// Installs the terminate handler and the fatal-signal handlers. Call once,
// from the main thread, before any other thread starts.
void install_panic_hook();

// The report of a panic with its message.
std::string panic_report(const std::string& message);

// Writes the text and a line feed to standard error, then shows it with
// `zenity --error` when zenity is installed and a display exists.
void show_fatal_error(const std::string& text);

}  // namespace kv
