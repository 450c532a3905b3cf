// What scripts are given of the program's lists: the items of script replies
// (tabs, sessions, BBS entries) and the Activity lines made of a running
// script's output.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/session_profile.hpp"
#include "json/value.hpp"

namespace kv {

// What a script sees of an open tab.
struct TabCaption {
    std::uint64_t id = 0;
    std::string caption;
};

// {"id": "7", "caption": ...} per tab: the id as a string of digits.
JsonArray script_tab_entries(std::span<const TabCaption> tabs);

// {"id": "3", "name", "folder", "protocol": the display label ("Raw TCP"), "host"} per session.
JsonArray script_session_entries(std::span<const SessionProfile> sessions);

// One BBS entry for a script reply: its written JSON object (an empty object
// when writing it failed) with "group" set to the group text.
template <class Error>
JsonValue script_bbs_entry(std::string_view group, std::expected<JsonValue, Error> written) {
    JsonObject object;
    if (written && written->is_object()) object = std::move(written->as_object());
    object.insert_or_assign("group", JsonValue(group));
    return JsonValue(std::move(object));
}

// The (group, entry) pairs as the directory groups them; write(entry) gives
// the entry's JSON value or an error.
template <class Pairs, class Write>
JsonArray script_bbs_entries(const Pairs& pairs, Write&& write) {
    JsonArray out;
    out.reserve(std::size(pairs));
    for (const auto& [group, entry] : pairs) out.push_back(script_bbs_entry(group, write(entry)));
    return out;
}

struct ScriptMessage {
    bool error = false;
    std::string text;
};

// "name: text" for each message drained from a running script, flags kept.
std::vector<ScriptMessage> script_output_lines(std::string_view script_name, std::span<const ScriptMessage> messages);

}  // namespace kv
