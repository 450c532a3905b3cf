// The script request server in a process of its own, for the tests that
// load it from outside: its descriptor limit and its memory are its own.
//
//   kelvaran_test_script_server [nofile=N] [text=BYTES]
//
// With nofile, both the soft and the hard limit on open descriptors are
// lowered to N first. The server runs in the runtime folder of
// XDG_RUNTIME_DIR and is answered as the program answers it, by its
// operations in an application object (tests/support/script_app.hpp) whose
// one tab, "shell" with id 1, has received BYTES of a host's output (none
// when not given); "echo" answers with its "text". It writes "ready PORT
// TOKEN" once it listens, and then takes commands from its standard input,
// one a line:
//
//   stats   writes "peak P rss R open O refused F evicted E stalled S": the
//           highest and the present resident size in bytes since it was
//           ready, and the server's counts.
//
// The end of its input ends it.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "../process_memory.hpp"
#include "platform/process.hpp"
#include "support/script_app.hpp"

int main(int argc, char** argv) {
    std::size_t text = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("nofile=")) {
            const auto limit = static_cast<rlim_t>(std::atol(argv[i] + 7));
            const rlimit low{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
                std::perror("setrlimit");
                return 1;
            }
        } else if (arg.starts_with("text=")) {
            text = static_cast<std::size_t>(std::atol(argv[i] + 5));
        } else {
            std::fprintf(stderr, "usage: %s [nofile=N] [text=BYTES]\n", argv[0]);
            return 2;
        }
    }
    // As the program does at its start: large blocks keep their own
    // mappings, so what is freed goes back to the system.
    kv::keep_large_allocations_mapped();
    kv::test::ScriptApp app(kv::test::host_output(text));
    kv::ApiEndpoint* endpoint = app.endpoint();
    if (!endpoint) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    kv::test::PeakResident peak;
    std::cout << "ready " << endpoint->port << ' ' << endpoint->token << std::endl;
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "stats")
            std::cout << "peak " << peak.peak() << " rss " << kv::test::status_bytes("VmRSS") << " open "
                      << endpoint->active_connections() << " refused " << endpoint->refused_connections()
                      << " evicted " << endpoint->evicted_connections() << " stalled "
                      << endpoint->stalled_connections() << std::endl;
    }
    return 0;
}
