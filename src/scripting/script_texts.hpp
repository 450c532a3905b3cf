// The script texts the program carries (the files of src/scripting/lua),
// found by file name.
#pragma once

#include <optional>
#include <string_view>

namespace kv {

// The text of the embedded file with that name, or nothing.
std::optional<std::string_view> embedded_script_text(std::string_view file_name);

}  // namespace kv
