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

namespace kv::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvaran-sync-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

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
