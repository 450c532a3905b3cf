// A saved session on cat in a pseudo terminal: what is sent comes back as the
// terminal's echo and once more as cat's output.
#pragma once

#include <cstdint>

#include "config/session_profile.hpp"

namespace kv::test {

inline SessionProfile cat_session(std::uint64_t id = 0) {
    SessionProfile p = default_session_profile();
    p.id = id;
    p.name = "cat";
    p.protocol = Protocol::LocalShell;
    p.shell = "/bin/cat";
    p.rows = 24;
    p.columns = 80;
    return p;
}

}  // namespace kv::test
