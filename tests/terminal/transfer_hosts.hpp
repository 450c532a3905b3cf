// The hosts the transfer tests of a tab talk to: an SSH2 tab on the
// built-in engine logged in to a throwaway sshd, and Telnet tabs to busybox's
// and inetutils' telnetd on 127.0.0.1, each with its shell in a folder of
// its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/shell_words.hpp"
#include "shell_transfers.hpp"
#include "ssh_login.hpp"
#include "support/loopback_port.hpp"
#include "support/peer_process.hpp"
#include "transport/support.hpp"
#include "transport/tcp.hpp"

namespace kv::test {

// An SSH2 tab on the built-in engine, logged in to its own sshd, with the
// shell in a folder of the login user's.
struct SshTransferTab : ShellTransferTab {
    SshLogin login;

    SshTransferTab() {
        if (!login.ready()) return;
        host = login.server->folder() / "host";
        fs::create_directories(host);
        fs::create_directories(local);
        give_to_login_user(host);

        SessionProfile p = login.profile("transfers");
        p.download_dir = local.string();
        TabEnvironment tab_env;
        tab_env.transports = ssh_transport_table();
        auto opened = open_session_tab(p, {}, 120, 30, tab_env);
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return;
        }
        tab.emplace(std::move(*opened));
        if (!poll_until([&] { return tab->state == TabState::Connected && tab->logged_in; }))
            ADD_FAILURE() << "no login: " << tab->status_text;
        else if (!shell_answers("cd " + shell_quote(host.string())))
            ADD_FAILURE() << "no shell: " << text();
    }
    ~SshTransferTab() {
        if (tab) disconnect_tab(*tab);
    }
};

// A Telnet session to a server on 127.0.0.1, and a local shell's session.
inline SessionProfile telnet_profile(const std::string& name, std::uint16_t port) {
    SessionProfile p = default_session_profile();
    p.name = name;
    p.protocol = Protocol::Telnet;
    p.hostname = "127.0.0.1";
    p.port = port;
    return p;
}

inline SessionProfile local_shell_profile(const std::string& name, const std::string& shell, const std::string& arguments) {
    SessionProfile p = default_session_profile();
    p.name = name;
    p.protocol = Protocol::LocalShell;
    p.shell = shell;
    p.shell_args = arguments;
    return p;
}

// A tab of its own for the profile, whose shell works in `f.host` (made
// in the tab's folder) and whose downloads land in `f.local`, once
// `ready_for_shell` holds; a failure when it cannot be opened.
inline void open_host_tab(ShellTransferTab& f, SessionProfile p, const std::function<bool()>& ready_for_shell) {
    f.host = f.local_folder.path() / "host";
    fs::create_directories(f.host);
    fs::create_directories(f.local);
    p.download_dir = f.local.string();
    auto opened = open_session_tab(p, {}, 120, 30);
    if (!opened) {
        ADD_FAILURE() << opened.error();
        return;
    }
    f.tab.emplace(std::move(*opened));
    if (!f.poll_until(ready_for_shell))
        ADD_FAILURE() << "no prompt: " << f.tab->status_text << " " << f.text();
    else if (!f.shell_answers("cd " + shell_quote(f.host.string())))
        ADD_FAILURE() << "no shell: " << f.text();
}

// A Telnet tab logged in to the server's shell, in a folder of its own.
struct TelnetTransferTab : ShellTransferTab {
    explicit TelnetTransferTab(std::uint16_t port) {
        // The shell's prompt first: a server may start the shell only after
        // its negotiation.
        open_host_tab(*this, telnet_profile("telnet transfers", port), [&] { return text().find("# ") != std::string::npos || text().find("$ ") != std::string::npos; });
    }
    ~TelnetTransferTab() {
        if (tab) disconnect_tab(*tab);
    }
};

// A local-shell tab running `shell`, in a folder of its own.
struct LocalShellTab : ShellTransferTab {
    explicit LocalShellTab(const std::string& shell, const std::string& arguments = "") {
        open_host_tab(*this, local_shell_profile("local transfers", shell, arguments), [&] { return tab->state == TabState::Connected; });
    }
    ~LocalShellTab() {
        if (tab) disconnect_tab(*tab);
    }
};

// A Telnet server on a free loopback port, its log in a folder of its own.
struct TelnetServer {
    TempFolder dir;
    std::uint16_t port = free_loopback_port();
    std::unique_ptr<PeerProcess> process;

    explicit TelnetServer(const std::function<std::vector<std::string>(const std::string& port)>& argv)
        : process(std::make_unique<PeerProcess>(argv(std::to_string(port)), dir.path() / "server.log")) {}
    bool ready() {
        return process->started() && wait_until([&] { return connect_tcp("127.0.0.1", port).has_value(); });
    }
};

// inetutils' telnetd is started by a super-server with the connection as its
// standard input and output: socat plays that part.
inline std::vector<std::string> inetutils_telnetd(const std::string& port) {
    return {"socat", "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:/usr/sbin/telnetd -E /bin/sh,nofork"};
}

inline std::vector<std::string> busybox_telnetd(const std::string& port) {
    return {"busybox", "telnetd", "-F", "-p", port, "-b", "127.0.0.1", "-l", "/bin/sh"};
}

}  // namespace kv::test
