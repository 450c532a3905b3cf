/*
 * Checks how algorithm lists from a session profile are resolved, first as plain strings and then
 * against real peers. Text from the profile and its option lines is restricted to the FIPS tables
 * or expanded against the library's tables; the result is then set on an SshSession or turned into
 * arguments for the OpenSSH client. The peer tests connect to a local sshd and compare its log or
 * its refusal with what was offered. The client tests let ssh itself report how it reads the
 * arguments, and they install the SSH services first and replace them with an empty set at the
 * end.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "ssh/algorithms.hpp"
#include "ssh/install.hpp"
#include "ssh/session.hpp"
#include "support/sshd_fixture.hpp"
#include "transport/connect.hpp"
#include "transport/process_session.hpp"
#include "transport/ssh_services.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Puts a comma before each name once there is text in front of it, so "a" and "b" give "a,b" and
// no names give an empty string.
std::string joined(std::span<const std::string_view> names) {
    std::string out;
    for (auto n : names) out += (out.empty() ? "" : ",") + std::string(n);
    return out;
}

TEST(Algorithms, RestrictToApproved) {
    // An empty or blank list means the whole approved list, "-" removes names from it, and "+"
    // with an unapproved name leaves it unchanged. A plain list keeps its order and its duplicates
    // but loses what is not approved: of "hmac-sha2-512, hmac-sha1 ,hmac-sha2-512" both outer
    // names remain. No value comes back when nothing is left, and names are compared with case, so
    // "HMAC-SHA2-256" matches nothing.
    const std::pair<std::string, std::optional<std::string>> mac_cases[] = {
        {"", joined(fips_macs())},
        {"  ", joined(fips_macs())},
        {"-hmac-sha2-512,hmac-sha2-256", "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com"},
        {"+hmac-sha1", joined(fips_macs())},
        {"hmac-sha1", std::nullopt},
        {"hmac-sha2-512, hmac-sha1 ,hmac-sha2-512", "hmac-sha2-512,hmac-sha2-512"},
        {"-hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512", std::nullopt},
        {"HMAC-SHA2-256", std::nullopt},
    };
    for (const auto& [list, expected] : mac_cases) EXPECT_EQ(restrict_algorithms(list, fips_macs()), expected) << list;

    // "^" moves names to the front: rsa-sha2-256 leads and is not repeated further on, while
    // ssh-ed25519 is dropped because it is not approved.
    auto keys = restrict_algorithms("^rsa-sha2-256,ssh-ed25519", fips_keys());
    ASSERT_TRUE(keys);
    std::string rest;
    for (auto n : fips_keys())
        if (n != "rsa-sha2-256") rest += "," + std::string(n);
    EXPECT_EQ(*keys, "rsa-sha2-256" + rest);
    EXPECT_EQ(restrict_algorithms("+sntrup761x25519-sha512", fips_kex()), joined(fips_kex()));
}

TEST(Algorithms, SelectWithAndWithoutFips) {
    SessionProfile p;
    p.kex = " +curve25519-sha256 ";
    p.ciphers = "";
    p.macs = "hmac-sha1";
    // The public key algorithms are read from the resolved options, while the other four lists are
    // set in the profile.
    ResolvedSshOptions resolved{p};
    resolved.pubkey_algorithms = " ssh-ed25519 ";
    auto plain = select_algorithms(p, resolved);
    ASSERT_TRUE(plain);
    // Without FIPS mode the lists are only trimmed: the "+" is not expanded, an empty list stays
    // empty, and hmac-sha1 is not refused.
    EXPECT_EQ(*plain, (AlgorithmLists{"+curve25519-sha256", "", "hmac-sha1", "", "ssh-ed25519"}));

    p.fips_algorithms = true;
    // The earlier "hmac-sha1" has to go, since on its own it would make the whole selection fail
    // in FIPS mode. The "+curve25519-sha256" can stay, because adding an unapproved name still
    // leaves the approved list.
    p.macs = "";
    resolved.pubkey_algorithms = "";
    auto fips = select_algorithms(p, resolved);
    ASSERT_TRUE(fips);
    EXPECT_EQ(fips->kex, joined(fips_kex()));
    EXPECT_EQ(fips->ciphers, "aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr");
    EXPECT_EQ(fips->host_keys, joined(fips_keys()));
    EXPECT_EQ(fips->public_keys, joined(fips_keys()));

    // Each case spoils a single list, and the error must name that list and quote its text without
    // the surrounding spaces.
    const std::pair<std::function<void(SessionProfile&, ResolvedSshOptions&)>, std::string> refusals[] = {
        {[](SessionProfile& q, ResolvedSshOptions&) { q.kex = "curve25519-sha256"; },
         "FIPS mode: none of the key exchange methods set for this session are FIPS-approved (curve25519-sha256)."},
        {[](SessionProfile& q, ResolvedSshOptions&) { q.ciphers = " chacha20-poly1305@openssh.com "; },
         "FIPS mode: none of the ciphers set for this session are FIPS-approved (chacha20-poly1305@openssh.com)."},
        {[](SessionProfile& q, ResolvedSshOptions&) { q.macs = "hmac-sha1"; },
         "FIPS mode: none of the MAC algorithms set for this session are FIPS-approved (hmac-sha1)."},
        {[](SessionProfile& q, ResolvedSshOptions&) { q.host_algorithms = "ssh-ed25519"; },
         "FIPS mode: none of the host key algorithms set for this session are FIPS-approved (ssh-ed25519)."},
        {[](SessionProfile&, ResolvedSshOptions& r) { r.pubkey_algorithms = "ssh-rsa"; },
         "FIPS mode: none of the public key algorithms set for this session are FIPS-approved (ssh-rsa)."},
    };
    for (const auto& [change, text] : refusals) {
        // A fresh copy of the accepted profile for every case keeps one case's bad list from
        // causing the next one's error.
        SessionProfile q = p;
        ResolvedSshOptions r{q};
        change(q, r);
        auto selected = select_algorithms(q, r);
        ASSERT_FALSE(selected) << text;
        EXPECT_EQ(selected.error(), text);
    }
}

TEST(Algorithms, SettingsCheckReadsOptionLinesEvenWhenResolutionFails) {
    SessionProfile p;
    p.fips_algorithms = true;
    // Empty lists are fine in FIPS mode, because they stand for the approved ones.
    EXPECT_EQ(validate_ssh_settings(p), std::nullopt);
    p.ssh_options = "ServerAliveCountMax 3\nMACs hmac-sha1";  // the engine refuses it; the check still looks
    EXPECT_EQ(validate_ssh_settings(p),
              "FIPS mode: none of the MAC algorithms set for this session are FIPS-approved (hmac-sha1).");
    // This is OpenSSH's older name for PubkeyAcceptedAlgorithms, and the check has to treat it as
    // the same list.
    p.ssh_options = "PubkeyAcceptedKeyTypes ssh-rsa";
    EXPECT_EQ(validate_ssh_settings(p),
              "FIPS mode: none of the public key algorithms set for this session are FIPS-approved (ssh-rsa).");
    // The option line is still ssh-rsa; it passes now because the lists are judged only in FIPS
    // mode.
    p.fips_algorithms = false;
    EXPECT_EQ(validate_ssh_settings(p), std::nullopt);
}

TEST(Algorithms, OpenSshArgumentsInFipsMode) {
    SessionProfile p;
    EXPECT_TRUE(openssh_algorithm_args(p).empty());
    p.fips_algorithms = true;
    // Unlike select_algorithms(), which refuses a cipher list with nothing approved in it, the
    // argument builder falls back to the full approved list, as the expected Ciphers value shows.
    p.ciphers = "chacha20-poly1305@openssh.com";
    p.ssh_options = "MACs -hmac-sha2-512\nPubkeyAcceptedAlgorithms rsa-sha2-512";
    auto args = openssh_algorithm_args(p);
    // The vectors are compared element by element, so the order of the options is part of the
    // check.
    const std::vector<std::string> expected{
        "-o", "KexAlgorithms=" + joined(fips_kex()),
        "-o", "Ciphers=" + joined(fips_ciphers()),
        "-o", "MACs=hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256",
        "-o", "HostKeyAlgorithms=" + joined(fips_keys()),
        "-o", "PubkeyAcceptedAlgorithms=rsa-sha2-512",
        "-o", "HostbasedAcceptedAlgorithms=" + joined(fips_keys()),
        "-o", "CASignatureAlgorithms=" + joined(fips_ca_signatures()),
        "-o", "RequiredRSASize=2048",
    };
    EXPECT_EQ(args, expected);
}

TEST(Algorithms, ModifiersExpandAgainstTheLibrary) {
    std::string default_macs = joined(library_default_algorithms(AlgorithmKind::Mac));
    // Modifiers work on the library's defaults. "+" appends a name unless it is already there, and
    // "-" accepts wildcards, so "-hmac-sha2-512*" removes the -etm form too. "^" puts its names
    // first in the order written, then the remaining defaults without repeats. A plain list drops
    // names the library does not support, and a list that ends up empty is an error that quotes
    // the original text.
    const std::tuple<AlgorithmKind, std::string, std::expected<std::string, std::string>> cases[] = {
        {AlgorithmKind::Mac, "+hmac-sha1", default_macs + ",hmac-sha1"},
        {AlgorithmKind::Mac, "+hmac-sha2-256", default_macs},
        {AlgorithmKind::Mac, "-hmac-sha2-512*", "hmac-sha2-256-etm@openssh.com,hmac-sha2-256"},
        {AlgorithmKind::Mac, "^hmac-sha1,hmac-sha2-512", "hmac-sha1,hmac-sha2-512,hmac-sha2-256-etm@openssh.com,"
                                                         "hmac-sha2-512-etm@openssh.com,hmac-sha2-256"},
        {AlgorithmKind::Mac, "hmac-md5,hmac-sha2-256", "hmac-sha2-256"},
        {AlgorithmKind::Mac, "hmac-md5", std::unexpected("None of the MAC algorithms in 'hmac-md5' are supported.")},
        {AlgorithmKind::Mac, "-hmac-*", std::unexpected("None of the MAC algorithms in '-hmac-*' are supported.")},
        {AlgorithmKind::Cipher, "-chacha20-poly1305@openssh.com,aes*-gcm@openssh.com",
         "aes256-ctr,aes192-ctr,aes128-ctr"},
        {AlgorithmKind::Kex, "+diffie-hellman-group14-sha1",
         joined(library_default_algorithms(AlgorithmKind::Kex)) + ",diffie-hellman-group14-sha1"},
        {AlgorithmKind::HostKey, "ssh-rsa,ssh-dss", "ssh-rsa"},
    };
    for (const auto& [kind, list, expected] : cases) EXPECT_EQ(expand_algorithm_list(kind, list), expected) << list;
}

// Every name of the tables is one libssh accepts alone, so an expanded list
// never carries a name the library would refuse.
TEST(Algorithms, TablesMatchTheLibrary) {
    // This session never connects; it only serves to have libssh judge the names passed to
    // set_option().
    auto session = SshSession::create();
    ASSERT_TRUE(session);
    using namespace ssh_option;
    // Ciphers are tried in the client-to-server direction and MACs in the server-to-client
    // direction, one option standing for each kind.
    const std::pair<AlgorithmKind, std::function<SshOption(std::string)>> kinds[] = {
        {AlgorithmKind::Kex, [](std::string v) { return SshOption(KeyExchange{v}); }},
        {AlgorithmKind::Cipher, [](std::string v) { return SshOption(CiphersCS{v}); }},
        {AlgorithmKind::Mac, [](std::string v) { return SshOption(HmacSC{v}); }},
        {AlgorithmKind::HostKey, [](std::string v) { return SshOption(HostKeys{v}); }},
        {AlgorithmKind::PublicKey, [](std::string v) { return SshOption(PublicKeyAcceptedTypes{v}); }},
    };
    for (const auto& [kind, make] : kinds) {
        for (auto name : library_supported_algorithms(kind))
            EXPECT_TRUE(session->set_option(make(std::string(name)))) << name;
        for (auto name : library_default_algorithms(kind)) {
            // A default outside the supported table would let an expanded list carry a name that
            // the first loop never tried.
            auto supported = library_supported_algorithms(kind);
            EXPECT_NE(std::ranges::find(supported, name), supported.end()) << name;
        }
    }
    // The approved keys are a table of their own, so the loops above do not cover them.
    for (auto name : fips_keys()) EXPECT_TRUE(session->set_option(HostKeys{std::string(name)})) << name;
    EXPECT_FALSE(session->set_option(CiphersCS{"+aes128-cbc"}));  // why the engine expands modifiers itself
}

TEST(Algorithms, FipsProbeAnswersOnce) {
    // Whether a FIPS provider is active depends on the machine, so the test can only ask that the
    // second answer equals the first.
    bool first = cached_fips_provider_active();
    EXPECT_EQ(cached_fips_provider_active(), first);
    // The function belongs to OpenSSL 3's provider interface. A name that does not exist must give
    // a null pointer, which callers can test for.
    EXPECT_NE(find_libcrypto_function("OSSL_PROVIDER_available"), nullptr);
    EXPECT_EQ(find_libcrypto_function("no_such_function_here"), nullptr);
}

const std::string& login_name() { return test::login_user(); }

// The server's log shows what was negotiated; offering one name per list
// (through modifiers) must make the server pick exactly those.
TEST(AlgorithmsPeer, TheServerNegotiatesWhatWasOffered) {
    test::SshdOptions options;
    // With two host key types on the server, getting the ECDSA key shows that the client's list
    // made the choice.
    options.host_key_types = {"ed25519", "ecdsa"};
    auto server = test::SshdServer::start(options);
    ASSERT_TRUE(server) << server.error();
    SessionProfile p;
    // The leading "-" applies to the whole comma-separated list, wildcards included. What it
    // leaves of the defaults must lead the server to diffie-hellman-group14-sha256.
    p.kex = "-curve25519*,ecdh-*,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
            "diffie-hellman-group-exchange-sha256";
    p.ciphers = "aes192-ctr";
    // SSH picks the first name in the client's list that the server also supports, so moving this
    // one to the front is enough to select it.
    p.macs = "^hmac-sha2-512";
    p.host_algorithms = "ecdsa-sha2-nistp256";
    ResolvedSshOptions resolved{p};
    auto lists = select_algorithms(p, resolved);
    ASSERT_TRUE(lists);
    auto session = SshSession::create();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->set_option(ssh_option::Hostname{"127.0.0.1"}));
    ASSERT_TRUE(session->set_option(ssh_option::Port{(*server)->port()}));
    // Keeps libssh from reading the ssh configuration files of the machine, which could change the
    // lists under test.
    ASSERT_TRUE(session->set_option(ssh_option::ProcessConfig{false}));
    ASSERT_TRUE(session->set_option(ssh_option::User{login_name()}));
    ASSERT_TRUE(session->set_option(ssh_option::KnownHosts{((*server)->home() / "kh").string()}));
    ASSERT_TRUE(apply_algorithm_lists(*session, *lists, false));
    auto connected = session->connect();
    ASSERT_TRUE(connected) << connected.error().text();
    // The server writes its log in its own time, so a finished connect() does not mean that the
    // lines are there yet.
    ASSERT_TRUE((*server)->wait_for_log("kex: server->client cipher"));
    std::string log = (*server)->log_text();
    EXPECT_NE(log.find("kex: algorithm: diffie-hellman-group14-sha256"), std::string::npos) << log;
    EXPECT_NE(log.find("kex: host key algorithm: ecdsa-sha2-nistp256"), std::string::npos) << log;
    EXPECT_NE(log.find("kex: client->server cipher: aes192-ctr MAC: hmac-sha2-512 "), std::string::npos) << log;
    auto key = session->server_public_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->type_name(), "ecdsa-sha2-nistp256");
}

TEST(AlgorithmsPeer, FipsListsReachTheServer) {
    auto server = test::SshdServer::start();  // an Ed25519 host key only
    ASSERT_TRUE(server) << server.error();
    SessionProfile p;
    p.fips_algorithms = true;
    // One approved cipher remains after the restriction, so the selection succeeds and the failure
    // below comes from the host key.
    p.ciphers = "chacha20-poly1305@openssh.com,aes128-ctr";
    ResolvedSshOptions resolved{p};
    auto lists = select_algorithms(p, resolved);
    ASSERT_TRUE(lists);
    auto session = SshSession::create();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->set_option(ssh_option::Hostname{"127.0.0.1"}));
    ASSERT_TRUE(session->set_option(ssh_option::Port{(*server)->port()}));
    ASSERT_TRUE(session->set_option(ssh_option::ProcessConfig{false}));
    ASSERT_TRUE(apply_algorithm_lists(*session, *lists, true));
    // No approved host key type matches the server's only key.
    auto connected = session->connect();
    ASSERT_FALSE(connected);
    // The error must name the key type the server offered, so that the user can see why nothing
    // matched.
    EXPECT_NE(connected.error().message.find("ssh-ed25519"), std::string::npos) << connected.error().text();
}

// Options of the OpenSSH client's command line, as `ssh -G` reads them.
std::map<std::string, std::string> ssh_g(const SessionProfile& profile) {
    // "-G" makes ssh print its settings without connecting, and "-F /dev/null" keeps the user's
    // and the system's configuration out of the result.
    std::vector<std::string> argv{"ssh", "-G", "-F", "/dev/null"};
    openssh_options(profile, argv);
    argv.push_back("-p");
    argv.push_back("2022");
    // The destination comes last, after all the options.
    argv.push_back("host.test");
    auto ran = test::run_tool(argv);
    EXPECT_EQ(ran.status, 0) << ran.output;
    std::map<std::string, std::string> seen;
    std::istringstream lines(ran.output);
    std::string line;
    while (std::getline(lines, line)) {
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        // The keyword ends at the first space and the rest is its value. emplace() keeps the first
        // value when a keyword is printed more than once.
        seen.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return seen;
}

TEST(OpenSshClientArguments, MatchWhatTheClientReads) {
    install_ssh_support();
    SessionProfile p;
    p.hostname = "host.test";
    p.ssh_options = "ServerAliveInterval 30\nConnectTimeout 9";
    p.compression = true;
    p.kex = "diffie-hellman-group16-sha512";
    p.proxy_jump = "jumper.test:2200";
    // ssh prints keywords in lower case, so the lookups are in lower case too. A missing keyword
    // reads as an empty string and fails its comparison.
    auto plain = ssh_g(p);
    EXPECT_EQ(plain["serveraliveinterval"], "30");
    EXPECT_EQ(plain["connecttimeout"], "9");
    EXPECT_EQ(plain["compression"], "yes");
    EXPECT_EQ(plain["kexalgorithms"], "diffie-hellman-group16-sha512");
    EXPECT_EQ(plain["proxyjump"], "jumper.test:2200");

    p.fips_algorithms = true;
    // Nothing in this list is approved, so the client must be given the full approved ciphers,
    // while the approved key exchange set above stays as it is.
    p.ciphers = "chacha20-poly1305@openssh.com";
    p.ssh_options = "MACs hmac-sha2-256\nServerAliveInterval 30";
    auto fips = ssh_g(p);
    EXPECT_EQ(fips["kexalgorithms"], "diffie-hellman-group16-sha512");
    EXPECT_EQ(fips["ciphers"], joined(fips_ciphers()));
    EXPECT_EQ(fips["macs"], "hmac-sha2-256");
    EXPECT_EQ(fips["hostkeyalgorithms"], joined(fips_keys()));
    EXPECT_EQ(fips["pubkeyacceptedalgorithms"], joined(fips_keys()));
    EXPECT_EQ(fips["hostbasedacceptedalgorithms"], joined(fips_keys()));
    EXPECT_EQ(fips["casignaturealgorithms"], joined(fips_ca_signatures()));
    EXPECT_EQ(fips["requiredrsasize"], "2048");
    EXPECT_EQ(fips["serveraliveinterval"], "30");
    // Replaces the installed services with an empty set, so that they do not carry over into later
    // tests in the same process.
    register_ssh_services({});
}

TEST(OpenSshClientArguments, EngineReasonComesFromResolution) {
    install_ssh_support();
    SessionProfile p;
    p.ssh_options = "ServerAliveCountMax 3";
    // The function returns the reason why a profile needs the OpenSSH client, or no value when the
    // built-in engine can handle it.
    auto reason = ssh_transport_table()->openssh_reason;
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason(p), "the OpenSSH option ServerAliveCountMax");
    p.ssh_options = "Compression yes";
    EXPECT_EQ(reason(p), std::nullopt);
    // Agent forwarding goes to the OpenSSH client from the option text as
    // from the session's own field.
    p.ssh_options = "ForwardAgent yes";
    EXPECT_EQ(reason(p), "agent forwarding");
    p.protocol = Protocol::Ssh2;
    // Even an explicit choice of the built-in engine gives way while there is a reason for
    // OpenSSH; once forwarding is "no", the same choice is honoured.
    p.ssh_engine = SshEngine::Builtin;
    EXPECT_FALSE(use_builtin_engine(p, *ssh_transport_table()));
    p.ssh_options = "ForwardAgent no";
    EXPECT_EQ(reason(p), std::nullopt);
    EXPECT_TRUE(use_builtin_engine(p, *ssh_transport_table()));
    register_ssh_services({});
}

}  // namespace
}  // namespace kv
