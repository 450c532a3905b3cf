// The system's terminal descriptions, read through infocmp and tput, as the
// reference for what each terminal type sends and expects.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kv::test {

// The string capabilities of a terminal type, capability name to its bytes
// (escapes decoded, padding removed). Fails the test when infocmp cannot run.
std::map<std::string, std::string> terminfo_strings(const std::string& term);

// What "tput -T term args..." writes.
std::string tput(const std::string& term, const std::vector<std::string>& args);

}  // namespace kv::test
