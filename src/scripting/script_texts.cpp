/*
 * Looks up embedded texts by file name. The same list is included twice under different
 * definitions of KV_SCRIPT_TEXT: first to declare each text's begin and end symbols, then to fill
 * the table that embedded_script_text scans.
 */
#include "scripting/script_texts.hpp"

extern "C" {
#define KV_SCRIPT_TEXT(index, name) \
    extern const char kv_script_text_##index[]; \
    extern const char kv_script_text_##index##_end[];
#include "embedded_script_texts.inc"
#undef KV_SCRIPT_TEXT
}

namespace kv {
namespace {

struct ScriptText {
    std::string_view name;
    const char* begin;
    const char* end;
};

const ScriptText kScriptTexts[] = {
#define KV_SCRIPT_TEXT(index, name) {name, kv_script_text_##index, kv_script_text_##index##_end},
#include "embedded_script_texts.inc"
#undef KV_SCRIPT_TEXT
};

}  // namespace

std::optional<std::string_view> embedded_script_text(std::string_view file_name) {
    // The length comes from the two symbols, so no terminating zero is needed.
    for (const ScriptText& text : kScriptTexts)
        if (text.name == file_name) return std::string_view(text.begin, static_cast<std::size_t>(text.end - text.begin));
    return std::nullopt;
}

}  // namespace kv
