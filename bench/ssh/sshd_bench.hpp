// A throwaway sshd on 127.0.0.1 for the SSH benchmarks: a new ed25519 key is
// authorised, the server's host key is written to a known_hosts file and HOME
// points at the server's home folder.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "config/session_profile.hpp"
#include "support/sshd_fixture.hpp"

namespace kv::bench {

struct BenchSshd {
    std::unique_ptr<test::SshdServer> server;
    test::KeyPair key;
    std::string known_hosts;

    // A profile that logs in to the server with the key, leaving the
    // user's SSH configuration aside.
    SessionProfile profile() const {
        SessionProfile p;
        p.hostname = "127.0.0.1";
        p.port = server->port();
        p.username = test::login_user();
        p.identity_file = key.private_key.string();
        p.ssh_ignore_config = true;
        return p;
    }
};

// None when the server or the key cannot be made (the server's error is
// printed).
inline std::optional<BenchSshd> start_bench_sshd() {
    auto server = test::SshdServer::start({.log_level = "INFO"});
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return std::nullopt;
    }
    auto key = test::make_key_pair((*server)->home() / ".ssh", "id_ed25519", "ed25519");
    if (!key) return std::nullopt;
    (*server)->authorize(key->public_line);
    std::string known_hosts = ((*server)->home() / ".ssh" / "known_hosts").string();
    test::write_text_file(known_hosts, (*server)->known_hosts_line("ed25519") + "\n");
    ::setenv("HOME", (*server)->home().c_str(), 1);
    return BenchSshd{std::move(*server), std::move(*key), std::move(known_hosts)};
}

}  // namespace kv::bench
