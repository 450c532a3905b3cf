// Secrets for the OpenSSH tools (ssh-add, ssh-keygen) never go on a command
// line: the tool is started with SSH_ASKPASS naming this program and the
// secret in the child's environment only, and the program, started by the
// tool in askpass mode, prints the secret a limited number of times per run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kv {

// A new private folder (0700) for one run of a tool:
// "kelvaran-askpass-PID-NANOS" under XDG_RUNTIME_DIR when that names a
// folder, else the temporary folder. Never reuses an existing folder.
std::expected<std::filesystem::path, std::string> prepare_askpass();
// Removes the folder and everything in it; failures are ignored.
void release_askpass(const std::filesystem::path& folder);

// True when the file "PREFIX.N" did not exist and has now been created empty.
bool try_take_mark(const std::string& prefix, std::uint32_t n);

// True when one more answer is allowed in this run (and takes its mark):
// always without KELVARAN_ASKPASS_MARK; otherwise one of the marks 1 to
// KELVARAN_ASKPASS_TIMES (1 when absent or not a number; 0 allows none) must
// still be free. The mark's folder must be a private folder of this user.
bool askpass_may_answer();

// What askpass mode prints and its exit code, decided from the environment.
struct AskpassAnswer {
    int exit_code = 0;
    std::string output;
};
AskpassAnswer askpass_answer();

// Askpass mode of the program: call first thing in main when
// KELVARAN_ASKPASS is set (any value); prints the answer and gives the exit
// code to end with.
bool askpass_mode_requested();
int run_askpass_mode();

// The child-environment changes that hand `secret` to a tool through askpass
// mode: SSH_ASKPASS = program, KELVARAN_ASKPASS, SSH_ASKPASS_REQUIRE=force,
// KELVARAN_KEY_PASSPHRASE, DISPLAY removed; with a mark folder, the mark
// prefix and the number of answers allowed.
std::vector<EnvChange> askpass_environment(const std::filesystem::path& program, const std::string& secret,
                                           const std::optional<std::filesystem::path>& mark_folder = std::nullopt,
                                           unsigned times = 1);

// Overwrites every value of such a list (one of them is the secret) and
// empties it; call when the tool has run.
void wipe_environment(std::vector<EnvChange>& env);

}  // namespace kv
