// The five algorithm lists a session offers (key exchange, ciphers, MACs,
// host keys, accepted public keys), the FIPS-approved restriction, the
// profile check that uses it, the OpenSSH client's "-o" arguments for it,
// the expansion of OpenSSH's "+", "-" and "^" list modifiers (which libssh
// does not understand), and the probe of OpenSSL's FIPS provider.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/session_profile.hpp"
#include "ssh/openssh_options.hpp"

namespace kv {

class SshSession;

// Comma-separated names; empty leaves the library's default.
struct AlgorithmLists {
    std::string kex;
    std::string ciphers;
    std::string macs;
    std::string host_keys;
    std::string public_keys;
    bool operator==(const AlgorithmLists&) const = default;
};

enum class AlgorithmKind { Kex, Cipher, Mac, HostKey, PublicKey };

// The FIPS-approved names, in the order offered.
std::span<const std::string_view> fips_kex();
std::span<const std::string_view> fips_ciphers();
std::span<const std::string_view> fips_macs();
std::span<const std::string_view> fips_keys();  // host keys and public keys
std::span<const std::string_view> fips_ca_signatures();

// The list cut to approved names (modifiers as OpenSSH reads them); none
// when nothing approved is left.
std::optional<std::string> restrict_algorithms(std::string_view list, std::span<const std::string_view> approved);

// The lists of one host: the first four from the profile, the public-key
// list from the resolved options; with FIPS on, each restricted, and a list
// left empty refused ("FIPS mode: none of the … are FIPS-approved (…).").
std::expected<AlgorithmLists, std::string> select_algorithms(const SessionProfile& profile,
                                                             const ResolvedSshOptions& resolved);

// The FIPS problem of a profile, or none (always none with FIPS off).
std::optional<std::string> validate_ssh_settings(const SessionProfile& profile);

// A copy whose four list fields take the first "KexAlgorithms", "Ciphers",
// "MACs" and "HostKeyAlgorithms" option lines where they are given.
SessionProfile profile_with_algorithm_options(const SessionProfile& profile);

// The sixteen "-o" arguments that hold an OpenSSH client to the approved
// lists; empty with FIPS off.
std::vector<std::string> openssh_algorithm_args(const SessionProfile& profile);

// What libssh offers by default and everything it can speak, per kind.
std::span<const std::string_view> library_default_algorithms(AlgorithmKind kind);
std::span<const std::string_view> library_supported_algorithms(AlgorithmKind kind);

// A list as libssh takes it: "+names" appends to the library's default,
// "-names" removes from it (OpenSSH wildcards * and ? allowed), "^names"
// puts them first; names the library cannot speak are dropped. A list that
// ends empty gives the sentence "None of the LABEL in 'LIST' are supported."
std::expected<std::string, std::string> expand_algorithm_list(AlgorithmKind kind, std::string_view list);

// Sets every non-empty list on the session (ciphers and MACs both ways),
// modifiers expanded first; with `fips` the minimum RSA key size is 2048.
std::expected<void, std::string> apply_algorithm_lists(SshSession& session, const AlgorithmLists& lists, bool fips);

// Whether OpenSSL's FIPS provider is active in this process; computed once.
bool fips_provider_active();
bool cached_fips_provider_active();
// A function of the OpenSSL library already loaded into the process, or null.
void* find_libcrypto_function(const char* name);

}  // namespace kv
