#include "config/script_lists.hpp"

#include "config/enums.hpp"

namespace kv {

JsonArray script_tab_entries(std::span<const TabCaption> tabs) {
    JsonArray out;
    out.reserve(tabs.size());
    for (const auto& tab : tabs) {
        JsonObject o;
        o.insert_or_assign("id", JsonValue(std::to_string(tab.id)));
        o.insert_or_assign("caption", JsonValue(tab.caption));
        out.emplace_back(std::move(o));
    }
    return out;
}

JsonArray script_session_entries(std::span<const SessionProfile> sessions) {
    JsonArray out;
    out.reserve(sessions.size());
    for (const auto& s : sessions) {
        JsonObject o;
        o.insert_or_assign("id", JsonValue(std::to_string(s.id)));
        o.insert_or_assign("name", JsonValue(s.name));
        o.insert_or_assign("folder", JsonValue(s.folder));
        o.insert_or_assign("protocol", JsonValue(enum_label(s.protocol)));
        o.insert_or_assign("host", JsonValue(s.hostname));
        out.emplace_back(std::move(o));
    }
    return out;
}

std::vector<ScriptMessage> script_output_lines(std::string_view script_name, std::span<const ScriptMessage> messages) {
    std::vector<ScriptMessage> lines;
    lines.reserve(messages.size());
    for (const auto& m : messages) {
        std::string line;
        line.reserve(script_name.size() + 2 + m.text.size());
        line.append(script_name).append(": ").append(m.text);
        lines.push_back({m.error, std::move(line)});
    }
    return lines;
}

}  // namespace kv
