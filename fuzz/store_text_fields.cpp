// Feeds arbitrary text to the parsers of a profile's text fields and to the
// dialling-directory import; they must never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/dialling_import.hpp"
#include "config/field_parsers.hpp"
#include "config/key_mapping.hpp"
#include "store/profile_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kv::parse_key_mapping(text);
    (void)kv::parse_forwards(text);
    (void)kv::parse_colour(text);
    (void)kv::import_dialling_directory(text, kv::SessionProfile{});

    kv::SessionProfile p;
    p.hostname = "h";
    p.keywords = std::string(text);
    p.keymap = std::string(text);
    p.environment = std::string(text);
    p.ssh_options = std::string(text);
    p.forwards = std::string(text);
    p.shell_args = std::string(text);
    (void)kv::validate_session_profile(p, true);
    return 0;
}
