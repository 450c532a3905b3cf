/*
 * Opens a directory entry in a tab or stores it as a session. connect_bbs_entry first settles how
 * an SSH2 entry without a user name logs in, by asking through dir.login or by writing the given
 * choice into the entry's override, and then calls open_bbs_entry. That builds and validates a
 * profile before it takes either path, so an invalid one changes no settings. Each callback in the
 * environment may be unset and is tested before it is called.
 */
#include "bbs/open_entry.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "store/profile_check.hpp"

namespace kv {

namespace {
constexpr const char* kNotInDirectory = "That BBS is not in the directory.";
constexpr const char* kNeedsUser = "SSH needs your user name on this BBS.";

void report(BbsOpenEnv& env, const std::string& text) {
    if (env.set_status) env.set_status(text);
}
}  // namespace

std::expected<std::string, std::string> connect_bbs_entry(BbsDirectory& dir, BbsOpenEnv& env, std::string_view id,
                                                          bool save, std::string_view via, std::string_view username) {
    load_bbs_directory(dir);
    const Entry* entry = find_bbs_entry(dir, id);
    if (entry == nullptr) return std::unexpected(kNotInDirectory);
    // The override counts here, so a login choice stored earlier keeps the question from being
    // asked again.
    const Entry effective = apply_bbs_override(*entry);
    if (effective.protocol == "SSH2" && trim(effective.username).empty()) {
        const std::string how = ascii_lower(via);
        if (how.empty()) {
            dir.login = LoginPrompt{std::string(id), "23", "", "", save};
            // Returned as a success although nothing was opened. script_ops.cpp compares this
            // exact text with its kChooseLogin, so the two must stay the same.
            return std::string("Choose how to log in.");
        }
        if (how == "ssh") {
            const std::string user(trim(username));
            if (user.empty()) return std::unexpected(kNeedsUser);
            set_bbs_override(dir, id, false, 0, user);
        } else if (how == "telnet") {
            // Passing nullopt leaves a user name already in the override as it is.
            set_bbs_override(dir, id, true, 23, std::nullopt);
        } else {
            return std::unexpected(kNeedsUser);
        }
    }
    // Passes the id, not the entry, so the lookup there sees the override just written.
    return open_bbs_entry(dir, env, id, save);
}

void set_bbs_override(BbsDirectory& dir, std::string_view id, bool use_telnet, std::uint16_t telnet_port,
                      std::optional<std::string> username) {
    Entry* entry = find_bbs_entry(dir, id);
    if (entry == nullptr) return;
    // When use_telnet is false, telnet_port is ignored and an earlier protocol or port override
    // stays.
    if (use_telnet) {
        entry->override_.protocol = "Telnet";
        entry->override_.port = telnet_port;
    }
    if (username) entry->override_.username = std::move(*username);
    save_bbs_directory(dir);
}

std::expected<std::string, std::string> open_bbs_entry(BbsDirectory& dir, BbsOpenEnv& env, std::string_view id,
                                                       bool save) {
    const Entry* entry = find_bbs_entry(dir, id);
    if (entry == nullptr) return std::unexpected(kNotInDirectory);
    if (env.settings == nullptr) return std::unexpected("The settings are not available.");
    Settings& settings = *env.settings;
    SessionProfile profile = bbs_session_profile(*entry, settings.default_session);
    if (auto ok = validate_session_profile(profile, false); !ok) return std::unexpected(ok.error());

    if (!save) {
        if (!env.open_profile_tab) return std::unexpected("Sessions cannot be opened here.");
        // Copied before the callback runs, so the message does not rely on the entry pointer still
        // being valid.
        const std::string name = entry->name;
        auto opened = env.open_profile_tab(std::move(profile));
        if (!opened) return std::unexpected(opened.error());
        if (env.report_opening)
            env.report_opening(*opened, quoted_part(name));
        else
            report(env, "Opening " + quoted_part(name));
        // Reached only when the tab did open; a failed opening returns above and leaves the
        // directory as it was.
        record_bbs_connection(dir, id);
        save_bbs_directory(dir);
        dir.visible = false;
        return std::string();
    }

    profile.folder = "Sessions";
    // Names need to be unique only within the "Sessions" folder, compared exactly.
    auto taken = [&](const std::string& name) {
        return std::any_of(settings.sessions.begin(), settings.sessions.end(),
                           [&](const SessionProfile& s) { return s.folder == "Sessions" && s.name == name; });
    };
    std::string name = entry->name;
    // The number is always added to the entry's own name: with "Alpha" and "Alpha (2)" taken, the
    // result is "Alpha (3)".
    for (std::uint64_t counter = 2; taken(name); ++counter) name = entry->name + " (" + std::to_string(counter) + ")";
    profile.name = name;
    std::uint64_t largest = 0;
    for (const auto& s : settings.sessions) largest = std::max(largest, s.id);
    // Ids stay unique even when next_id lags behind: next_id 5 with a largest id of 9 gives 10,
    // while next_id 20 gives 20. Without sessions the id is at least 1.
    const std::uint64_t new_id = std::max(settings.next_id, settings.sessions.empty() ? 1 : largest + 1);
    profile.id = new_id;
    settings.next_id = new_id + 1;
    settings.sessions.push_back(std::move(profile));
    if (env.save_settings) {
        // The session stays in the list, so the next save that works keeps it;
        // but the user is told the truth about this one.
        if (auto written = env.save_settings(settings); !written) {
            const std::string error = "Settings were not saved: " + written.error();
            dir.status = error;
            report(env, error);
            return std::unexpected(error);
        }
    }
    const std::string message = "Saved as session " + quoted_part(name) + ".";
    dir.status = message;
    report(env, message);
    return message;
}

}  // namespace kv
