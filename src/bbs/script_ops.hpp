// The directory operations scripts reach through the request server
// ("bbsdir.add", "bbsdir.state", ...). Each takes the request object and gives
// the reply's result, or the sentence the script receives as its error. They
// run on the GUI thread under the application lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bbs/directory.hpp"
#include "bbs/list_download.hpp"
#include "bbs/open_entry.hpp"
#include "json/value.hpp"

namespace kv {

inline constexpr std::string_view kBbsdirPrefix = "bbsdir.";

// What the operations need besides the directory.
struct BbsScriptEnv {
    BbsOpenEnv open;
    ListDownloadSettings downloads;
};

// True for every operation name that begins with "bbsdir." (known or not).
bool is_bbsdir_op(std::string_view op);

// The id of the entry the request names: its "id" when an entry has exactly
// that id, else the entry found by "name" (trimmed, without regard to case).
std::optional<std::string> bbs_entry_id_from_request(const BbsDirectory& dir, const JsonObject& request);

// Loads the directory when it is not loaded yet, then runs the operation.
// An unknown "bbsdir." name gives "Unknown bbsdir request.".
std::expected<JsonValue, std::string> run_bbsdir_request(BbsDirectory& dir, BbsScriptEnv& env, std::string_view op,
                                                         const JsonObject& request);

}  // namespace kv
