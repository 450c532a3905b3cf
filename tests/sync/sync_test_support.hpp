// Helpers of the sync tests: a temporary folder, whole files, and small
// records with chosen uids.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "config/sync_file.hpp"
#include "support/temp_files.hpp"

namespace kv::test {

// A uid of 32 digits made from one letter or digit.
inline std::string uid_of(char c) { return std::string(32, c); }

inline SessionProfile session_named(std::string name, std::string uid = {}, std::uint64_t modified = 0) {
    SessionProfile s = default_session_profile();
    s.name = std::move(name);
    s.hostname = "host.example";
    s.uid = std::move(uid);
    s.modified = modified;
    return s;
}

inline const SessionProfile* find_session(const Settings& s, std::string_view name) {
    for (const auto& p : s.sessions)
        if (p.name == name) return &p;
    return nullptr;
}

}  // namespace kv::test
