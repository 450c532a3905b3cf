// Reading a settings.json of 2,000 sessions into Settings, from text.
// Prints settings_read_ms (the median of several reads) and the file size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config/record_readers.hpp"
#include "config/record_writers.hpp"

namespace {

kv::Settings generated_settings(int sessions) {
    kv::Settings s = kv::default_settings();
    s.sessions.clear();
    for (int i = 0; i < sessions; ++i) {
        kv::SessionProfile p = kv::default_session_profile();
        p.id = static_cast<std::uint64_t>(i + 1);
        p.uid = "0123456789abcdef0123456789abcdef";
        p.modified = 1718000000000ULL + static_cast<std::uint64_t>(i);
        p.name = "Server " + std::to_string(i) + " \xC3\xA9t\xC3\xA9";
        p.folder = "Sessions/Group " + std::to_string(i % 37);
        p.hostname = "host" + std::to_string(i) + ".example.net";
        p.username = "admin";
        p.protocol = static_cast<kv::Protocol>(i % 10);
        p.forwards = "L|8080:localhost:80\nD|1080";
        p.expect_send = "login:\tadmin\nPassword:\t\\c";
        p.font_size = 13.5F;
        p.cursor_color = kv::Rgb{255, 128, 0};
        s.sessions.push_back(std::move(p));
    }
    s.next_id = static_cast<std::uint64_t>(sessions + 1);
    return s;
}

}  // namespace

int main() {
    const std::string text = kv::settings_file_text(generated_settings(2000));
    std::vector<double> times;
    for (int run = 0; run < 9; ++run) {
        auto start = std::chrono::steady_clock::now();
        auto settings = kv::settings_from_text(text);
        auto end = std::chrono::steady_clock::now();
        if (!settings || settings->sessions.size() != 2000) {
            std::fprintf(stderr, "read failed: %s\n", settings ? "wrong count" : settings.error().text().c_str());
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("settings_file_bytes=%zu\n", text.size());
    std::printf("settings_read_ms=%.1f\n", times[times.size() / 2]);
    return 0;
}
