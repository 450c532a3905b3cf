/*
 * Checks how a session profile becomes the command line and environment of a child program, and
 * when SSH stays with the built-in engine. Most tests start from a known profile, change a few
 * fields, pass it to build_process_command and compare the resulting program, arguments, folder
 * and environment changes exactly. Options that come from the SSH subsystem go through a
 * process-wide registration, so a test that needs them registers its own before building a command
 * and clears them on leaving. Little is executed: only the quoting test runs a shell, to see what
 * it makes of the result.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/env_guard.hpp"
#include "core/shell_words.hpp"
#include "platform/process.hpp"
#include "support.hpp"
#include "transport/connect.hpp"
#include "transport/process_session.hpp"
#include "transport/ssh_services.hpp"

namespace kv {
namespace {

using test::EnvGuard;
using test::TempDir;
using Args = std::vector<std::string>;

// The auth order and the keepalive are switched off because each would add its own "-o" option.
// The plain case can then expect nothing beyond "-tt -p 2222 -- admin@H", and a case that wants
// such an option sets the field itself.
SessionProfile ssh_profile() {
    SessionProfile p = default_session_profile();
    p.protocol = Protocol::Ssh2;
    p.username = "admin";
    p.hostname = "H";
    p.port = 2222;
    p.request_pty = true;
    p.auth_order.clear();
    p.keepalive_seconds = 0;
    return p;
}

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so only compiles in
// void functions. The error text is read only when the check fails, as the streamed part is not
// evaluated otherwise. A failure gives an empty list.
Args arguments_of(const SessionProfile& p) {
    auto command = build_process_command(p);
    EXPECT_TRUE(command) << command.error();
    return command ? command->arguments : Args{};
}

// Stops at the first change with this name. An empty result has two meanings: the name is not
// listed, or it is listed without a value, which stands for removing the variable. Only the
// removed flag tells them apart, and it is written only on a match, so the caller must initialise
// it.
std::optional<std::string> env_value(const ProcessCommand& command, const std::string& name, bool* removed = nullptr) {
    for (const auto& change : command.environment)
        if (change.name == name) {
            if (removed) *removed = !change.value;
            return change.value;
        }
    return std::nullopt;
}

// The services of the SSH subsystem as a test wants them, removed afterwards.
struct ServicesGuard {
    explicit ServicesGuard(SshServices s) { register_ssh_services(std::move(s)); }
    // Registers an empty set instead of what was there before, so these guards do not nest: the
    // end of an inner one would also take away the services of the outer one.
    ~ServicesGuard() { register_ssh_services({}); }
};

TEST(OpenSshCommandLine, SshArgumentsFollowTheProfile) {
    struct Case {
        const char* what;
        std::function<void(SessionProfile&)> change;
        Args expected;
    };
    // Argument order counts, since whole lists are compared. With no_shell the remote command is
    // dropped and "-N" replaces the "-tt" or "-T" choice. A username of blanks leaves the host
    // without "user@". Forward lines are trimmed, so " D | 1080 " gives "-D 1080", while a line
    // without a separator, a lowercase kind, a value starting with "-", a "D" with three parts and
    // the bracketed address are all skipped.
    const Case cases[] = {
        {"plain", [](SessionProfile&) {}, {"-tt", "-p", "2222", "--", "admin@H"}},
        {"no shell", [](SessionProfile& p) { p.no_shell = true; p.remote_command = "uptime"; },
         {"-N", "-p", "2222", "--", "admin@H"}},
        {"no pty, remote command",
         [](SessionProfile& p) { p.request_pty = false; p.remote_command = "  uptime -p \n"; p.username = " "; p.hostname = " H "; },
         {"-T", "-p", "2222", "--", "H", "uptime -p"}},
        {"forwards",
         [](SessionProfile& p) { p.forwards = "L|8080:H:80\r\nbogus\n\n D | 1080 \nR|9000:localhost:22\nl|1:h:2\nL|-o:1:2\nD|a:b:c\nL|[::1]:80:h:80"; },
         {"-tt", "-p", "2222", "-L", "8080:H:80", "-D", "1080", "-R", "9000:localhost:22", "--", "admin@H"}},
        {"everything",
         [](SessionProfile& p) {
             // x11_trusted is not set here, so X11 gives "-X"; the last case sets both fields and
             // gets "-Y" alone. That case also sets gssapi_delegate without gssapi, which adds no
             // option.
             p.gssapi = p.gssapi_delegate = p.agent_forward = p.x11 = p.compression = true;
             p.keepalive_seconds = 30;
             p.ssh_options = " ServerAliveCountMax=3 \n\nUser=x";
             p.identity_file = "/keys/id";
             p.auth_order = "publickey";
             p.proxy_jump = "jump";
             p.kex = "curve25519-sha256";
             p.ciphers = "aes256-gcm@openssh.com";
             // A list of blanks counts as unset, so no MACs option appears between Ciphers and
             // HostKeyAlgorithms in the expected arguments.
             p.macs = " ";
             p.host_algorithms = "ssh-ed25519";
         },
         {"-tt", "-o", "ServerAliveCountMax=3", "-o", "User=x", "-o", "IdentityFile=/keys/id", "-o",
          "PreferredAuthentications=publickey", "-o", "ProxyJump=jump", "-o", "KexAlgorithms=curve25519-sha256", "-o",
          "Ciphers=aes256-gcm@openssh.com", "-o", "HostKeyAlgorithms=ssh-ed25519", "-C", "-p", "2222", "-o",
          "GSSAPIAuthentication=yes", "-o", "GSSAPIDelegateCredentials=yes", "-A", "-X", "-o",
          "ServerAliveInterval=30", "--", "admin@H"}},
        {"trusted X11", [](SessionProfile& p) { p.x11 = p.x11_trusted = true; p.gssapi_delegate = true; },
         {"-tt", "-p", "2222", "-Y", "--", "admin@H"}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh profile, so the changes of one cannot leak into the next.
        SessionProfile p = ssh_profile();
        c.change(p);
        auto command = build_process_command(p);
        ASSERT_TRUE(command) << c.what;
        EXPECT_EQ(command->program, "ssh") << c.what;
        EXPECT_EQ(command->arguments, c.expected) << c.what;
    }
}

TEST(OpenSshCommandLine, SftpArgumentsAndSharedOptions) {
    // The registered arguments are expected right after the port and before the options made from
    // the profile. The guard has to live until the last command is built.
    ServicesGuard services({.openssh_algorithm_args = [](const SessionProfile&) { return Args{"-o", "Ciphers=x"}; }});
    TempDir home;
    EnvGuard env;
    // "~" is expanded from HOME, so pointing it at a temporary folder makes the expected paths
    // independent of who runs the test.
    env.set("HOME", home.path.string());
    const std::string h = home.path.string();
    SessionProfile p = ssh_profile();
    p.protocol = Protocol::Sftp;
    p.identity_file = "~/.ssh/id_ed25519";
    p.certificate_file = " ~/.ssh/id-cert.pub ";
    p.sftp_remote = " /var/www ";
    auto command = build_process_command(p);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, "sftp");
    // sftp takes its port as a capital "-P", unlike ssh, and the remote folder is joined to the
    // destination after a colon. Surrounding blanks are trimmed from the certificate path and the
    // folder.
    EXPECT_EQ(command->arguments,
              (Args{"-P", "2222", "-o", "Ciphers=x", "-o", "IdentityFile=" + h + "/.ssh/id_ed25519", "-o",
                    "CertificateFile=" + h + "/.ssh/id-cert.pub", "--", "admin@H:/var/www"}));
    // A folder of blanks must not leave a bare colon behind the host.
    p.sftp_remote = " ";
    EXPECT_EQ(arguments_of(p).back(), "admin@H");
}

TEST(OpenSshCommandLine, HostAndPortTokensReachTheShellQuoted) {
    SessionProfile p = ssh_profile();
    // The host carries a command substitution, a semicolon, backticks, a single quote and a
    // percent sign, so a mistake in either the shell quoting or the percent doubling changes the
    // result. The outer blanks are trimmed before quoting.
    p.hostname = " evil$(touch pwned);`id`'x%y ";
    p.username = "u;id";
    p.port = 2200;
    p.proxy_command = " printf '%s|' %h %p %r %n %% %C ";
    p.ssh_options = "LocalCommand echo %h\nHostName=%h";
    Args args = arguments_of(p);
    // Gives the first argument with this prefix, or an empty string when there is none, which then
    // fails the comparison.
    auto find = [&](std::string_view prefix) {
        for (const auto& a : args)
            if (a.starts_with(prefix)) return a;
        return std::string();
    };
    // The client turns "%%" into "%" and leaves the quoting alone.
    const std::string host = shell_quote("evil$(touch pwned);`id`'x%y");
    std::string doubled;
    // The client expands percent tokens in the command after this code has filled in the host, so
    // a literal "%" must be written twice: "x%y" becomes "x%%y". Left single, "%y" would be read
    // as a token.
    for (char c : host) doubled += c == '%' ? std::string("%%") : std::string(1, c);
    // Both %h and %n become the quoted host, %p the bare port and %r the quoted user. "%%" and
    // "%C" stay as they are for the client to expand.
    EXPECT_EQ(find("ProxyCommand="),
              "ProxyCommand=printf '%s|' " + doubled + " 2200 " + shell_quote("u;id") + " " + doubled + " %% %C");
    EXPECT_EQ(find("LocalCommand"), "LocalCommand echo " + doubled);
    EXPECT_EQ(find("HostName="), "HostName=%h");  // not a command: the client's own value

    // What a shell makes of the quoted command: each value one word, nothing run.
    std::string command = quote_openssh_command_tokens("printf '%s|' %h %p", p);
    std::string as_client_runs;  // "%%" back to "%"
    for (std::size_t i = 0; i < command.size(); ++i) {
        as_client_runs += command[i];
        // Copies the first "%" of a pair and skips the second, so "x%%y" turns into "x%y" while
        // the single "%" of "%s" stays.
        if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == '%') ++i;
    }
    TempDir dir;
    RunOptions options;
    // A substitution that did run would create "pwned" in this folder, where the last check looks
    // for it.
    options.working_dir = dir.path;
    auto out = run_program({"/bin/sh", "-c", as_client_runs}, options);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "evil$(touch pwned);`id`'x%y|2200|");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "pwned"));
}

TEST(LocalShellCommand, ProgramArgumentsEnvironmentAndFolder) {
    TempDir dir;
    EnvGuard env;
    env.set("HOME", dir.path.string());
    env.set("SHELL", "/bin/dash-from-env");
    SessionProfile p = default_session_profile();
    p.protocol = Protocol::LocalShell;
    p.shell_args = "-l -c 'echo \"a b\"'";
    // Each line is trimmed first, then split at "=", and the name is trimmed again. "  EDITOR = vi
    // " therefore gives the name "EDITOR" with the value " vi": the blank after "=" survives, the
    // trailing one does not. Lines without "=" or without a name are ignored.
    p.environment = "  EDITOR = vi \nnot a pair\n=nameless\nGREETING= hello world  \nTERM=vt100\nLINES=5";
    auto command = build_process_command(p);
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->program, "/bin/dash-from-env");
    EXPECT_EQ(command->arguments, (Args{"-l", "-c", "echo \"a b\""}));
    // No working folder was set in the profile, so the command starts in HOME.
    EXPECT_EQ(command->working_folder, dir.path);
    EXPECT_EQ(env_value(*command, "EDITOR"), " vi");
    EXPECT_EQ(env_value(*command, "GREETING"), " hello world");
    EXPECT_EQ(env_value(*command, "TERM"), "vt100");  // the session's own lines come last and win
    EXPECT_EQ(env_value(*command, "LINES"), "5");
    bool removed = false;
    // The return value would be empty for an unlisted COLUMNS as well, so the flag is what proves
    // that the variable is taken out of the child's environment.
    env_value(*command, "COLUMNS", &removed);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(env_value(*command, ""));

    // The terminal type, and the default shell when $SHELL is unset.
    env.set("SHELL", std::nullopt);
    const std::pair<const char*, const char*> types[] = {{"", "xterm-256color"}, {"ansi-bbs", "ansi"}, {"vt220", "vt220"}};
    for (auto [type, term] : types) {
        // The TERM=vt100 line from above would otherwise override the terminal type in each round.
        p.environment.clear();
        p.terminal_type = type;
        auto c = build_process_command(p);
        ASSERT_TRUE(c);
        EXPECT_EQ(env_value(*c, "TERM"), term) << type;
        EXPECT_TRUE(c->program.starts_with("/")) << c->program;  // from the password database, else /bin/sh
    }

    // No such file is created, yet the command is built: only the "~" is resolved here, and the
    // program is not looked up.
    p.shell = "~/bin/myshell";
    p.working_directory = "~";
    auto c = build_process_command(p);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->program, (dir.path / "bin/myshell").string());
    // Compares the folders themselves, not the spelling of their paths.
    EXPECT_TRUE(std::filesystem::equivalent(c->working_folder, dir.path));
}

TEST(LocalShellCommand, Refusals) {
    TempDir dir;
    // The temporary stream closes at the end of this statement, leaving a regular file. It exists
    // but is no folder, and must be refused with the same message as a missing path.
    std::ofstream(dir.path / "file") << "x";
    struct Case {
        std::function<void(SessionProfile&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {[](SessionProfile& p) { p.shell_args = "-c \"echo"; }, "The shell arguments have an unmatched quote."},
        {[&](SessionProfile& p) { p.working_directory = (dir.path / "file").string(); },
         "Working directory does not exist: " + (dir.path / "file").string()},
        {[&](SessionProfile& p) { p.working_directory = (dir.path / "missing").string(); },
         "Working directory does not exist: " + (dir.path / "missing").string()},
        {[](SessionProfile& p) { p.protocol = Protocol::Telnet; }, "This protocol does not use a pseudo-terminal."},
    };
    for (const auto& c : cases) {
        SessionProfile p = default_session_profile();
        p.protocol = Protocol::LocalShell;
        c.change(p);
        auto command = build_process_command(p);
        ASSERT_FALSE(command) << c.expected;
        EXPECT_EQ(command.error(), c.expected);
    }
}

TEST(ChildEnvironment, SessionValuesUnderBothPrefixesAfterTheAgent) {
    ServicesGuard services({.agent_environment = [] {
        return std::vector<std::pair<std::string, std::string>>{{"SSH_AUTH_SOCK", "/run/agent"}, {"SSH_AGENT_PID", "42"}};
    }});
    SessionProfile p = default_session_profile();
    p.name = " Router ";
    p.hostname = "10.0.0.1";
    p.port = 22;
    p.username = "root";
    p.protocol = Protocol::Raw;
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The whole list is compared, so order and completeness both count: the agent's pairs first,
    // then the five session values under one prefix and again under the other. The name keeps its
    // blanks, and the protocol appears as its display text.
    EXPECT_EQ(child_environment(p),
              (Pairs{{"SSH_AUTH_SOCK", "/run/agent"},
                     {"SSH_AGENT_PID", "42"},
                     {"KELVARAN_SESSION", " Router "},
                     {"KELVARAN_HOST", "10.0.0.1"},
                     {"KELVARAN_PORT", "22"},
                     {"KELVARAN_USER", "root"},
                     {"KELVARAN_PROTOCOL", "Raw TCP"},
                     {"DROVAINE_SESSION", " Router "},
                     {"DROVAINE_HOST", "10.0.0.1"},
                     {"DROVAINE_PORT", "22"},
                     {"DROVAINE_USER", "root"},
                     {"DROVAINE_PROTOCOL", "Raw TCP"}}));

    // The agent reaches the programs on a pseudo terminal too.
    p.protocol = Protocol::LocalShell;
    auto command = build_process_command(p);
    ASSERT_TRUE(command);
    EXPECT_EQ(env_value(*command, "SSH_AUTH_SOCK"), "/run/agent");
}

// Each step undoes the one before it, so every refusal has a single cause.
TEST(BuiltinEngineChoice, FollowsEngineAgentForwardingAndTheOptions) {
    TransportTable table = default_transport_table();
    SessionProfile p = ssh_profile();
    EXPECT_TRUE(use_builtin_engine(p, table));
    p.agent_forward = true;
    EXPECT_FALSE(use_builtin_engine(p, table));
    p.agent_forward = false;
    p.ssh_engine = SshEngine::OpenSsh;
    EXPECT_FALSE(use_builtin_engine(p, table));
    p.ssh_engine = SshEngine::Builtin;
    table.openssh_reason = [](const SessionProfile&) -> std::optional<std::string> {
        return "the OpenSSH option ControlMaster";
    };
    EXPECT_FALSE(use_builtin_engine(p, table));
    // Without this the reason from the table would still refuse the engine, and the Sftp check
    // below would prove nothing about the protocol.
    table.openssh_reason = nullptr;
    p.protocol = Protocol::Sftp;
    EXPECT_FALSE(use_builtin_engine(p, table));
}

}  // namespace
}  // namespace kv
