// Takes as many loopback ports as its argument asks for, prints them one a
// line and then "done", and holds them until it is stopped: a test process of
// its own (perhaps of another account) for the port reservation tests.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/loopback_port.hpp"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int i = 0; i < count; ++i) std::printf("%u\n", static_cast<unsigned>(kv::test::free_loopback_port()));
    std::printf("done\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
