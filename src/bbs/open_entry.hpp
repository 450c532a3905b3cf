// Opening a directory entry in a terminal tab, or saving it as a session.
// What opening needs of the rest of the program (the settings, opening a tab,
// writing the settings, the status message) is handed in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bbs/directory.hpp"
#include "config/settings.hpp"

namespace kv {

struct BbsOpenEnv {
    Settings* settings = nullptr;
    // Opens a tab; its id.
    std::function<std::expected<std::uint64_t, std::string>(SessionProfile)> open_profile_tab;
    std::function<std::expected<void, std::string>(const Settings&)> save_settings;
    std::function<void(const std::string&)> set_status;
    // "Opening {name}" for as long as the tab just opened connects; without
    // it, set_status says so.
    std::function<void(std::uint64_t tab_id, const std::string& name)> report_opening;
};

// The entry point of Connect and Save as session (via and user name empty) and
// of the script operations. The result is a message (possibly empty) or an error.
std::expected<std::string, std::string> connect_bbs_entry(BbsDirectory& dir, BbsOpenEnv& env, std::string_view id,
                                                          bool save, std::string_view via, std::string_view username);

// Records the login choice in the entry's override and saves the directory.
void set_bbs_override(BbsDirectory& dir, std::string_view id, bool use_telnet, std::uint16_t telnet_port,
                      std::optional<std::string> username);

std::expected<std::string, std::string> open_bbs_entry(BbsDirectory& dir, BbsOpenEnv& env, std::string_view id,
                                                       bool save);

}  // namespace kv
