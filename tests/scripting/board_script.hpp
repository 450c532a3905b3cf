// A logon script of the kind BBS users keep for SyncTERM, run unchanged by the
// `--lua` runner against a local shell tab: it types, waits for answers, reads
// the screen back and prints what it saw, then ends the shell.
#pragma once

#include <string>

namespace kv::test {

// The script with its own timeout; `print_size` adds a line with the
// screen's columns and rows after it asks for them.
inline std::string board_script(int timeout_seconds, bool print_size) {
    std::string script = "\n-- A logon script of the kind BBS users keep for SyncTERM.\n";
    script += "set_timeout(" + std::to_string(timeout_seconds) + ")\n";
    script += R"LUA(sendln("echo one; echo t''wo")
local index, text = expect("zzz", "two")
log("matched", index, text)
sendln("printf 'A\\033[1mB\\033[0mC\\n'")
print(expect("ABC"))
local columns, rows = screen_size()
)LUA";
    if (print_size) script += "print(columns, rows)\n";
    script += R"LUA(local shown = false
for row = 1, rows do
  local line = screen(row)
  if line and line:find("ABC", 1, true) then shown = true end
end
print("on screen", shown)
print(regex.match("user=alice", "user=(\\w+)"))
print(bbs.name, bbs.conn_type)
sendln("exit")
idle()
print("done")
)LUA";
    return script;
}

}  // namespace kv::test
