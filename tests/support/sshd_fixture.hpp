// A throwaway OpenSSH server for tests: /usr/sbin/sshd on 127.0.0.1 with a
// port chosen at run time, its own host keys, configuration, authorized_keys
// and client HOME in a temporary folder, logging to a file (-E), stopped by
// its process id when the object goes. Header-only, so any test folder can
// use it. Also: running a tool and reading its output, making key pairs, and
// a test user for password logins.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

extern char** environ;

namespace kv::test {

struct ToolResult {
    int status = -1;     // exit status, or 128 + signal
    std::string output;  // standard output and standard error together
};

// Runs a program (found on PATH) with an argument list, stdin from /dev/null
// or the given text; waits for it.
inline ToolResult run_tool(const std::vector<std::string>& argv, const std::optional<std::string>& input = {}) {
    ToolResult result;
    int out[2];
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (input && ::pipe2(in, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (input) {
        ::close(in[0]);
        if (rc == 0) {
            std::string_view rest = *input;
            while (!rest.empty()) {
                ssize_t n = ::write(in[1], rest.data(), rest.size());
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        ::close(in[1]);
    }
    if (rc != 0) {
        ::close(out[0]);
        result.output = "could not start " + argv[0];
        return result;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text_file(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

// The temporary folder, or /tmp when a folder on the way to it lets no other
// user through (a private TMPDIR): the server's sessions run as the login
// user, and some tests act as another user, who must reach the keys and
// folders a test puts there.
inline std::filesystem::path reachable_temp_directory() {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::canonical(std::filesystem::temp_directory_path(ec), ec);
    if (ec) return "/tmp";
    for (std::filesystem::path at = temp;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return "/tmp";
        if (at == at.root_path()) return temp;
    }
}

// A fresh private folder (mode 0700) under the temporary folder, removed
// with everything in it when the object goes.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (reachable_temp_directory() / "kelvaran-test-XXXXXX").string();
        if (char* made = ::mkdtemp(pattern.data())) path_ = made;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct KeyPair {
    std::filesystem::path private_key;
    std::filesystem::path public_key;  // private_key + ".pub"
    std::string public_line;           // the .pub file's text, without the line end
};

// ssh-keygen -t TYPE (ed25519, ecdsa, rsa) into folder/name with the
// passphrase (empty: none).
inline std::expected<KeyPair, std::string> make_key_pair(const std::filesystem::path& folder, const std::string& name,
                                                         const std::string& type,
                                                         const std::string& passphrase = {},
                                                         const std::string& comment = "kelvaran-test") {
    KeyPair pair;
    pair.private_key = folder / name;
    pair.public_key = folder / (name + ".pub");
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", comment, "-f",
                                  pair.private_key.string()};
    if (type == "rsa") argv.insert(argv.begin() + 4, {"-b", "2048"});
    auto made = run_tool(argv);
    if (made.status != 0) return std::unexpected("ssh-keygen failed: " + made.output);
    pair.public_line = read_text_file(pair.public_key);
    while (!pair.public_line.empty() && (pair.public_line.back() == '\n' || pair.public_line.back() == '\r'))
        pair.public_line.pop_back();
    return pair;
}

// The base64 word of a public-key line: the key blob, as sshd logs the keys
// it is offered and as known-hosts lines carry it.
inline std::string public_key_base64(const KeyPair& pair) {
    std::istringstream words(pair.public_line);
    std::string type, base64;
    words >> type >> base64;
    return base64;
}

// "SHA256:…" of a public-key file, as ssh-keygen -l prints it.
inline std::string key_fingerprint(const std::filesystem::path& public_key) {
    auto listed = run_tool({"ssh-keygen", "-l", "-E", "sha256", "-f", public_key.string()});
    std::istringstream words(listed.output);
    std::string bits, fingerprint;
    words >> bits >> fingerprint;
    return fingerprint;
}

// Ports on 127.0.0.1 that nothing listens on, all different and reserved
// as free_loopback_port() reserves one.
inline std::vector<std::uint16_t> free_loopback_ports(std::size_t count) {
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) ports.push_back(free_loopback_port());
    return ports;
}

// A port on 127.0.0.1 where nothing listens for as long as the object
// lives: a socket is bound there but never listens, so connections are
// refused and the kernel hands the port to nobody else meanwhile.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~ClosedLoopbackPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

inline bool loopback_port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Runs a tool that edits the account files, retrying while another process
// holds their lock.
inline ToolResult run_account_tool(const std::vector<std::string>& argv, const std::optional<std::string>& input = {}) {
    ToolResult result;
    for (int attempt = 0; attempt < 40; ++attempt) {
        result = run_tool(argv, input);
        if (result.status == 0 || result.output.find("lock") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return result;
}

// A local user with a password for password and keyboard-interactive
// logins: made with useradd and chpasswd when the test runs as root, else
// the reason it cannot be (the test then skips with it). Its shell is
// /bin/sh unless another is given, and its home is "/", so no start-up file
// of a real account runs in its sessions.
inline std::expected<std::string, std::string> ensure_password_user(const std::string& name,
                                                                    const std::string& password,
                                                                    const std::string& shell = "/bin/sh") {
    if (::geteuid() != 0) return std::unexpected("password logins need a test user, which only root can make");
    if (run_tool({"id", "-u", name}).status != 0) {
        auto added = run_account_tool(
            {"useradd", "--no-create-home", "--home-dir", "/", "--shell", shell, name});
        if (added.status != 0 && run_tool({"id", "-u", name}).status != 0)
            return std::unexpected("useradd failed: " + added.output);
    }
    if (passwd* pw = ::getpwnam(name.c_str()); pw && std::string_view(pw->pw_dir) != "/")
        run_account_tool({"usermod", "--home", "/", name});
    if (passwd* pw = ::getpwnam(name.c_str()); pw && std::string_view(pw->pw_shell) != shell)
        run_account_tool({"usermod", "--shell", shell, name});
    auto set = run_account_tool({"chpasswd"}, name + ":" + password + "\n");
    if (set.status != 0) return std::unexpected("chpasswd failed: " + set.output);
    return name;
}

inline constexpr const char* kTestUserPassword = "Correct-Horse-7";

// The account tests log in as: the test user above when running as root
// (sessions then start quickly and alike everywhere), else the current user.
inline const std::string& login_user() {
    static const std::string user = [] {
        if (auto made = ensure_password_user("kvtestpw", kTestUserPassword)) return *made;
        passwd* pw = ::getpwuid(::geteuid());
        return std::string(pw ? pw->pw_name : "root");
    }();
    return user;
}

// Hands a folder to the login user, so its sessions can write there.
inline void give_to_login_user(const std::filesystem::path& folder) {
    if (passwd* pw = ::getpwnam(login_user().c_str())) {
        ::chown(folder.c_str(), pw->pw_uid, pw->pw_gid);
        ::chmod(folder.c_str(), 0700);
    }
}

struct SshdOptions {
    // sshd_config lines placed before the fixture's own (sshd keeps the
    // first value of an option, so these win); Match blocks go in match_lines.
    std::vector<std::string> config_lines;
    // Lines placed last (Match blocks).
    std::vector<std::string> match_lines;
    // Lines of the authorized_keys file every user shares.
    std::vector<std::string> authorized_keys;
    // Host key types to make: "ed25519", "ecdsa", "rsa".
    std::vector<std::string> host_key_types{"ed25519"};
    // Password and keyboard-interactive logins through PAM.
    bool use_pam = false;
    std::string log_level = "DEBUG1";
};

class SshdServer {
public:
    // Starts sshd and waits until it accepts connections.
    static std::expected<std::unique_ptr<SshdServer>, std::string> start(const SshdOptions& options = {}) {
        const char* sshd = "/usr/sbin/sshd";
        if (::access(sshd, X_OK) != 0) return std::unexpected("sshd is not installed (openssh-server)");
        std::unique_ptr<SshdServer> server(new SshdServer());
        const auto& dir = server->folder_.path();
        if (dir.empty()) return std::unexpected("could not make a temporary folder");
        ::mkdir("/run/sshd", 0755);  // privilege separation needs it
        // sshd reads authorized_keys as the logging-in user: let it through.
        ::chmod(dir.c_str(), 0711);
        std::filesystem::create_directories(dir / "home" / ".ssh");
        ::chmod((dir / "home").c_str(), 0700);
        ::chmod((dir / "home" / ".ssh").c_str(), 0700);
        for (const auto& type : options.host_key_types) {
            auto key = make_key_pair(dir, "ssh_host_" + type + "_key", type, {}, "host");
            if (!key) return std::unexpected(key.error());
            server->host_keys_[type] = *key;
        }
        std::string keys;
        for (const auto& line : options.authorized_keys) keys += line + "\n";
        write_text_file(dir / "authorized_keys", keys, 0644);
        server->log_path_ = dir / "sshd.log";
        for (int attempt = 0; attempt < 5; ++attempt) {
            server->port_ = free_loopback_port();
            std::string config;
            for (const auto& line : options.config_lines) config += line + "\n";
            config += "Port " + std::to_string(server->port_) + "\n";
            config += "ListenAddress 127.0.0.1\n";
            for (const auto& [type, key] : server->host_keys_) config += "HostKey " + key.private_key.string() + "\n";
            config += "PidFile none\n";
            config += "AuthorizedKeysFile " + (dir / "authorized_keys").string() + "\n";
            config += "StrictModes no\n";
            config += std::string("UsePAM ") + (options.use_pam ? "yes" : "no") + "\n";
            config += std::string("KbdInteractiveAuthentication ") + (options.use_pam ? "yes" : "no") + "\n";
            config += "PasswordAuthentication yes\n";
            config += "PermitRootLogin yes\n";
            config += "LogLevel " + options.log_level + "\n";
            config += "Subsystem sftp internal-sftp\n";
            config += "PrintMotd no\nPrintLastLog no\nUseDNS no\n";
            // The commands the server runs for a session (a ForceCommand relay,
            // an exec request) start without the account's ~/.bashrc: bash reads
            // it for sshd only at the first shell level. The account's login
            // scripts are the machine's, not the test's: one that waits (say,
            // for a lock a session cut off by an earlier test left behind)
            // would stall every later login until its own time-out.
            config += "SetEnv SHLVL=1\n";
            for (const auto& line : options.match_lines) config += line + "\n";
            write_text_file(dir / "sshd_config", config, 0600);
            write_text_file(server->log_path_, "", 0600);
            auto started = server->spawn(sshd);
            if (!started) return std::unexpected(started.error());
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                if (process_listens_on(server->pid_, server->port_)) return server;
                int status = 0;
                if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
                    server->pid_ = -1;
                    break;  // it stopped: the port may have been taken, try another
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            server->stop();
        }
        return std::unexpected("sshd did not start: " + server->log_text());
    }

    ~SshdServer() { stop(); }
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The temporary folder; "home" inside it serves as the client's HOME.
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path home() const { return folder_.path() / "home"; }
    const KeyPair& host_key(const std::string& type) const { return host_keys_.at(type); }
    // "SHA256:…" of a host key.
    std::string host_key_fingerprint(const std::string& type) const {
        return key_fingerprint(host_keys_.at(type).public_key);
    }
    // The known-hosts line for this server and host key ("[127.0.0.1]:PORT TYPE BASE64").
    std::string known_hosts_line(const std::string& type) const {
        const KeyPair& key = host_keys_.at(type);
        std::string key_type = key.public_line.substr(0, key.public_line.find(' '));
        return "[127.0.0.1]:" + std::to_string(port_) + " " + key_type + " " + public_key_base64(key);
    }
    std::string log_text() const { return read_text_file(log_path_); }
    const std::filesystem::path& log_path() const { return log_path_; }
    // Waits until the log holds the text.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (log_text().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Adds a line to authorized_keys (read at each login).
    void authorize(const std::string& line) const {
        std::ofstream out(folder_.path() / "authorized_keys", std::ios::app);
        out << line << "\n";
    }

    // Stops sshd and the session processes it started (its process group).
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    SshdServer() = default;

    std::expected<void, std::string> spawn(const char* sshd) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::string config = (folder_.path() / "sshd_config").string();
        std::string log = log_path_.string();
        std::vector<std::string> argv{sshd, "-D", "-f", config, "-E", log};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, sshd, &actions, &attributes, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) {
            pid_ = -1;
            return std::unexpected(std::string("could not start sshd: ") + std::strerror(rc));
        }
        return {};
    }

    TempFolder folder_;
    std::map<std::string, KeyPair> host_keys_;
    std::filesystem::path log_path_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace kv::test
