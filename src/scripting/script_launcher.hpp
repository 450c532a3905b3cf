// Starting scripts as processes of their own: the Python modules written for
// them, the launch with the way back to the request server in the
// environment, and the reading of their output lines for the Activity log.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.hpp"

namespace kv {

// What every started script is given.
struct ScriptAccess {
    std::string token;
    std::filesystem::path python_folder;
    std::uint16_t port = 0;
};

// Writes kelvaran.py, fenwary.py and drovaine.py into the folder "python" of
// the server's runtime folder (made with mode 0700). Failures are ignored: a
// Python script then fails on its import.
ScriptAccess write_python_modules(const std::filesystem::path& runtime_folder, std::uint16_t port,
                                  std::string token);

// One line a script wrote, without its line end.
struct ScriptOutputLine {
    bool error = false;  // from standard error
    std::string text;    // UTF-8; invalid sequences became U+FFFD
    bool operator==(const ScriptOutputLine&) const = default;
};

// Longest line kept; the rest of a longer line is dropped.
inline constexpr std::size_t kScriptLineLimit = 65'536;
// Lines that may wait for the GUI; past that the readers stop reading, which
// slows a script that writes without end instead of buffering its output.
inline constexpr std::size_t kScriptLineQueue = 1024;

// One started script. Dropping it (its tab closed) stops the process with
// its process group and ends the two reader threads.
class RunningScript {
public:
    RunningScript(RunningScript&&) noexcept;
    RunningScript& operator=(RunningScript&&) noexcept;
    RunningScript(const RunningScript&) = delete;
    RunningScript& operator=(const RunningScript&) = delete;
    ~RunningScript();

    // The script's file name.
    const std::string& name() const;
    pid_t pid() const;
    Receiver<ScriptOutputLine>& output();

    // The exit code once the process has ended (128 + the signal number for a
    // signal); asks the system without waiting.
    std::optional<int> exit_status();
    // Waits for the process to end and gives its exit code.
    int wait();
    // The process has ended and every line it wrote has been taken.
    bool finished();
    // Stops the process group at once (SIGKILL) and reaps the process.
    void stop();

    struct State;

private:
    friend std::expected<RunningScript, std::string> launch_script(
        const ScriptAccess&, const std::filesystem::path&, const std::vector<std::string>&, std::uint64_t,
        std::optional<std::uint64_t>, const std::vector<std::pair<std::string, std::string>>&);
    explicit RunningScript(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Starts the script: ".lua" files through the program's own Lua runner
// (KELVARAN_LUA_EXE when set), ".py" files through python3, anything else as
// a program. The failure is the sentence for the Activity log.
std::expected<RunningScript, std::string> launch_script(
    const ScriptAccess& access, const std::filesystem::path& script, const std::vector<std::string>& args,
    std::uint64_t tab_id, std::optional<std::uint64_t> stream_start,
    const std::vector<std::pair<std::string, std::string>>& session_env);

// The language of a script file: "lua", "py" or the empty text, from the
// text after the last "." of the file name, in ASCII lower case.
std::string script_extension(const std::filesystem::path& script);

// Hands every waiting line to `line` (error flag, text); when the process
// has ended and its output is taken, hands over the closing line — "Finished
// NAME", or "Failed NAME (CODE)" as an error — and gives true.
bool collect_script_output(RunningScript& script, const std::function<void(bool, std::string)>& line);

}  // namespace kv
