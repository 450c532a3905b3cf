// The script request server in a process of its own, for the tests that
// load it from outside (tests/support/script_app.hpp says how it is driven):
//
//   kelvaran_test_script_server [nofile=N] [text=BYTES]
#include "support/script_app.hpp"

int main(int argc, char** argv) { return kv::test::serve_script_app(argc, argv); }
