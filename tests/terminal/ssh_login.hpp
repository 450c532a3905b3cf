// A throwaway sshd on 127.0.0.1 that a key of the test's own logs in to, and
// the profile of a session of the built-in engine to it as the login user.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "terminal/tab.hpp"
#include "ssh/install.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace kv::test {

struct SshLogin {
    std::unique_ptr<SshdServer> server;
    EnvGuard env;
    std::optional<KeyPair> key;
    std::string known_hosts;

    // A failure is reported; ready() then is false.
    SshLogin() {
        auto started = SshdServer::start();
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        auto made = make_key_pair((*started)->home() / ".ssh", "id_ed25519", "ed25519");
        if (!made) {
            ADD_FAILURE() << made.error();
            return;
        }
        server = std::move(*started);
        key = std::move(*made);
        server->authorize(key->public_line);
        env.set("HOME", server->home().string());
        env.set("SSH_AUTH_SOCK", std::nullopt);
        known_hosts = (server->home() / ".ssh" / "known_hosts").string();
        write_text_file(known_hosts, server->known_hosts_line("ed25519") + "\n");
        install_ssh_support();
    }
    bool ready() const { return server && key; }

    SessionProfile profile(const std::string& name) const {
        SessionProfile p = default_session_profile();
        p.name = name;
        p.protocol = Protocol::Ssh2;
        p.ssh_engine = SshEngine::Builtin;
        p.hostname = "127.0.0.1";
        p.port = server->port();
        p.username = login_user();
        p.known_hosts_file = known_hosts;
        p.ssh_ignore_config = true;
        p.identity_file = key->private_key.string();
        p.keepalive_seconds = 0;
        return p;
    }
};

}  // namespace kv::test
