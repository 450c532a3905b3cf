// The SSH agent tool: the operations behind the SSH Agent window. It talks to
// the agent SSH_AUTH_SOCK names only through ssh-add; secrets (passphrases,
// PINs, lock passwords) reach ssh-add through askpass mode, never on its
// command line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv {

struct AgentKey {
    std::string bits;
    std::string fingerprint;
    std::string comment;
    std::string key_type;

    bool operator==(const AgentKey&) const = default;
};

struct AgentWindowState {
    std::vector<AgentKey> keys;
    std::string status;
    bool running = false;
    bool locked = false;
    bool loaded = false;
    // The agent was locked by this program and not unlocked since; ssh-add
    // -l cannot tell a locked agent from an empty one.
    bool locked_here = false;
    std::string key_path;
    std::string passphrase;
    std::uint32_t lifetime_minutes = 0;
    bool confirm_each_use = false;
    std::string pkcs11_path;
    std::string pin;
    std::string lock_password;
    std::string message;
    bool error = false;
};

using AgentResult = std::expected<std::string, std::string>;

// The key file Add Key adds while its field is empty (the field shows it as
// its hint).
inline constexpr const char* kDefaultAgentKeyFile = "~/.ssh/id_ed25519";

std::optional<AgentKey> parse_agent_key_line(std::string_view line);
// The PKCS#11 libraries of smartcards found at Debian's paths, in order.
std::vector<std::string> find_pkcs11_libraries();

class AgentTool {
public:
    // The program ssh-add runs for secrets; empty: this program's own
    // executable (in askpass mode).
    explicit AgentTool(std::filesystem::path askpass_program = {}) : askpass_program_(std::move(askpass_program)) {}

    // Runs ssh-add once; with a secret, askpass mode may answer `answers`
    // questions.
    AgentResult run_ssh_add(const std::vector<std::string>& arguments, const std::string& secret,
                            unsigned answers) const;

    void query_agent_status(AgentWindowState& state) const;
    void show_agent_result(AgentWindowState& state, const AgentResult& result, const std::string& success_text) const;

    // An empty key path is the default key file; a file that cannot be
    // read is refused with its path, before ssh-add runs.
    AgentResult add_agent_key(const std::string& key_path, const std::string& passphrase,
                              std::uint32_t lifetime_seconds, bool confirm) const;
    AgentResult add_smartcard_keys(const std::string& library, const std::string& pin) const;
    AgentResult remove_smartcard_keys(const std::string& library) const;
    AgentResult lock_agent(const std::string& password) const;
    AgentResult unlock_agent(const std::string& password) const;
    AgentResult remove_all_agent_keys() const;
    AgentResult remove_agent_key(const std::string& fingerprint) const;

    // The window's actions: the operation, then show_agent_result (which
    // also keeps the lock state this program set).
    void add_key(AgentWindowState& state) const;
    void lock(AgentWindowState& state) const;
    void unlock(AgentWindowState& state) const;

private:
    std::filesystem::path askpass_program_;
};

}  // namespace kv
