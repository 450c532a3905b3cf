// Merging a downloaded BBS list into the directory's entries.
#pragma once

#include <string>
#include <string_view>

#include "bbs/directory.hpp"

namespace kv {

// Parses the bytes (invalid UTF-8 replaced), merges the list's boards into
// the entries and returns the summary line. Never fails and never saves.
std::string merge_downloaded_list(BbsDirectory& dir, std::string_view list_name, std::string_view bytes);

}  // namespace kv
