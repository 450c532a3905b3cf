// Passwords in memory: overwritten before they are let go.
#pragma once

#include <string>

namespace kv {

// Overwrites the text's bytes (in a way the compiler keeps) and empties it.
void wipe_secret(std::string& text);

}  // namespace kv
