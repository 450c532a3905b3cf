/*
 * Carries out agent operations by running ssh-add and turns its exit code and output into results
 * and window state. The window's actions run one operation, then show_agent_result stores the
 * message, wipes the typed secrets and queries the agent again, so the key list comes from the
 * agent and not from an assumed effect. A secret travels in the environment of the child, together
 * with a prepared askpass folder that has to be released on each path out. locked_here must be
 * updated before show_agent_result, because the query reads it.
 */
#include "ssh/agent_tool.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "ssh/askpass.hpp"

namespace kv {

namespace {

constexpr const char* kNotRunning = "The SSH agent is not running.";
constexpr const char* kNoKeys = "The agent is running and holds no keys.";
constexpr const char* kLocked = "The agent is locked. Unlock it with its password to use its keys.";

// The system's error of a run_program start failure, without its prefix.
std::string start_error(const std::string& text) {
    // "Could not start ssh-add: No such file" becomes "No such file". Text without that opening or
    // without a colon and space comes back unchanged.
    if (auto at = text.find(": "); text.starts_with("Could not start") && at != std::string::npos)
        return text.substr(at + 2);
    return text;
}

// "never" keeps OpenSSH from starting an askpass program that the user's environment may name.
// run_ssh_add replaces this environment when it has a secret to pass, but keeps the timeout.
RunOptions plain_options() {
    RunOptions options;
    options.timeout = std::chrono::minutes(10);
    options.env = {{"SSH_ASKPASS_REQUIRE", "never"}};
    return options;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Why the file cannot be read (the system's words), or none.
std::optional<std::string> unreadable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    struct stat st{};
    // A folder opens read-only without an error, so it needs its own test. If fstat fails, the
    // file counts as readable.
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (folder) return os_error_text(EISDIR);
    return std::nullopt;
}

}  // namespace

// "256 SHA256:abc work (old) (RSA)" gives bits "256", fingerprint "SHA256:abc", comment "work
// (old)" and type "RSA". A line that does not start with a whole number and a space is no key.
std::optional<AgentKey> parse_agent_key_line(std::string_view line) {
    line = trim(line);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view number = line.substr(0, space);
    // from_chars accepts no plus sign, so one is skipped for the check; key.bits keeps the text as
    // it was printed.
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint32_t bits = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), bits);
    // The number must be used up to its end, so "256x" is refused. The parsed value itself is not
    // kept.
    if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    AgentKey key;
    key.bits = std::string(line.substr(0, space));
    std::string_view after = line.substr(space + 1);
    auto next = after.find(' ');
    key.fingerprint = std::string(after.substr(0, next));
    std::string_view rest = next == std::string_view::npos ? std::string_view() : after.substr(next + 1);
    // Searching from the right leaves parentheses inside the comment alone. The length below takes
    // off three characters, the space and both parentheses: in "me (RSA)" it is 8 - 2 - 3 = 3.
    auto open = rest.rfind(" (");
    if (open != std::string_view::npos && rest.ends_with(')')) {
        key.comment = std::string(rest.substr(0, open));
        key.key_type = std::string(rest.substr(open + 2, rest.size() - open - 3));
    } else {
        key.comment = std::string(rest);
    }
    return key;
}

std::vector<std::string> find_pkcs11_libraries() {
    std::vector<std::string> found;
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
                             "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so",
                             "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"}) {
        std::error_code ec;
        // With an error code a path that cannot be examined counts as missing instead of throwing.
        if (std::filesystem::exists(path, ec)) found.emplace_back(path);
    }
    return found;
}

// An empty secret means that no askpass folder is made and plain_options() stays in force. On
// success the result is what ssh-add printed, possibly nothing; otherwise that text is the error.
AgentResult AgentTool::run_ssh_add(const std::vector<std::string>& arguments, const std::string& secret,
                                   unsigned answers) const {
    RunOptions options = plain_options();
    std::optional<std::filesystem::path> folder;
    if (!secret.empty()) {
        auto prepared = prepare_askpass();
        if (!prepared) return std::unexpected(prepared.error());
        folder = *prepared;
        std::filesystem::path program = askpass_program_;
        if (program.empty()) {
            auto self = current_exe_path();
            if (!self) {
                // The folder already exists at this point, so this early return has to release it
                // as well.
                release_askpass(*folder);
                return std::unexpected(self.error());
            }
            program = *self;
        }
        options.env = askpass_environment(program, secret, *folder, answers);
    }
    std::vector<std::string> argv{"ssh-add"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto ran = run_program(argv, options);
    // The environment holds the secret, so it is wiped before the outcome is looked at; a failed
    // start passes through here too.
    wipe_environment(options.env);
    if (folder) release_askpass(*folder);
    if (!ran) return std::unexpected("Cannot run ssh-add: " + start_error(ran.error()));
    // Both streams are joined because ssh-add also writes its success messages to standard error.
    std::string text(trim(utf8_lossy(ran->out) + utf8_lossy(ran->err)));
    if (ran->exit_code == 0) return text;
    return std::unexpected(text.empty() ? std::string("ssh-add failed") : text);
}

// Starts from a stopped, unlocked agent without keys and fills in what ssh-add shows.
// state.message and state.error are left alone, so the result of the last action survives the
// refresh.
void AgentTool::query_agent_status(AgentWindowState& state) const {
    state.loaded = true;
    state.running = false;
    state.locked = false;
    state.keys.clear();
    auto ran = run_program({"ssh-add", "-l"}, plain_options());
    if (!ran) {
        state.status = "Cannot run ssh-add: " + start_error(ran.error()) + ". Install the OpenSSH client.";
    } else {
        std::string out = utf8_lossy(ran->out), err = utf8_lossy(ran->err);
        if (ran->exit_code == 0) {
            std::istringstream lines(out);
            // Lines that do not parse as a key are skipped, so the count in the status is the
            // number of keys shown.
            for (std::string line; std::getline(lines, line);)
                if (auto key = parse_agent_key_line(line)) state.keys.push_back(*key);
            state.running = true;
            if (state.keys.empty()) state.status = kNoKeys;
            else if (state.keys.size() == 1) state.status = "The agent holds 1 key.";
            else state.status = "The agent holds " + std::to_string(state.keys.size()) + " keys.";
            if (!state.keys.empty()) state.locked_here = false;  // someone unlocked it
        } else if (contains(out, "no identities") || contains(err, "no identities")) {
            state.running = true;
            state.status = kNoKeys;
        } else if (contains(out, "locked") || contains(err, "locked")) {
            state.running = true;
            state.locked = true;
            state.status = kLocked;
        } else if (contains(err, "connect") || contains(err, "Could not open")) {
            state.status = kNotRunning;
            // The lock belonged to an agent that can no longer be reached, so it must not be
            // assumed of the next one.
            state.locked_here = false;
        } else {
            // Unrecognised output becomes the status itself, and running stays false.
            state.status = std::string(trim(std::string(trim(out)) + " " + std::string(trim(err))));
        }
        // A locked agent lists no keys: the lock this program set tells.
        if (state.running && state.keys.empty() && state.locked_here) {
            state.locked = true;
            state.status = kLocked;
        }
    }
    // Filled in only while empty, so a path already entered is kept. The first library found wins.
    if (state.pkcs11_path.empty())
        if (auto found = find_pkcs11_libraries(); !found.empty()) state.pkcs11_path = found.front();
}

void AgentTool::show_agent_result(AgentWindowState& state, const AgentResult& result,
                                  const std::string& success_text) const {
    if (!result) {
        state.error = true;
        state.message = result.error();
    } else {
        state.error = false;
        // ssh-add's own words come before the fixed text, which serves when it printed nothing.
        state.message = result->empty() ? success_text : *result;
    }
    // Secrets are not kept past the command, whatever its result.
    for (std::string* secret : {&state.passphrase, &state.pin, &state.lock_password}) wipe(*secret);
    query_agent_status(state);
}

AgentResult AgentTool::add_agent_key(const std::string& key_path, const std::string& passphrase,
                                     std::uint32_t lifetime_seconds, bool confirm) const {
    std::vector<std::string> args;
    // Zero means no time limit, and then -t is left out.
    if (lifetime_seconds > 0) args.insert(args.end(), {"-t", std::to_string(lifetime_seconds)});
    if (confirm) args.push_back("-c");
    const std::string_view given = trim(key_path);
    // ssh-add does not expand "~" itself, so it is done here, for the default path as well.
    const std::string path = expand_home(given.empty() ? std::string_view(kDefaultAgentKeyFile) : given).string();
    if (auto problem = unreadable(path)) return std::unexpected("Could not read " + path + ": " + *problem);
    args.push_back(path);
    // One answer: if the passphrase is wrong and ssh-add asks again, the same one is not offered a
    // second time.
    return run_ssh_add(args, passphrase, 1);
}

AgentResult AgentTool::add_smartcard_keys(const std::string& library, const std::string& pin) const {
    return run_ssh_add({"-s", std::string(trim(library))}, pin, 1);
}

AgentResult AgentTool::remove_smartcard_keys(const std::string& library) const {
    return run_ssh_add({"-e", std::string(trim(library))}, "", 0);
}

// ssh-add asks for a new lock password twice, to confirm it, and for the unlocking password once;
// hence two answers here and one below.
AgentResult AgentTool::lock_agent(const std::string& password) const { return run_ssh_add({"-x"}, password, 2); }
AgentResult AgentTool::unlock_agent(const std::string& password) const { return run_ssh_add({"-X"}, password, 1); }
AgentResult AgentTool::remove_all_agent_keys() const { return run_ssh_add({"-D"}, "", 0); }

// ssh-add -d wants a public key file, while the window knows only the fingerprint. So the keys are
// listed in full, each one's fingerprint is computed, and the matching line is written to a file
// for ssh-add.
AgentResult AgentTool::remove_agent_key(const std::string& fingerprint) const {
    auto listed = run_program({"ssh-add", "-L"}, plain_options());
    if (!listed) return std::unexpected(start_error(listed.error()));
    std::istringstream lines(utf8_lossy(listed->out));
    std::optional<std::string> match;
    for (std::string line; !match && std::getline(lines, line);) {
        std::istringstream words(line);
        std::string type, blob;
        if (!(words >> type >> blob)) continue;
        auto decoded = base64_decode(blob);
        if (!decoded) continue;
        std::uint8_t digest[SHA256_DIGEST_LENGTH];
        ::SHA256(decoded->data(), decoded->size(), digest);
        // OpenSSH prints fingerprints without padding: the 32 digest bytes make 44 base64
        // characters, of which the final "=" is dropped before comparing.
        std::string text = base64_encode(digest);
        while (!text.empty() && text.back() == '=') text.pop_back();
        // The whole line is kept, since type, blob and comment together are already the format of
        // a public key file.
        if ("SHA256:" + text == fingerprint) match = line;
    }
    if (!match) return std::unexpected(std::string("That key is no longer in the agent"));
    // The askpass folder serves here only as a place for the file. The run below has no secret and
    // so prepares no folder of its own.
    auto folder = prepare_askpass();
    if (!folder) return std::unexpected(folder.error());
    std::filesystem::path file = *folder / "key.pub";
    {
        // The inner scope closes the file before ssh-add opens it, and the flush brings a write
        // error to light while it can still be reported.
        std::ofstream out(file, std::ios::binary);
        out << *match << "\n";
        if (!out.flush()) {
            std::string error = last_os_error();
            release_askpass(*folder);
            return std::unexpected(error);
        }
    }
    auto result = run_ssh_add({"-d", file.string()}, "", 0);
    // Not earlier, because ssh-add reads key.pub from this folder.
    release_askpass(*folder);
    return result;
}

void AgentTool::add_key(AgentWindowState& state) const {
    // The window counts minutes and ssh-add seconds: 15 becomes 900, and 0 stays 0, no limit.
    auto result = add_agent_key(state.key_path, state.passphrase, state.lifetime_minutes * 60u,
                                state.confirm_each_use);
    show_agent_result(state, result, "Key added");
}

void AgentTool::lock(AgentWindowState& state) const {
    auto result = lock_agent(state.lock_password);
    // Set before the query inside show_agent_result, which would otherwise report a locked agent
    // that lists no keys as merely empty.
    if (result) state.locked_here = true;
    show_agent_result(state, result, "Agent locked");
}

void AgentTool::unlock(AgentWindowState& state) const {
    auto result = unlock_agent(state.lock_password);
    // After a failed unlock the flag stays, so the window goes on showing the agent as locked.
    if (result) state.locked_here = false;
    show_agent_result(state, result, "Agent unlocked");
}

}  // namespace kv
