// Splitting never fails on closed quotes and never crashes; a quoted value
// always comes back as exactly that one word.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/shell_words.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kv::split_shell_words(text);
    auto words = kv::split_shell_words(kv::shell_quote(text));
    if (!words || words->size() != 1 || (*words)[0] != text) __builtin_trap();
    return 0;
}
