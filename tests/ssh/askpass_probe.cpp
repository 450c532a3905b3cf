// Stands in for the program's askpass mode in tests: what ssh-add and
// ssh-keygen run as SSH_ASKPASS.
#include "ssh/askpass.hpp"

int main() {
    if (!kv::askpass_mode_requested()) return 2;
    return kv::run_askpass_mode();
}
