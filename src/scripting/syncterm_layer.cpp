#include "scripting/syncterm_layer.hpp"

#include <string>

#include "scripting/script_texts.hpp"

namespace kv {

LuaPreload syncterm_preload() {
    return LuaPreload{{"syncterm"}, "@syncterm.lua", std::string(embedded_script_text("syncterm.lua").value_or(""))};
}

std::string_view syncterm_prelude_text() { return embedded_script_text("syncterm_prelude.lua").value_or(""); }

void add_syncterm_layer(LuaRunnerModules& modules) {
    modules.preloads.push_back(syncterm_preload());
    modules.prelude = std::string(syncterm_prelude_text());
    modules.prelude_chunk_name = "=kelvaran-syncterm";
}

}  // namespace kv
