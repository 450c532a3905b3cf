/*
 * Covers the option text of a session profile, from splitting one line to resolving the whole text
 * into profile fields and extra settings. Validation and resolution are tested apart because they
 * differ: validation lets unknown keys through, and resolution refuses them. The later tests cover
 * the variables sent to the server, the pattern matcher, jump hosts, forward addresses, and the
 * hook that adds these checks to the store's profile validation. Most tests walk a table of inputs
 * and expected results, and those that need a profile mostly start from with_options.
 */
#include <gtest/gtest.h>

#include "ssh/install.hpp"
#include "ssh/openssh_options.hpp"
#include "store/profile_check.hpp"

namespace kv {
namespace {

// The text may hold several options, one on each line. Fields not set here keep their defaults, so
// a test can tell what the options changed.
SessionProfile with_options(std::string options) {
    SessionProfile p;
    p.name = "box";
    p.hostname = "example.test";
    p.ssh_options = std::move(options);
    return p;
}

TEST(OpenSshOptions, SplitsKeyAndValue) {
    // Just one "=" counts as the separator, so "Port==22" leaves "=22" as the value. One outer
    // pair of quotes is removed, which turns "a" "b" into a" "b, while a lone quote is no pair and
    // stays. Comments get no special treatment: "#" comes back as a key.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"Port 22", "Port", "22"},
        {"Port=22", "Port", "22"},
        {"Port = 22", "Port", "22"},
        {"Port==22", "Port", "=22"},
        {"Compression", "Compression", ""},
        {"  User\t  \"alice smith\"  ", "User", "alice smith"},
        {"ProxyCommand \"a\" \"b\"", "ProxyCommand", "a\" \"b"},
        {"User \"", "User", "\""},
        {"# comment here", "#", "comment here"},
    };
    for (const auto& [line, key, value] : cases) {
        auto [k, v] = split_openssh_option(line);
        EXPECT_EQ(k, key) << line;
        EXPECT_EQ(v, value) << line;
    }
}

TEST(OpenSshOptions, ValidatesOneLine) {
    // The result is an error text, or nullopt when the line is acceptable. Keys match in any case
    // but are quoted as typed, hence "port" and "Port" in the messages. A leading "+" is allowed
    // for a port if digits follow. ConnectTimeout must fit in 32 bits without a sign, so
    // 4294967295 passes and 4294967296 does not.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"port 0", "port needs a port number between 1 and 65535: port 0"},
        {"Port +2222", std::nullopt},
        {"Port 65536", "Port needs a port number between 1 and 65535: Port 65536"},
        {"Port -1", "Port needs a port number between 1 and 65535: Port -1"},
        {"Port +", "Port needs a port number between 1 and 65535: Port +"},
        {"Port 22x", "Port needs a port number between 1 and 65535: Port 22x"},
        {"User -oProxyCommand=x", "User needs a value that does not start with '-': User -oProxyCommand=x"},
        {"HostName", "HostName needs a value that does not start with '-': HostName"},
        {"IdentityFile ~/.ssh/id", std::nullopt},
        {"Compression maybe", "Compression needs yes or no: Compression maybe"},
        {"ForwardAgent TRUE", std::nullopt},
        {"RequestTTY force", std::nullopt},
        {"RequestTTY sometimes", "RequestTTY needs yes, no, auto or force: RequestTTY sometimes"},
        {"StrictHostKeyChecking accept-new", std::nullopt},
        {"StrictHostKeyChecking Off", std::nullopt},
        {"StrictHostKeyChecking later", "StrictHostKeyChecking needs yes, no, ask or accept-new: StrictHostKeyChecking later"},
        {"ConnectTimeout 4294967295", std::nullopt},
        {"ConnectTimeout 4294967296", "ConnectTimeout needs a whole number: ConnectTimeout 4294967296"},
        {"ServerAliveCountMax 3", std::nullopt},
        {"ServerAliveInterval -5", "ServerAliveInterval needs a whole number: ServerAliveInterval -5"},
        // Misspelt or unknown keys pass the check (resolution refuses them).
        {"Compresion maybe", std::nullopt},
        {"Match host x", std::nullopt},
        {"Include ~/.ssh/other", std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(validate_openssh_options(line), expected) << line;
    // Only the words count, in any case. "1" is neither yes nor no, and nullopt lets the caller
    // tell that from a plain false.
    EXPECT_EQ(parse_yes_no("YES"), true);
    EXPECT_EQ(parse_yes_no("False"), false);
    EXPECT_EQ(parse_yes_no("1"), std::nullopt);
}

TEST(OpenSshOptions, EmptyTextResolvesToTheProfile) {
    // Lines holding only blanks or a carriage return count as empty, so they do not run into the
    // refusal of unknown keys.
    SessionProfile p = with_options(" \n\r\n  ");
    auto r = resolve_ssh_options(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->profile, p);
    EXPECT_FALSE(r->connect_timeout);
    EXPECT_TRUE(r->identity_files.empty());
    EXPECT_TRUE(r->pubkey_algorithms.empty());
    EXPECT_TRUE(r->disabled_methods.empty());
    EXPECT_FALSE(r->identities_only);
    // With no option given, the user is asked about an unknown host key.
    EXPECT_EQ(r->strict_host_key_checking, StrictHostKeyChecking::Ask);
}

TEST(OpenSshOptions, ResolvesTheSubset) {
    // For most keys the first line wins, so port 2222 beats the later 22, but IdentityFile lines
    // add up. PubkeyAcceptedAlgorithms is preferred to PubkeyAcceptedKeyTypes even though it comes
    // second here. The mix of line endings and of "=", quotes and blanks is deliberate: each form
    // must resolve alike.
    SessionProfile p = with_options(
        "Port 2222\r\nport 22\nIdentityFile a\nidentityfile b\nHostName=real.test\nUser \"bob\"\n"
        "ServerAliveInterval 30\nCompression yes\nForwardX11 yes\nForwardX11Trusted yes\n"
        "KexAlgorithms +diffie-hellman-group14-sha1\nCiphers ^aes128-ctr\nMACs -hmac-sha1\n"
        "HostKeyAlgorithms ssh-ed25519\nPubkeyAcceptedKeyTypes ssh-rsa\nPubkeyAcceptedAlgorithms rsa-sha2-256\n"
        "PreferredAuthentications password\nPubkeyAuthentication no\nPubkeyAuthentication no\n"
        "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nGSSAPIAuthentication no\n"
        "GSSAPIDelegateCredentials yes\nIdentitiesOnly yes\nStrictHostKeyChecking accept-new\nConnectTimeout 7\n"
        "UserKnownHostsFile ~/kh other\nCertificateFile ~/c.pub\nProxyJump none\nRequestTTY no\n"
        "DynamicForward 1080\nLocalForward 8080 dbhost:5432\nRemoteForward 0.0.0.0:9000   localhost:9000");
    // These values are set beforehand to show how options meet a filled-in profile: "ProxyJump
    // none" clears the jump host, the proxy command stays, and forwards are added to those already
    // there.
    p.proxy_jump = "bastion";
    p.proxy_command = "nc %h %p";
    p.forwards = "L|1:a:2\n";
    auto r = resolve_ssh_options(p);
    ASSERT_TRUE(r) << r.error();
    const SessionProfile& q = r->profile;
    EXPECT_EQ(q.port, 2222);
    EXPECT_EQ(r->identity_files, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(q.hostname, "real.test");
    EXPECT_EQ(q.username, "bob");
    EXPECT_EQ(q.keepalive_seconds, 30U);
    EXPECT_TRUE(q.compression && q.x11 && q.x11_trusted);
    EXPECT_EQ(q.kex, "+diffie-hellman-group14-sha1");
    EXPECT_EQ(q.ciphers, "^aes128-ctr");
    EXPECT_EQ(q.macs, "-hmac-sha1");
    EXPECT_EQ(q.host_algorithms, "ssh-ed25519");
    EXPECT_EQ(r->pubkey_algorithms, "rsa-sha2-256");
    EXPECT_EQ(q.auth_order, "password");
    // PubkeyAuthentication is switched off twice but listed once, and a "yes", as for passwords,
    // adds nothing.
    EXPECT_EQ(r->disabled_methods,
              (std::vector<std::string>{"publickey", "keyboard-interactive", "gssapi-with-mic"}));
    // "GSSAPIAuthentication no" acts in two places: it clears this flag and adds gssapi-with-mic
    // to the disabled methods. Delegation is a setting of its own and stays on.
    EXPECT_FALSE(q.gssapi);
    EXPECT_TRUE(q.gssapi_delegate);
    EXPECT_TRUE(r->identities_only);
    EXPECT_EQ(r->strict_host_key_checking, StrictHostKeyChecking::AcceptNew);
    EXPECT_EQ(r->connect_timeout, 7U);
    // The option names two files, and only the first is taken over.
    EXPECT_EQ(q.known_hosts_file, "~/kh");
    EXPECT_EQ(q.certificate_file, "~/c.pub");
    EXPECT_EQ(q.proxy_jump, "");
    EXPECT_EQ(q.proxy_command, "nc %h %p");
    EXPECT_FALSE(q.request_pty);
    // The added forwards follow the profile's own text after a newline. That text already ended in
    // one, which gives the empty line. The blanks between the two halves of a forward become a
    // single colon, however many there are.
    EXPECT_EQ(q.forwards, "L|1:a:2\n\nD|1080\nL|8080:dbhost:5432\nR|0.0.0.0:9000:localhost:9000");
}

TEST(OpenSshOptions, RequestTtyAutoLeavesTheProfile) {
    // Both starting values are tried, because with only one of them "auto" could not be told from
    // a fixed yes or no.
    for (bool start : {false, true}) {
        SessionProfile p = with_options("RequestTTY auto");
        p.request_pty = start;
        EXPECT_EQ(resolve_ssh_options(p)->profile.request_pty, start);
    }
    SessionProfile p = with_options("RequestTTY force");
    p.request_pty = false;
    EXPECT_TRUE(resolve_ssh_options(p)->profile.request_pty);
}

TEST(OpenSshOptions, RefusesWhatTheEngineCannotHonour) {
    // Every line is checked, even one that could not win: "port 99999" is refused although Port
    // 2222 comes before it. Several of these lines pass validate_openssh_options and are stopped
    // only here. "#Port" is refused as an unknown key.
    const std::pair<std::string, std::string> cases[] = {
        {"Port 2222\nport 99999", "the OpenSSH option port"},
        {"ServerAliveCountMax 3", "the OpenSSH option ServerAliveCountMax"},
        {"Host other", "the OpenSSH option Host"},
        {"Match host x", "the OpenSSH option Match"},
        {"Include ~/.ssh/extra", "the OpenSSH option Include"},
        {"Compresion yes", "the OpenSSH option Compresion"},
        {"UserKnownHostsFile none", "the OpenSSH option UserKnownHostsFile"},
        {"LocalForward 8080", "the OpenSSH option LocalForward"},
        {"Compression yes\nCompression maybe", "the OpenSSH option Compression"},
        {"#Port 22", "the OpenSSH option #Port"},
    };
    for (const auto& [options, reason] : cases) {
        auto r = resolve_ssh_options(with_options(options));
        ASSERT_FALSE(r) << options;
        // The reason names the key as typed but leaves out its value.
        EXPECT_EQ(r.error(), reason) << options;
    }
}

TEST(OpenSshOptions, EnvironmentLines) {
    struct Case {
        std::string options;
        std::vector<std::string> send;
        std::vector<std::pair<std::string, std::string>> set;
    };
    // A name repeated in SendEnv is kept once, at its first place. SetEnv keeps the first value,
    // so A stays 1, and splits at the first "=", so URL gets "a=b". An empty value as in "C=" is
    // allowed. Removal compares its pattern with the listed entries, so "-LC_*" takes away both
    // LC_* and LC_TIME.
    const Case cases[] = {
        {"SendEnv LANG LC_*", {"LANG", "LC_*"}, {}},
        {"SendEnv LANG\nsendenv LC_* LANG\nSendEnv=TZ", {"LANG", "LC_*", "TZ"}, {}},
        // "-" takes away the names it matches, given before it.
        {"SendEnv LANG LC_* LC_TIME\nSendEnv -LC_*", {"LANG"}, {}},
        {"SendEnv LANG LC_TIME LC_ALL\nSendEnv -LC_TIME", {"LANG", "LC_ALL"}, {}},
        {"SendEnv -LANG\nSendEnv LANG", {"LANG"}, {}},
        {"SetEnv A=1 B=two\nSetEnv A=again C=", {}, {{"A", "1"}, {"B", "two"}, {"C", ""}}},
        {"SetEnv GREETING=\"hello there\" X='a b'", {}, {{"GREETING", "hello there"}, {"X", "a b"}}},
        {"SetEnv URL=a=b", {}, {{"URL", "a=b"}}},
    };
    for (const auto& c : cases) {
        auto r = resolve_ssh_options(with_options(c.options));
        ASSERT_TRUE(r) << c.options << ": " << r.error();
        EXPECT_EQ(r->environment.send_patterns, c.send) << c.options;
        EXPECT_EQ(r->environment.set, c.set) << c.options;
    }
    // Each word needs a name and an "=". One bad word refuses the whole line, as the B after a
    // good A=1 shows.
    for (const char* refused : {"SetEnv NOVALUE", "SetEnv =x", "SetEnv A=1 B"}) {
        auto r = resolve_ssh_options(with_options(refused));
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error(), "the OpenSSH option SetEnv");
    }
}

TEST(OpenSshOptions, EnvironmentToSend) {
    EnvironmentOptions options;
    // TERM is the tab's terminal type, which the pseudo-terminal request
    // carries: never this program's own.
    add_send_env(options, "LANG LC_* TERM TERM?");
    // LC_TIME is also matched by LC_* above, so this sets up a clash between a fixed value and the
    // one in the environment.
    ASSERT_TRUE(add_set_env(options, "LC_TIME=C TZ=UTC"));
    // LANGUAGE and "lang" must not match LANG, since the whole name is compared and case counts.
    // "TERM?" needs one more character, so it picks TERMX. The entries without a name or without
    // "=" must be skipped.
    const std::vector<std::string> environment = {
        "HOME=/root", "LANG=ja_JP.UTF-8", "LC_TIME=en_GB.UTF-8", "LC_CTYPE=C.UTF-8", "LANGUAGE=ja",
        "TERMX=1", "TERM=xterm", "LC_=", "=odd", "no-equals", "lang=lower"};
    const std::vector<std::pair<std::string, std::string>> sent = environment_to_send(options, environment);
    // Matched variables come first, in the order of the environment and not of the patterns. The
    // SetEnv values follow. LC_TIME appears once, with the fixed value C in place of en_GB.UTF-8.
    const std::vector<std::pair<std::string, std::string>> wanted = {
        {"LANG", "ja_JP.UTF-8"}, {"LC_CTYPE", "C.UTF-8"}, {"TERMX", "1"}, {"LC_", ""}, {"LC_TIME", "C"}, {"TZ", "UTC"}};
    EXPECT_EQ(sent, wanted);
    // Without any patterns nothing leaves this machine.
    EXPECT_TRUE(environment_to_send({}, environment).empty());
}

TEST(OpenSshOptions, PatternMatch) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    // A pattern must cover the whole text, with "*" standing for any run, even an empty one, and
    // "?" for exactly one character. The last case has many stars and a final "b" that is never
    // found: a matcher that retries every way to split the text does far more work there before it
    // can say no.
    const Case cases[] = {
        {"LC_*", "LC_ALL", true},     {"LC_*", "LC_", true},        {"LC_*", "XLC_A", false},
        {"*", "", true},              {"?", "", false},             {"a?c", "abc", true},
        {"a*b*c", "axxbyyc", true},   {"a*b*c", "axxbyy", false},   {"*.example.com", "a.example.com", true},
        {"*.example.com", "example.com", false},                    {"lang", "LANG", false},
        {"***a", "bbba", true},       {"a*", "a", true},            {"", "", true},
        {"*a*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(openssh_pattern_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(OpenSshOptions, FindsTheFirstValue) {
    SessionProfile p = with_options("ciphers aes128-ctr\nCiphers aes256-ctr");
    // The key is found whatever its case, and the first of the two lines gives the value.
    EXPECT_EQ(find_openssh_option(p, "CIPHERS"), "aes128-ctr");
    EXPECT_EQ(find_openssh_option(p, "macs"), std::nullopt);
}

TEST(JumpHosts, ParsesItems) {
    struct Case {
        std::string item;
        std::optional<JumpHop> hop;
    };
    // The port defaults to 22. The user name ends at the last "@", so "a@b@bastion" gives user
    // "a@b". Brackets around an IPv6 address are removed, and they are what tells its colons from
    // the one before a port: "bastion:22:33" has none and is refused. A leading "-" is refused for
    // user and host alike.
    const Case cases[] = {
        {"bastion", JumpHop{"", "bastion", 22}},
        {"admin@bastion:2222", JumpHop{"admin", "bastion", 2222}},
        {"ssh://admin@[fe80::1]:22/", JumpHop{"admin", "fe80::1", 22}},
        {"[fe80::1]", JumpHop{"", "fe80::1", 22}},
        {"a@b@bastion", JumpHop{"a@b", "bastion", 22}},
        {"bastion:+22", JumpHop{"", "bastion", 22}},
        {"bastion:0", std::nullopt},
        {"bastion:", std::nullopt},
        {"-x", std::nullopt},
        {"-u@host", std::nullopt},
        {"[fe80::1", std::nullopt},
        {"[fe80::1]x", std::nullopt},
        {"bastion:22:33", std::nullopt},
        {"bad host", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto hop = parse_jump_host(c.item);
        if (c.hop) {
            ASSERT_TRUE(hop) << c.item;
            EXPECT_EQ(*hop, *c.hop) << c.item;
        } else {
            ASSERT_FALSE(hop) << c.item;
            // The message quotes the item exactly as given, so the user can find it in a longer
            // list.
            EXPECT_EQ(hop.error(), "Cannot understand the jump host '" + c.item + "' (use user@host:port).");
        }
    }
}

TEST(JumpHosts, ParsesLists) {
    // Blank text and "none" in any case mean no jump hosts, which is an empty list and not an
    // error.
    EXPECT_TRUE(parse_jump_hosts("  ")->empty());
    EXPECT_TRUE(parse_jump_hosts("NONE")->empty());
    auto two = parse_jump_hosts("a@one:2201 ,  two");
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<JumpHop>{{"a", "one", 2201}, {"", "two", 22}}));
    // An empty item between commas is an error and is not skipped, so a slip in the list cannot
    // silently drop a hop.
    EXPECT_EQ(parse_jump_hosts("one,,two").error(), "Cannot understand the jump host '' (use user@host:port).");
}

TEST(JumpHosts, HopProfiles) {
    SessionProfile p = with_options("Compression yes");
    p.proxy_jump = "one,two";
    p.proxy_command = "nc %h %p";
    // These are switched on for the target so that the checks below can show that a hop does not
    // take them over.
    p.compression = p.agent_forward = p.x11 = true;
    p.forwards = "D|1080";
    p.username = "target-user";
    // The last argument decides whether the hop keeps the proxy command: with true it stays, and
    // with false, as for the second hop below, it is cleared.
    SessionProfile first = jump_host_profile(p, {"", "one", 2201}, true);
    EXPECT_EQ(first.hostname, "one");
    EXPECT_EQ(first.port, 2201);
    // The hop names no user, and the target's user name must not be used in its place.
    EXPECT_EQ(first.username, "");
    EXPECT_EQ(first.proxy_jump, "");
    EXPECT_EQ(first.proxy_command, "nc %h %p");
    EXPECT_FALSE(first.compression || first.agent_forward || first.x11);
    EXPECT_EQ(first.forwards, "");
    // The option text is passed on whole, although the compression field itself was reset.
    EXPECT_EQ(first.ssh_options, "Compression yes");
    EXPECT_EQ(jump_host_profile(p, {"u", "two", 22}, false).proxy_command, "");
}

TEST(Forwards, SplitsAddresses) {
    auto [bind, rest] = split_forward_address("8080:dbhost:5432", 3);
    EXPECT_EQ(bind, "127.0.0.1");
    EXPECT_EQ(rest, (std::vector<std::string>{"8080", "dbhost", "5432"}));
    auto [bind2, rest2] = split_forward_address("0.0.0.0:8080:dbhost:5432", 3);
    EXPECT_EQ(bind2, "0.0.0.0");
    EXPECT_EQ(rest2, (std::vector<std::string>{"8080", "dbhost", "5432"}));
    auto [bind3, rest3] = split_forward_address("localhost:1080", 1);
    EXPECT_EQ(bind3, "localhost");
    EXPECT_EQ(rest3, (std::vector<std::string>{"1080"}));
}

TEST(ProfileCheckWithSsh, OptionLinesAndFipsRunInTheStoreCheck) {
    // This hooks the SSH checks into the store's own validation. The hook is shared by the whole
    // process, which is why the test takes it out again at the end.
    install_ssh_checks();
    SessionProfile p = with_options("Port 99999");
    EXPECT_EQ(validate_session_profile(p, true).error(),
              "Port needs a port number between 1 and 65535: Port 99999");
    p.ssh_options = "Port=2222\nCiphers chacha20-poly1305@openssh.com";
    // The same cipher is accepted here and refused once fips_algorithms is set, so only that flag
    // makes the difference.
    EXPECT_TRUE(validate_session_profile(p, true));
    p.fips_algorithms = true;
    EXPECT_EQ(validate_session_profile(p, true).error(),
              "FIPS mode: none of the ciphers set for this session are FIPS-approved "
              "(chacha20-poly1305@openssh.com).");
    // The options and the FIPS flag stay as they were, yet the profile passes: these checks apply
    // only to SSH sessions.
    p.protocol = Protocol::Telnet;
    EXPECT_TRUE(validate_session_profile(p, true));
    // An empty set of checks replaces the installed one, so tests that run later in this process
    // do not meet it.
    install_ssh_profile_checks({});
}

}  // namespace
}  // namespace kv
