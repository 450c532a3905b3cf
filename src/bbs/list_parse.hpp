// Reading a downloaded BBS list (.lst text: "[Name]" sections of key=value lines).
// Depends only on core, so the fuzz target links nothing more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv {

// One usable section of a list.
struct ListedBbs {
    std::string name;
    std::string protocol;  // "Telnet", "RLogin", "SSH2" or "Raw TCP"
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string description;
    bool operator==(const ListedBbs&) const = default;
};

using LstKeyMap = std::unordered_map<std::string, std::string>;

// Called when a section ends; appends one entry, or nothing for an unusable
// section or when no section is open.
void entry_from_lst_section(const std::optional<std::string>& section, const LstKeyMap& keys,
                            std::vector<ListedBbs>& out);

// Every usable section of a list text (already valid UTF-8), in order.
std::vector<ListedBbs> parse_bbs_list(std::string_view text);

}  // namespace kv
