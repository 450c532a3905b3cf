// Downloaded BBS lists come from anyone: any bytes must parse without a crash,
// and every board read must be safe to hand to a connection (a host with no
// white space that cannot be read as an option, a port above 0, a user name
// without "@" that is not an option).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bbs/list_parse.hpp"
#include "core/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text = kv::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const kv::ListedBbs& bbs : kv::parse_bbs_list(text)) {
        if (bbs.host.empty() || bbs.host.front() == '-' || bbs.port == 0) __builtin_trap();
        if (bbs.host.find_first_of(" \t\r\n") != std::string::npos) __builtin_trap();
        if (bbs.username.find('@') != std::string::npos || bbs.username.starts_with('-')) __builtin_trap();
        if (bbs.protocol != "Telnet" && bbs.protocol != "RLogin" && bbs.protocol != "SSH2" && bbs.protocol != "Raw TCP")
            __builtin_trap();
    }
    return 0;
}
