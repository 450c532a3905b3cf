/*
 * Turns termination signals into a flag that is polled, and fatal errors into a report on standard
 * error before the process dies. Fatal signals and std::terminate have separate handlers that
 * share g_fatal_reported, so whichever comes first reports and the other stays silent. Both then
 * put the default action back and end the process by a signal.
 */
#include "app/signals.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unistd.h>

#include <atomic>

#include "core/thread.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace kv {

namespace {

// A handler may interrupt any instruction, so it does no more than store to this type, which is
// written in one piece.
volatile std::sig_atomic_t g_terminate = 0;
std::atomic<bool> g_fatal_reported{false};
pid_t g_main_thread = 0;

void on_termination_signal(int) { g_terminate = 1; }

// One write may take only part of the text, so the loop goes on with the rest. It gives up at the
// first failure, so a closed standard error cannot hold the handler.
void write_all(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void write_text(const char* text) { write_all(text, std::strlen(text)); }

// Only async-signal-safe calls: write, signal, raise.
void on_fatal_signal(int signal_number) {
    if (!g_fatal_reported.exchange(true)) {
        write_text("Kelvaran stopped because of an error:\n\n");
        switch (signal_number) {
            case SIGSEGV: write_text("invalid memory access (SIGSEGV)\n"); break;
            case SIGBUS: write_text("bus error (SIGBUS)\n"); break;
            case SIGABRT: write_text("the program was aborted (SIGABRT)\n"); break;
            default: write_text("fatal signal\n"); break;
        }
    }
    // The signal is blocked while its handler runs, so the raised one is delivered on return, by
    // then with the default action.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void on_terminate() {
    std::string message = "an unknown error";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    } else {
        message = "the program ended itself (std::terminate)";
    }
    if (!g_fatal_reported.exchange(true)) {
        const std::string report = panic_report("thread \"" + current_thread_name() + "\": " + message);
        // Only the main thread may open the error window and wait for it; other threads just
        // print.
        if (::gettid() == g_main_thread)
            show_fatal_error(report);
        else
            std::fprintf(stderr, "%s\n", report.c_str());
    }
    // abort() raises SIGABRT, which would otherwise enter on_fatal_signal first.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

}  // namespace

void install_termination_signals() {
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
}

bool termination_requested() { return g_terminate != 0; }

void set_termination_requested(bool requested) { g_terminate = requested ? 1 : 0; }

void install_panic_hook() {
    // Stored before the handler that compares against it is installed.
    g_main_thread = ::gettid();
    std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGABRT}) sigaction(s, &action, nullptr);
}

std::string panic_report(const std::string& message) {
    return "Kelvaran stopped because of an error:\n\n" + message;
}

void show_fatal_error(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (!env_var("DISPLAY", true) && !env_var("WAYLAND_DISPLAY", true)) return;
    if (!find_program("zenity")) return;
    RunOptions options;
    // The window waits for the user, so the limit is a long one.
    options.timeout = std::chrono::hours(24);
    (void)run_program({"zenity", "--error", "--title=Kelvaran", "--no-markup", "--text", text}, options);
}

}  // namespace kv
