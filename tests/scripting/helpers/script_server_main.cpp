// The script request server in a process of its own, for the tests that
// load it from outside: its descriptor limit and its memory are its own.
//
//   kelvaran_test_script_server [NOFILE]
//
// With NOFILE, both the soft and the hard limit on open descriptors are
// lowered to it first. The server runs in the runtime folder of
// XDG_RUNTIME_DIR and answers as an application would: "echo" with its
// "text", "stream" with an object whose "text" is "bytes" bytes long. It
// writes "ready PORT TOKEN" once it listens, and then takes commands from
// its standard input, one a line:
//
//   stats   writes "peak P rss R open O refused F evicted E stalled S": the
//           highest and the present resident size in bytes since it was
//           ready, and the server's counts.
//
// The end of its input ends it.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "../process_memory.hpp"
#include "platform/process.hpp"
#include "scripting/api_server.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [NOFILE]\n", argv[0]);
        return 2;
    }
    if (argc == 2) {
        const auto limit = static_cast<rlim_t>(std::atol(argv[1]));
        const rlimit low{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
            std::perror("setrlimit");
            return 1;
        }
    }
    // As the program does at its start: large blocks keep their own
    // mappings, so what is freed goes back to the system.
    kv::keep_large_allocations_mapped();
    auto started = kv::start_api_server({.wake = [] {}});
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    kv::ApiEndpoint& endpoint = **started;
    std::atomic<bool> stop{false};
    std::thread application([&] {
        while (!stop) {
            auto request = endpoint.requests.recv_timeout(5ms);
            if (!request) continue;
            if (request->op == "stream") {
                const double bytes = kv::request_number(*request, "bytes").value_or(0);
                kv::JsonObject result;
                result.insert_or_assign("text", kv::JsonValue(std::string(static_cast<std::size_t>(bytes), 'x')));
                kv::reply_ok(*request, kv::JsonValue(std::move(result)));
            } else {
                kv::reply_ok(*request, kv::JsonValue(kv::request_text(*request, "text")));
            }
        }
    });
    {
        kv::test::PeakResident peak;
        std::cout << "ready " << endpoint.port << ' ' << endpoint.token << std::endl;
        for (std::string command; std::getline(std::cin, command);) {
            if (command == "stats")
                std::cout << "peak " << peak.peak() << " rss " << kv::test::status_bytes("VmRSS") << " open "
                          << endpoint.active_connections() << " refused " << endpoint.refused_connections()
                          << " evicted " << endpoint.evicted_connections() << " stalled "
                          << endpoint.stalled_connections() << std::endl;
        }
    }
    stop = true;
    application.join();
    return 0;
}
