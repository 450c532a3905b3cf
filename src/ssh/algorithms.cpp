/*
 * Works out which SSH algorithm names a session offers and hands them to libssh or, as -o options,
 * to OpenSSH. With FIPS on, select_algorithms first narrows each list to an approved table;
 * apply_algorithm_lists then has expand_algorithm_list resolve the leading +, - or ^ against
 * libssh's defaults and drop unsupported names before it sets the session options. The five lists
 * keep one order throughout: key exchange, ciphers, MACs, host keys, public keys. The last
 * functions ask the OpenSSL already loaded in the process whether its FIPS provider is in use.
 */
#include "ssh/algorithms.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "ssh/session.hpp"
#include "config/field_parsers.hpp"

namespace kv {

namespace {

using Names = std::span<const std::string_view>;

// The order within these approved tables matters: restrict_algorithms returns them in this order
// when the session names no list, and in SSH the client's order is its preference.
constexpr std::string_view kFipsKex[] = {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
                                         "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512",
                                         "diffie-hellman-group18-sha512"};
constexpr std::string_view kFipsCiphers[] = {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "aes256-ctr",
                                             "aes192-ctr", "aes128-ctr"};
constexpr std::string_view kFipsMacs[] = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                                          "hmac-sha2-256", "hmac-sha2-512"};
// Used for host keys, for public keys and for host-based login, with the certificate forms first.
constexpr std::string_view kFipsKeys[] = {
    "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com",
    "rsa-sha2-256-cert-v01@openssh.com",        "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",                      "ecdsa-sha2-nistp521",
    "rsa-sha2-512",                             "rsa-sha2-256"};
// No certificate names here, because these are the signatures a CA may put on a certificate.
constexpr std::string_view kFipsCaSignatures[] = {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                                  "rsa-sha2-512", "rsa-sha2-256"};

// libssh 0.10 (OpenSSL build): what it offers unless told otherwise, and
// everything it accepts in a list.
constexpr std::string_view kDefaultKex[] = {
    "curve25519-sha256",  "curve25519-sha256@libssh.org",  "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",            "diffie-hellman-group18-sha512",
    "diffie-hellman-group16-sha512", "diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha256"};
// The defaults plus three SHA-1 methods at the end. Those are offered only when a list names them.
constexpr std::string_view kSupportedKex[] = {
    "curve25519-sha256",  "curve25519-sha256@libssh.org",  "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",            "diffie-hellman-group18-sha512",
    "diffie-hellman-group16-sha512", "diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha256",
    "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1", "diffie-hellman-group-exchange-sha1"};
constexpr std::string_view kDefaultCiphers[] = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
                                                "aes128-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr"};
// Adds the CBC ciphers to the defaults; as with key exchange, a list has to name them.
constexpr std::string_view kSupportedCiphers[] = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
                                                  "aes128-gcm@openssh.com", "aes256-ctr", "aes192-ctr",
                                                  "aes128-ctr", "aes256-cbc", "aes192-cbc", "aes128-cbc",
                                                  "3des-cbc"};
constexpr std::string_view kDefaultMacs[] = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                                             "hmac-sha2-256", "hmac-sha2-512"};
constexpr std::string_view kSupportedMacs[] = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                                               "hmac-sha1-etm@openssh.com",     "hmac-sha2-256",
                                               "hmac-sha2-512",                 "hmac-sha1"};
// Unlike the public key defaults below, these hold no certificate names. A list can still ask for
// them, since kSupportedKeys contains them.
constexpr std::string_view kDefaultHostKeys[] = {
    "ssh-ed25519",  "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", "rsa-sha2-512", "rsa-sha2-256"};
constexpr std::string_view kDefaultPublicKeys[] = {
    "ssh-ed25519-cert-v01@openssh.com",         "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "sk-ssh-ed25519-cert-v01@openssh.com",      "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "rsa-sha2-512-cert-v01@openssh.com",        "rsa-sha2-256-cert-v01@openssh.com",
    "ssh-ed25519",                              "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp384",                      "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com",               "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",                             "rsa-sha2-256"};
// Shared by host keys and public keys. Beyond the public key defaults it holds ssh-rsa and its
// certificate form.
constexpr std::string_view kSupportedKeys[] = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",
    "rsa-sha2-256",
    "ssh-rsa",
    "ssh-ed25519-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "sk-ssh-ed25519-cert-v01@openssh.com",
    "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "rsa-sha2-512-cert-v01@openssh.com",
    "rsa-sha2-256-cert-v01@openssh.com",
    "ssh-rsa-cert-v01@openssh.com"};

// Indexed both by the value of an AlgorithmKind and by the loop in select_algorithms, so its order
// has to match the enumerators and the arrays there.
constexpr std::string_view kLabels[] = {"key exchange methods", "ciphers", "MAC algorithms", "host key algorithms",
                                        "public key algorithms"};

// Empty items vanish: "a, ,b" gives "a" and "b".
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    for (std::string_view item : split_fields(text, ',')) {
        item = trim(item);
        if (!item.empty()) items.emplace_back(item);
    }
    return items;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

std::string join(Names names) {
    std::string out;
    for (auto name : names) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

bool contains(Names names, std::string_view name) { return std::ranges::find(names, name) != names.end(); }
bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// The names in the list are the patterns here, whereas contains() compares whole names exactly.
bool matches_any(const std::vector<std::string>& patterns, std::string_view name) {
    return std::ranges::any_of(patterns, [&](const std::string& p) { return openssh_pattern_match(p, name); });
}

std::string_view label(AlgorithmKind kind) { return kLabels[static_cast<int>(kind)]; }

}  // namespace

Names fips_kex() { return kFipsKex; }
Names fips_ciphers() { return kFipsCiphers; }
Names fips_macs() { return kFipsMacs; }
Names fips_keys() { return kFipsKeys; }
Names fips_ca_signatures() { return kFipsCaSignatures; }

Names library_default_algorithms(AlgorithmKind kind) {
    switch (kind) {
        case AlgorithmKind::Kex:
            return kDefaultKex;
        case AlgorithmKind::Cipher:
            return kDefaultCiphers;
        case AlgorithmKind::Mac:
            return kDefaultMacs;
        case AlgorithmKind::HostKey:
            return kDefaultHostKeys;
        case AlgorithmKind::PublicKey:
            return kDefaultPublicKeys;
    }
    // Reached only by a value outside the enumerators; the empty list then makes
    // expand_algorithm_list fail.
    return {};
}

Names library_supported_algorithms(AlgorithmKind kind) {
    switch (kind) {
        case AlgorithmKind::Kex:
            return kSupportedKex;
        case AlgorithmKind::Cipher:
            return kSupportedCiphers;
        case AlgorithmKind::Mac:
            return kSupportedMacs;
        case AlgorithmKind::HostKey:
        case AlgorithmKind::PublicKey:
            return kSupportedKeys;
    }
    return {};
}

std::optional<std::string> restrict_algorithms(std::string_view list, Names approved) {
    list = trim(list);
    if (list.empty()) return join(approved);
    std::vector<std::string> result;
    char modifier = list.front();
    if (modifier == '+' || modifier == '-' || modifier == '^') {
        auto items = split_list(list.substr(1));
        // Adding can change nothing: approved names are in the table already and others are not
        // allowed in.
        if (modifier == '+') return join(approved);
        if (modifier == '^')
            for (const auto& item : items)
                if (contains(approved, item)) result.push_back(item);
        // Serves both remaining modifiers. For '-' it is the whole result; for '^' it follows the
        // names moved to the front. "^hmac-sha2-512,hmac-sha1" against the FIPS MACs puts
        // hmac-sha2-512 first, drops hmac-sha1, and then gives the other three in table order.
        for (auto name : approved)
            if (!contains(items, name)) result.emplace_back(name);
    } else {
        for (const auto& item : split_list(list))
            if (contains(approved, item)) result.push_back(item);
    }
    if (result.empty()) return std::nullopt;
    return join(result);
}

std::expected<AlgorithmLists, std::string> select_algorithms(const SessionProfile& profile,
                                                             const ResolvedSshOptions& resolved) {
    // The same order as kLabels, approved and the fields filled below. The public key list comes
    // from the resolved options, the other four from the profile.
    const std::string_view texts[] = {trim(profile.kex), trim(profile.ciphers), trim(profile.macs),
                                      trim(profile.host_algorithms), trim(resolved.pubkey_algorithms)};
    // Without FIPS the texts go on as written, modifiers included; expand_algorithm_list
    // interprets them later.
    if (!profile.fips_algorithms)
        return AlgorithmLists{std::string(texts[0]), std::string(texts[1]), std::string(texts[2]),
                              std::string(texts[3]), std::string(texts[4])};
    const Names approved[] = {kFipsKex, kFipsCiphers, kFipsMacs, kFipsKeys, kFipsKeys};
    std::string lists[5];
    for (int i = 0; i < 5; ++i) {
        // An empty text cannot fail here, since it yields the whole table. The error therefore
        // always has a list from the session to quote.
        auto restricted = restrict_algorithms(texts[i], approved[i]);
        if (!restricted)
            return std::unexpected("FIPS mode: none of the " + std::string(kLabels[i]) +
                                   " set for this session are FIPS-approved (" + std::string(texts[i]) + ").");
        lists[i] = std::move(*restricted);
    }
    return AlgorithmLists{lists[0], lists[1], lists[2], lists[3], lists[4]};
}

// An OpenSSH option overrides the matching profile field, and a field without such an option keeps
// its value. The changes go into a clone, so the caller's profile stays as it was.
SessionProfile profile_with_algorithm_options(const SessionProfile& profile) {
    SessionProfile p = clone_session_profile(profile);
    if (auto v = find_openssh_option(profile, "kexalgorithms")) p.kex = *v;
    if (auto v = find_openssh_option(profile, "ciphers")) p.ciphers = *v;
    if (auto v = find_openssh_option(profile, "macs")) p.macs = *v;
    if (auto v = find_openssh_option(profile, "hostkeyalgorithms")) p.host_algorithms = *v;
    return p;
}

namespace {

// PubkeyAcceptedKeyTypes is OpenSSH's older name for the same option, so it counts only when the
// newer one is absent. An empty result stands for no choice and leads to the full FIPS table.
std::string option_public_keys(const SessionProfile& profile) {
    if (auto v = find_openssh_option(profile, "pubkeyacceptedalgorithms")) return *v;
    if (auto v = find_openssh_option(profile, "pubkeyacceptedkeytypes")) return *v;
    return {};
}

}  // namespace

std::optional<std::string> validate_ssh_settings(const SessionProfile& profile) {
    // Only the FIPS restriction can refuse a list in select_algorithms, so there is nothing to
    // check without it.
    if (!profile.fips_algorithms) return std::nullopt;
    auto resolved = resolve_ssh_options(profile);
    if (!resolved) {
        // When the options cannot be resolved, the lists are still checked, using the options
        // found directly in the profile. The resolving error itself is not reported from here.
        ResolvedSshOptions fallback{profile_with_algorithm_options(profile)};
        fallback.pubkey_algorithms = option_public_keys(profile);
        resolved = std::move(fallback);
    }
    // The lists are thrown away; all that matters here is whether the selection fails.
    auto selected = select_algorithms(resolved->profile, *resolved);
    if (!selected) return selected.error();
    return std::nullopt;
}

// Empty without FIPS, which leaves OpenSSH's own choice in force. With it, each list is narrowed
// by the same tables that select_algorithms uses.
std::vector<std::string> openssh_algorithm_args(const SessionProfile& profile) {
    if (!profile.fips_algorithms) return {};
    SessionProfile p = profile_with_algorithm_options(profile);
    auto restricted = [](std::string_view list, Names approved) {
        // This function has no way to report an error, so a list without an approved name is
        // replaced by the whole table. It is validate_ssh_settings that tells the user about such
        // a list.
        return restrict_algorithms(list, approved).value_or(join(approved));
    };
    // The host-based and CA lists take no account of the session's settings and are passed in
    // full. The RSA size is the same minimum that apply_algorithm_lists sets in libssh.
    const std::pair<std::string_view, std::string> pairs[] = {
        {"KexAlgorithms", restricted(p.kex, kFipsKex)},
        {"Ciphers", restricted(p.ciphers, kFipsCiphers)},
        {"MACs", restricted(p.macs, kFipsMacs)},
        {"HostKeyAlgorithms", restricted(p.host_algorithms, kFipsKeys)},
        {"PubkeyAcceptedAlgorithms", restricted(option_public_keys(profile), kFipsKeys)},
        {"HostbasedAcceptedAlgorithms", join(Names(kFipsKeys))},
        {"CASignatureAlgorithms", join(Names(kFipsCaSignatures))},
        {"RequiredRSASize", "2048"},
    };
    std::vector<std::string> args;
    for (const auto& [key, value] : pairs) {
        // Two arguments for each option: "-o", then for example "RequiredRSASize=2048".
        args.emplace_back("-o");
        args.push_back(std::string(key) + "=" + value);
    }
    return args;
}

// Turns a list with or without a modifier into plain names, since the result is set as the
// complete offer. For MACs, "+hmac-sha1,foo" gives the four defaults followed by hmac-sha1, and
// foo is dropped as unsupported. It is an error only when no name at all is left.
std::expected<std::string, std::string> expand_algorithm_list(AlgorithmKind kind, std::string_view list) {
    std::string_view text = trim(list);
    Names defaults = library_default_algorithms(kind);
    Names supported = library_supported_algorithms(kind);
    std::vector<std::string> result;
    auto add = [&](std::string_view name) {
        // The first mention of a name fixes its place. The '^' case relies on this: it adds the
        // chosen names and then all defaults, and those already in front are not repeated.
        if (contains(supported, name) && !contains(result, name)) result.emplace_back(name);
    };
    // The zero stands in for an empty text, whose front() must not be read. Such a text ends in
    // the error below, which is why apply_algorithm_lists skips empty lists beforehand.
    char modifier = text.empty() ? '\0' : text.front();
    if (modifier == '+' || modifier == '-' || modifier == '^') {
        auto items = split_list(text.substr(1));
        if (modifier == '+') {
            for (auto name : defaults) add(name);
            for (const auto& item : items) add(item);
        } else if (modifier == '-') {
            // Removal is the one case that takes patterns, so a single item may strike several
            // defaults.
            for (auto name : defaults)
                if (!matches_any(items, name)) add(name);
        } else {
            for (const auto& item : items) add(item);
            for (auto name : defaults) add(name);
        }
    } else {
        for (const auto& item : split_list(text)) add(item);
    }
    if (result.empty())
        return std::unexpected("None of the " + std::string(label(kind)) + " in '" + std::string(text) +
                               "' are supported.");
    return join(result);
}

// Stops at the first list that cannot be expanded or set. Options set before that stay in the
// session, so after an error it is only partly configured.
std::expected<void, std::string> apply_algorithm_lists(SshSession& session, const AlgorithmLists& lists, bool fips) {
    // Each function in make wraps the expanded text in one option type. Ciphers and MACs pass two,
    // because SSH negotiates them separately for each direction, client to server and server to
    // client.
    auto set = [&](AlgorithmKind kind, const std::string& list, auto... make) -> std::expected<void, std::string> {
        // An empty list sets nothing and so leaves libssh's own defaults in place.
        if (trim(list).empty()) return {};
        auto expanded = expand_algorithm_list(kind, list);
        if (!expanded) return std::unexpected(expanded.error());
        for (const SshOption& option : {SshOption(make(*expanded))...})
            if (auto r = session.set_option(option); !r) return std::unexpected(r.error().text());
        return {};
    };
    using namespace ssh_option;
    if (auto r = set(AlgorithmKind::Kex, lists.kex, [](std::string v) { return KeyExchange{v}; }); !r) return r;
    if (auto r = set(AlgorithmKind::Cipher, lists.ciphers, [](std::string v) { return CiphersCS{v}; },
                     [](std::string v) { return CiphersSC{v}; });
        !r)
        return r;
    if (auto r = set(AlgorithmKind::Mac, lists.macs, [](std::string v) { return HmacCS{v}; },
                     [](std::string v) { return HmacSC{v}; });
        !r)
        return r;
    if (auto r = set(AlgorithmKind::HostKey, lists.host_keys, [](std::string v) { return HostKeys{v}; }); !r)
        return r;
    if (auto r = set(AlgorithmKind::PublicKey, lists.public_keys,
                     [](std::string v) { return PublicKeyAcceptedTypes{v}; });
        !r)
        return r;
    if (fips) {
        int bits = 2048;
        // The raw option takes a pointer to the value, here an int that lives until the call
        // returns.
        if (auto r = session.set_raw_option(kSshOptionRsaMinSize, &bits); !r) return r;
    }
    return {};
}

// Looks the function up at run time, so the program needs no link-time reference to it and also
// starts with an OpenSSL that lacks it. Null when it is found nowhere.
void* find_libcrypto_function(const char* name) {
    for (const char* library : {"libcrypto.so.3", "libcrypto.so"}) {
        // RTLD_NOLOAD: only a library that is already in the process.
        if (void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD)) {
            // Closing the handle gives back only the reference that dlopen just took. The library
            // was in the process before and stays there, so the pointer remains usable.
            void* function = ::dlsym(handle, name);
            ::dlclose(handle);
            if (function) return function;
        }
    }
    // Last resort: searches the global symbols, which also finds a libcrypto loaded under another
    // file name.
    return ::dlsym(RTLD_DEFAULT, name);
}

bool fips_provider_active() {
    (void)SshSession::create();  // makes sure libssh and its OpenSSL are loaded and initialised
    using IsFipsEnabled = int (*)(void*);
    using ProviderAvailable = int (*)(void*, const char*);
    auto is_fips = reinterpret_cast<IsFipsEnabled>(find_libcrypto_function("EVP_default_properties_is_fips_enabled"));
    auto available = reinterpret_cast<ProviderAvailable>(find_libcrypto_function("OSSL_PROVIDER_available"));
    // Both functions came with OpenSSL 3, so an older library ends here as not active.
    if (!is_fips || !available) return false;
    // Null selects the default library context. Both must hold: algorithms are fetched with the
    // FIPS property by default, and the provider named "fips" is available to supply them.
    return is_fips(nullptr) == 1 && available(nullptr, "fips") == 1;
}

bool cached_fips_provider_active() {
    // Worked out on the first call and kept for the life of the process, so a later change of
    // OpenSSL's configuration goes unnoticed. C++ makes simultaneous first callers wait for the
    // one that runs it.
    static const bool active = fips_provider_active();
    return active;
}

}  // namespace kv
