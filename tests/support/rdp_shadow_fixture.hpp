// FreeRDP's shadow server (freerdp-shadow-cli) sharing a private Xvfb, for
// tests of RDP clients: bound to 127.0.0.1 only on a port picked at run time,
// with one user in its own SAM file (user name and NTLM hash made by
// winpr-hash) and HOME in a temporary folder, where the server makes its own
// certificate on first start. Stopped by process id when dropped.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_files.hpp"
#include "support/vnc_servers.hpp"

namespace kv::test {

// Whether a program is found on PATH.
inline bool program_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        const std::string folder(rest.substr(0, colon));
        const auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// The sentence a test skips with when the shadow server or what it needs is
// not installed; nothing when everything is there.
inline std::optional<std::string> rdp_shadow_missing() {
    const std::vector<std::pair<const char*, const char*>> needed = {
        {"freerdp-shadow-cli", "freerdp2-shadow-x11"}, {"winpr-hash", "winpr-utils"}, {"Xvfb", "xvfb"}};
    for (const auto& [program, package] : needed)
        if (!program_on_path(program))
            return std::string("the RDP shadow server cannot run here: ") + program + " is not installed (" +
                   package + ")";
    return std::nullopt;
}

struct RdpShadowOptions {
    int width = 1024;
    int height = 768;
    // "nla" (the SAM file's user logs in), "tls" or "rdp"; empty lets the
    // client choose among all three.
    std::string security = "nla";
    std::string user = "kvtest";
    std::string password = "Sh4dow pass";
    std::string domain;  // written into the SAM line when not empty
};

class RdpShadowServer {
public:
    // Starts Xvfb and the shadow server on it and waits until the server
    // accepts connections. The failure says why (with the server's log).
    static std::expected<std::unique_ptr<RdpShadowServer>, std::string> start(const RdpShadowOptions& options = {}) {
        if (auto missing = rdp_shadow_missing()) return std::unexpected(*missing);
        std::unique_ptr<RdpShadowServer> server(new RdpShadowServer(options));
        const auto& dir = server->folder_.path();
        std::filesystem::create_directories(server->home());
        ::chmod(server->home().c_str(), 0700);

        std::vector<std::string> hash = {"winpr-hash", "-u", options.user, "-p", options.password, "-f", "sam"};
        if (!options.domain.empty()) hash.insert(hash.end(), {"-d", options.domain});
        auto sam = run_program(hash);
        if (!sam || sam->exit_code != 0 || sam->out.empty())
            return std::unexpected("winpr-hash could not make the SAM file: " + (sam ? sam->err : sam.error()));
        write_file(server->sam_path(), sam->out);
        ::chmod(server->sam_path().c_str(), 0600);

        const std::string geometry = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
        server->xvfb_.emplace(std::vector<std::string>{"Xvfb", "-screen", "0", geometry, "-nolisten", "tcp"},
                              dir / "xvfb.log");
        if (!server->xvfb_->ok()) return std::unexpected("Xvfb did not start: " + read_file(dir / "xvfb.log"));

        for (int attempt = 0; attempt < 5; ++attempt) {
            server->port_ = free_loopback_port();
            std::vector<std::string> argv = {"freerdp-shadow-cli", "/port:" + std::to_string(server->port_),
                                             "/bind-address:127.0.0.1", "/sam-file:" + server->sam_path().string()};
            if (!options.security.empty()) argv.push_back("/sec:" + options.security);
            server->shadow_ = start_on_display(server->display(), argv, server->log_path(), server->home(),
                                               {{"XDG_CONFIG_HOME", (server->home() / ".config").string()},
                                                {"XDG_RUNTIME_DIR", std::nullopt}});
            if (server->shadow_.pid() <= 0) return std::unexpected("freerdp-shadow-cli could not be started");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline && server->shadow_.running()) {
                if (process_listens_on(server->shadow_.pid(), server->port_)) return server;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            server->shadow_.stop();  // it ended (the port may have been taken) or never listened: try another
        }
        return std::unexpected("freerdp-shadow-cli did not start: " + server->log_text());
    }

    RdpShadowServer(const RdpShadowServer&) = delete;
    RdpShadowServer& operator=(const RdpShadowServer&) = delete;
    ~RdpShadowServer() {
        shadow_.stop();
        xvfb_.reset();
    }

    std::uint16_t port() const { return port_; }
    // The shared X display (":N"), for xwd, xterm, xdotool.
    const std::string& display() const { return xvfb_->display(); }
    const std::string& user() const { return options_.user; }
    const std::string& password() const { return options_.password; }
    const std::string& domain() const { return options_.domain; }
    int width() const { return options_.width; }
    int height() const { return options_.height; }
    pid_t pid() const { return shadow_.pid(); }
    bool running() const { return shadow_.running(); }

    // The temporary folder; "home" inside it is the server's HOME. Tests may
    // keep their own files (a client's HOME, logs) in the folder too.
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path home() const { return folder_.path() / "home"; }
    std::filesystem::path sam_path() const { return folder_.path() / "sam"; }
    // The certificate and key the server made for itself on first start.
    std::filesystem::path certificate_path() const { return home() / ".config" / "freerdp" / "shadow" / "shadow.crt"; }
    std::filesystem::path key_path() const { return home() / ".config" / "freerdp" / "shadow" / "shadow.key"; }
    std::filesystem::path log_path() const { return folder_.path() / "shadow.log"; }
    std::string log_text() const { return read_file(log_path()); }

private:
    explicit RdpShadowServer(RdpShadowOptions options) : options_(std::move(options)) {}

    RdpShadowOptions options_;
    TempDir folder_;
    std::optional<XServer> xvfb_;
    Started shadow_;
    std::uint16_t port_ = 0;
};

}  // namespace kv::test
