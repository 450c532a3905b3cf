// Any bytes given to the settings and sync-file readers: no crash, and whatever
// reads is written and read back to the same record and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/record_readers.hpp"
#include "config/record_writers.hpp"
#include "json/reader.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check_settings(const kv::Settings& settings) {
    const std::string text = kv::settings_file_text(settings);
    auto again = kv::settings_from_text(text);
    require(again.has_value());
    require(*again == settings);
    require(kv::settings_file_text(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto settings = kv::settings_from_text(text)) check_settings(*settings);
    if (auto tree = kv::parse_json(text)) {
        if (auto settings = kv::read_settings_value(kv::JsonValue(*tree))) check_settings(*settings);
        if (auto profile = kv::read_session_profile_value(std::move(*tree))) {
            std::string compact;
            kv::write_session_profile_compact(*profile, compact);
            auto again = kv::read_whole_text(compact, kv::read_session_profile);
            require(again.has_value() && *again == *profile);
        }
    }
    (void)kv::sync_file_from_text(text);
    return 0;
}
