// Turning a recording of typed input into a Lua or Python script that types
// the same bytes into the tab it runs in.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "terminal/tab.hpp"

namespace kv {

enum class ScriptLanguage { Lua, Python };

// The script text: a fixed header, then one line per step. Waits are not
// recorded; the header asks the user to add them.
std::string save_recording(std::span<const RecordedInput> steps, ScriptLanguage language);

// The bytes as a Lua string literal that reads back as exactly these bytes.
std::string quote_script_string(std::string_view bytes);

// The UTF-8 text as a Python string literal.
std::string quote_python_string(std::string_view text);

}  // namespace kv
