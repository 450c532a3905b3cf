#include "core/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

namespace kv {

namespace {

std::mutex g_reporter_mutex;
ThreadFailureReporter g_reporter;

void report_failure(const std::string& name, const std::string& what) {
    ThreadFailureReporter reporter;
    {
        std::lock_guard lock(g_reporter_mutex);
        reporter = g_reporter;
    }
    if (reporter) {
        reporter(name, what);
        return;
    }
    std::fprintf(stderr, "Thread '%s' stopped because of an error: %s\n", name.c_str(), what.c_str());
}

}  // namespace

std::string thread_name_for(std::string_view name) {
    if (name.size() <= kThreadNameMax) return std::string(name);
    std::size_t cut = kThreadNameMax;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    return std::string(name.substr(0, cut));
}

void give_way_to_other_threads() {
    // Linux keeps a nice value per thread; failing leaves it as it was.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

void set_current_thread_name(std::string_view name) {
    std::string n = thread_name_for(name);
    pthread_setname_np(pthread_self(), n.c_str());
}

std::string current_thread_name() {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

void set_thread_failure_reporter(ThreadFailureReporter reporter) {
    std::lock_guard lock(g_reporter_mutex);
    g_reporter = std::move(reporter);
}

std::string run_guarded(std::string_view name, const std::function<void()>& body) {
    std::string failure;
    try {
        body();
        return {};
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    report_failure(std::string(name), failure);
    return failure;
}

std::expected<std::thread, std::string> spawn_thread(std::string name, std::function<void()> body,
                                                     std::function<void(const std::string&)> on_failure) {
    try {
        return std::thread([name = std::move(name), body = std::move(body), on_failure = std::move(on_failure)] {
            set_current_thread_name(name);
            std::string failure = run_guarded(name, body);
            if (!failure.empty() && on_failure) run_guarded(name, [&] { on_failure(failure); });
        });
    } catch (const std::system_error& e) {
        return std::unexpected("Could not start a thread: " + std::string(e.what()));
    }
}

}  // namespace kv
