/*
 * Turns OpenSSH option lines into settings the built-in engine can use. Text is cut into lines,
 * each line into key and value, and the value is checked by kind; resolve_ssh_options then applies
 * the lines one by one to a clone of the profile and stops at the first one it cannot honour.
 * Jump-host lists, forward addresses and the variables to send to the server have parsers of their
 * own here. Nothing is kept between calls: results go into return values or the EnvironmentOptions
 * passed in. Several helpers return views into their input, so that text must outlive them.
 */
#include "ssh/openssh_options.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "config/field_parsers.hpp"

namespace kv {

namespace {

// Pieces of a text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
    // The pieces are views into text. start is the byte offset of the piece being read, or npos
    // between pieces, so a run of several spaces yields no empty piece.
    std::vector<std::string_view> pieces;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < text.size()) {
        // next_code_point moves pos past the character, so its first byte has to be remembered
        // beforehand; a piece ends there, not at pos.
        std::size_t at = pos;
        char32_t cp = next_code_point(text, pos);
        if (is_white_space(cp)) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

// Decimal digits after an optional "+", within [low, high].
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t low, std::uint64_t high) {
    // from_chars accepts no "+", so one is dropped here. "+22" gives 22, while "++22" fails at the
    // digit check and a lone "+" at the empty check.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits sets ec and is refused like one outside the range, so it
    // never wraps to a small value.
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
    return value;
}

// Only text is lowered, so the words passed in must be in lower case already.
bool one_of_ci(std::string_view text, std::initializer_list<std::string_view> words) {
    std::string lower = ascii_lower(text);
    return std::ranges::find(words, lower) != words.end();
}

bool is_none(std::string_view text) { return ascii_lower(text) == "none"; }

// The kinds of check a value can get; value_kind maps a key to one of them and check_value carries
// it out.
enum class ValueKind { Port, NotDash, YesNo, RequestTty, StrictHostKey, Number };

// Expects the key in lower case, as the rows are compared exactly. None means that the value is
// not checked at all, not that the key is refused; resolve_ssh_options decides on that later.
std::optional<ValueKind> value_kind(std::string_view lower_key) {
    struct Row {
        std::string_view key;
        ValueKind kind;
    };
    static constexpr Row rows[] = {
        {"port", ValueKind::Port},
        {"user", ValueKind::NotDash},
        {"hostname", ValueKind::NotDash},
        {"proxyjump", ValueKind::NotDash},
        {"identityfile", ValueKind::NotDash},
        {"certificatefile", ValueKind::NotDash},
        {"userknownhostsfile", ValueKind::NotDash},
        {"forwardx11", ValueKind::YesNo},
        {"forwardx11trusted", ValueKind::YesNo},
        {"compression", ValueKind::YesNo},
        {"forwardagent", ValueKind::YesNo},
        {"identitiesonly", ValueKind::YesNo},
        {"pubkeyauthentication", ValueKind::YesNo},
        {"gssapiauthentication", ValueKind::YesNo},
        {"passwordauthentication", ValueKind::YesNo},
        {"gssapidelegatecredentials", ValueKind::YesNo},
        {"kbdinteractiveauthentication", ValueKind::YesNo},
        {"requesttty", ValueKind::RequestTty},
        {"stricthostkeychecking", ValueKind::StrictHostKey},
        {"connecttimeout", ValueKind::Number},
        {"serveraliveinterval", ValueKind::Number},
        {"serveralivecountmax", ValueKind::Number},
    };
    for (const auto& row : rows)
        if (row.key == lower_key) return row.kind;
    return std::nullopt;
}

// What the value must be, and whether it is.
std::pair<bool, std::string_view> check_value(ValueKind kind, std::string_view value) {
    // Both halves are always filled: the second is the wording for the error message even when the
    // check passes. It views a string literal, so it stays valid after the return.
    switch (kind) {
        case ValueKind::Port:
            return {parse_number(value, 1, 65535).has_value(), "a port number between 1 and 65535"};
        case ValueKind::NotDash:
            return {!value.empty() && !value.starts_with('-'), "a value that does not start with '-'"};
        case ValueKind::YesNo:
            return {parse_yes_no(value).has_value(), "yes or no"};
        case ValueKind::RequestTty:
            return {one_of_ci(value, {"yes", "no", "true", "false", "auto", "force"}), "yes, no, auto or force"};
        case ValueKind::StrictHostKey:
            return {one_of_ci(value, {"yes", "no", "ask", "off", "true", "false", "accept-new"}),
                    "yes, no, ask or accept-new"};
        case ValueKind::Number:
            return {parse_number(value, 0, std::numeric_limits<std::uint32_t>::max()).has_value(), "a whole number"};
    }
    return {true, ""};
}

// Keeps each method at most once in the list.
void append_disabled(std::vector<std::string>& methods, std::string method) {
    if (std::ranges::find(methods, method) == methods.end()) methods.push_back(std::move(method));
}

}  // namespace

bool openssh_pattern_match(std::string_view pattern, std::string_view text) {
    // Backtracking to the last star only: each star takes one character more
    // at a time, so no pattern costs more than its length times the text's.
    std::size_t p = 0, t = 0;
    // star is the place of the last "*" met in the pattern and resume the text position where the
    // characters after that star were last tried. Pattern "*ab" on "aab": "a" matches, "b" fails
    // at index 1, so resume becomes 1 and "ab" is tried from there and matches.
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // A "*" in the pattern is kept out of the literal comparison even when the text has a "*"
        // at the same place. Otherwise pattern "*" would use itself up on the first character of
        // "*x" and fail on the second.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for no characters; resume grows only when what follows it
            // fails.
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Reached once the text is used up: only stars may remain in the pattern, since they can stand
    // for nothing. Empty text therefore matches "" and "*" but not "?".
    return p == pattern.size();
}

std::vector<std::string> openssh_option_words(std::string_view value) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty word from no word: a pair of quotes with nothing between them sets it and
    // yields an empty word, while a run of blanks yields none.
    bool in_word = false;
    char quote = 0;
    for (char c : value) {
        if (quote) {
            // Inside quotes only the same quote character ends the quoting, so the other kind is
            // kept as text. A backslash has no special meaning here.
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            // Quotes may open in the middle of a word and do not end it: A="b c"d becomes the
            // single word A=b cd.
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words.push_back(std::exchange(word, {}));
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it. A quote left open runs to the end of the value, and
    // what was gathered is still kept.
    if (in_word) words.push_back(std::move(word));
    return words;
}

void add_send_env(EnvironmentOptions& environment, std::string_view value) {
    auto& patterns = environment.send_patterns;
    // Words take effect from left to right, so order matters: "LANG -L* LC_TIME" ends with
    // LC_TIME, while "LANG LC_TIME -L*" ends with neither.
    for (std::string& name : openssh_option_words(value)) {
        if (name.starts_with('-')) {
            const std::string_view removing = std::string_view(name).substr(1);
            // The removing pattern is compared with the stored patterns as plain text. "-LC_*"
            // removes both "LC_ALL" and "LC_*", but "-LC_ALL" leaves a stored "LC_*" in place,
            // which goes on matching LC_ALL.
            std::erase_if(patterns, [&](const std::string& p) { return openssh_pattern_match(removing, p); });
        } else if (!name.empty() && std::ranges::find(patterns, name) == patterns.end()) {
            patterns.push_back(std::move(name));
        }
    }
}

bool add_set_env(EnvironmentOptions& environment, std::string_view value) {
    // The items are gathered first and added only when all have parsed, so a bad item at the end
    // leaves the environment unchanged.
    std::vector<std::pair<std::string, std::string>> items;
    for (const std::string& item : openssh_option_words(value)) {
        // The first "=" divides the item: "A=b=c" sets A to "b=c", and "A=" sets A to an empty
        // value.
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos || equals == 0) return false;
        items.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    }
    for (auto& item : items) {
        // Looks at the growing list, so it also catches a repeat within one value: "A=1 A=2" keeps
        // A=1.
        const bool known = std::ranges::any_of(environment.set, [&](const auto& s) { return s.first == item.first; });
        if (!known) environment.set.push_back(std::move(item));
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> environment_to_send(const EnvironmentOptions& options,
                                                                     const std::vector<std::string>& environment) {
    std::vector<std::pair<std::string, std::string>> out;
    auto set_here = [&](std::string_view name) {
        return std::ranges::any_of(options.set, [&](const auto& s) { return s.first == name; });
    };
    for (const std::string& entry : environment) {
        const std::size_t equals = entry.find('=');
        // An entry without a name cannot be sent; without this test a "*" pattern would match the
        // empty name.
        if (equals == std::string::npos || equals == 0) continue;
        const std::string_view name = std::string_view(entry).substr(0, equals);
        // The tab's terminal type goes with the pseudo-terminal request;
        // this program's own TERM says nothing about the tab.
        if (set_here(name) || name == "TERM") continue;
        if (std::ranges::any_of(options.send_patterns,
                                [&](const std::string& p) { return openssh_pattern_match(p, name); }))
            out.emplace_back(std::string(name), entry.substr(equals + 1));
    }
    out.insert(out.end(), options.set.begin(), options.set.end());
    return out;
}

std::vector<std::string_view> openssh_option_lines(std::string_view text) {
    // The lines are views into text, which the caller must keep alive and unchanged while using
    // them.
    std::vector<std::string_view> lines;
    for (std::string_view line : split_fields(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::pair<std::string, std::string> split_openssh_option(std::string_view line) {
    line = trim(line);
    // Without a separator end is npos: the whole line is the key and the value is empty.
    std::size_t end = line.find_first_of("\t =");
    std::string_view key = line.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : line.substr(end);
    rest = trim(rest);  // trimming both ends here is the same as the start, then the whole remainder
    // Blanks around the "=" do not count: "Port = 22" leaves "= 22" and then "22". Only one "=" is
    // taken, so "Port==22" has the value "=22".
    if (rest.starts_with('=')) rest = trim(rest.substr(1));
    // The size test keeps a lone quote from being taken as both ends of a pair. Blanks inside the
    // removed quotes stay in the value.
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
    return {std::string(key), std::string(rest)};
}

std::optional<std::string> find_openssh_option(const SessionProfile& profile, std::string_view key) {
    std::string wanted = ascii_lower(key);
    // The first matching line wins, the same rule resolve_ssh_options follows for keys that do not
    // repeat.
    for (std::string_view line : openssh_option_lines(profile.ssh_options)) {
        auto [k, v] = split_openssh_option(line);
        if (ascii_lower(k) == wanted) return v;
    }
    return std::nullopt;
}

std::optional<bool> parse_yes_no(std::string_view text) {
    std::string lower = ascii_lower(text);
    if (lower == "yes" || lower == "true") return true;
    if (lower == "no" || lower == "false") return false;
    return std::nullopt;
}

std::optional<std::string> validate_openssh_options(std::string_view line) {
    line = trim(line);
    auto [key, value] = split_openssh_option(line);
    auto kind = value_kind(ascii_lower(key));
    // An unknown key is no problem at this stage; resolve_ssh_options is stricter and refuses keys
    // it has no branch for.
    if (!kind) return std::nullopt;
    auto [ok, expected] = check_value(*kind, value);
    if (ok) return std::nullopt;
    return key + " needs " + std::string(expected) + ": " + std::string(line);
}

std::expected<ResolvedSshOptions, std::string> resolve_ssh_options(const SessionProfile& source) {
    // Changes go to the clone only. Fields that no option line names keep the profile's values.
    ResolvedSshOptions out{clone_session_profile(source)};
    SessionProfile& p = out.profile;
    std::vector<std::string> seen;
    for (std::string_view line : openssh_option_lines(source.ssh_options)) {
        auto [key, value] = split_openssh_option(line);
        std::string lower = ascii_lower(key);
        // The message names the key as the user wrote it and leaves out the value.
        auto refuse = [&] { return std::unexpected("the OpenSSH option " + key); };
        // Comes before the test for repeats, so a bad value is refused even on a line that would
        // be ignored: "Port=22" followed by "Port=x" fails. It also means that the fallback values
        // in the branches below are not reached for the keys value_kind knows.
        if (validate_openssh_options(line)) return refuse();
        // SendEnv adds to (and takes from) the names of every earlier line,
        // and SetEnv's first value of each name counts, as in OpenSSH.
        bool repeatable = lower == "identityfile" || lower == "localforward" || lower == "remoteforward" ||
                          lower == "dynamicforward" || lower == "sendenv" || lower == "setenv";
        if (!repeatable) {
            // The first line of a key wins; later ones are skipped without an error.
            if (std::ranges::find(seen, lower) != seen.end()) continue;
            seen.push_back(lower);
        }
        auto yes = [&] { return parse_yes_no(value).value_or(false); };
        auto number = [&] { return parse_number(value, 0, std::numeric_limits<std::uint32_t>::max()).value_or(0); };
        if (lower == "hostname") {
            p.hostname = value;
        } else if (lower == "port") {
            p.port = static_cast<std::uint16_t>(parse_number(value, 1, 65535).value_or(22));
        } else if (lower == "user") {
            p.username = value;
        } else if (lower == "proxyjump") {
            // "none" clears the jump list the profile itself holds, rather than naming a host
            // called "none".
            p.proxy_jump = is_none(value) ? std::string() : value;
        } else if (lower == "proxycommand") {
            p.proxy_command = is_none(value) ? std::string() : value;
        } else if (lower == "identityfile") {
            out.identity_files.push_back(value);
        } else if (lower == "certificatefile") {
            p.certificate_file = value;
        } else if (lower == "userknownhostsfile") {
            auto words = split_white_space(value);
            // A quoted blank passes the value check, because it is neither empty nor starts with
            // "-", but gives no words, so front() would have nothing to return.
            if (words.empty() || is_none(words.front())) return refuse();
            // Only the first file of the list is used.
            p.known_hosts_file = std::string(words.front());
        } else if (lower == "forwardagent") {
            p.agent_forward = yes();
        } else if (lower == "forwardx11") {
            p.x11 = yes();
        } else if (lower == "forwardx11trusted") {
            p.x11_trusted = yes();
        } else if (lower == "compression") {
            p.compression = yes();
        } else if (lower == "requesttty") {
            // "auto" matches neither test and leaves the profile's own choice as it is. "force"
            // counts the same as "yes".
            std::string v = ascii_lower(value);
            if (v == "yes" || v == "true" || v == "force") p.request_pty = true;
            if (v == "no" || v == "false") p.request_pty = false;
        } else if (lower == "kexalgorithms") {
            p.kex = value;
        } else if (lower == "ciphers") {
            p.ciphers = value;
        } else if (lower == "macs") {
            p.macs = value;
        } else if (lower == "hostkeyalgorithms") {
            p.host_algorithms = value;
        } else if (lower == "pubkeyacceptedalgorithms" || lower == "pubkeyacceptedkeytypes") {
            out.pubkey_algorithms = value;
        } else if (lower == "preferredauthentications") {
            p.auth_order = value;
        } else if (lower == "pubkeyauthentication") {
            // "yes" adds nothing and takes nothing out: the list only ever grows, by methods
            // switched off.
            if (!yes()) append_disabled(out.disabled_methods, "publickey");
        } else if (lower == "passwordauthentication") {
            if (!yes()) append_disabled(out.disabled_methods, "password");
        } else if (lower == "kbdinteractiveauthentication") {
            if (!yes()) append_disabled(out.disabled_methods, "keyboard-interactive");
        } else if (lower == "gssapiauthentication") {
            p.gssapi = yes();
            if (!p.gssapi) append_disabled(out.disabled_methods, "gssapi-with-mic");
        } else if (lower == "gssapidelegatecredentials") {
            p.gssapi_delegate = yes();
        } else if (lower == "identitiesonly") {
            out.identities_only = yes();
        } else if (lower == "stricthostkeychecking") {
            std::string v = ascii_lower(value);
            if (v == "yes" || v == "true")
                out.strict_host_key_checking = StrictHostKeyChecking::Yes;
            else if (v == "no" || v == "off" || v == "false")
                out.strict_host_key_checking = StrictHostKeyChecking::No;
            else if (v == "accept-new")
                out.strict_host_key_checking = StrictHostKeyChecking::AcceptNew;
            else
                out.strict_host_key_checking = StrictHostKeyChecking::Ask;
        } else if (lower == "connecttimeout") {
            out.connect_timeout = number();
        } else if (lower == "serveraliveinterval") {
            p.keepalive_seconds = static_cast<std::uint32_t>(number());
        } else if (lower == "sendenv") {
            add_send_env(out.environment, value);
        } else if (lower == "setenv") {
            if (!add_set_env(out.environment, value)) return refuse();
        } else if (lower == "localforward" || lower == "remoteforward" || lower == "dynamicforward") {
            // Builds the profile's own form of a forward, a direction letter and "|" before the
            // address, with the pieces joined by ":". "LocalForward 8080 db:5432" becomes
            // "L|8080:db:5432".
            std::string forward = lower == "localforward" ? "L|" : lower == "remoteforward" ? "R|" : "D|";
            auto pieces = split_white_space(value);
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i) forward += ':';
                forward += pieces[i];
            }
            // Tested alone before it is appended, so a forward that does not parse is reported
            // under its own key. Accepted ones are added after the profile's existing forwards,
            // one per line.
            if (!parse_forwards(forward)) return refuse();
            if (!trim(p.forwards).empty()) p.forwards += '\n';
            p.forwards += forward;
        } else {
            // ServerAliveCountMax, Host, Match and every other key.
            return refuse();
        }
    }
    return out;
}

std::expected<JumpHop, std::string> parse_jump_host(std::string_view item) {
    std::string_view whole = trim(item);
    // Captures whole, not rest, so the message shows the item as given even after parts have been
    // cut off.
    auto fail = [&] { return std::unexpected("Cannot understand the jump host '" + std::string(whole) + "' (use user@host:port)."); };
    std::string_view rest = whole;
    if (rest.starts_with("ssh://")) rest.remove_prefix(6);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    JumpHop hop;
    // The last "@" divides, so a user name may contain one: "a@b@host" gives user "a@b". An empty
    // user, as in "@host", counts as none named.
    if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        hop.user = std::string(rest.substr(0, at));
        rest = rest.substr(at + 1);
    }
    std::string_view host, port;
    // Tells "host:" from "host": the first has an empty port, which parse_number refuses, and the
    // second keeps the default port of JumpHop.
    bool has_port = false;
    // Brackets let a host contain colons: "[::1]:2222" gives host "::1" and port 2222. After the
    // closing bracket only ":" and a port may follow.
    if (rest.starts_with('[')) {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return fail();
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return fail();
            port = after.substr(1);
            has_port = true;
        }
    } else if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        has_port = true;
    } else {
        host = rest;
    }
    if (has_port) {
        auto number = parse_number(port, 1, 65535);
        if (!number) return fail();
        hop.port = static_cast<std::uint16_t>(*number);
    }
    // These checks run on the host after brackets, user and port are cut off, so "user@-x" is
    // refused as well as "-x".
    if (host.empty() || host.starts_with('-') || has_white_space(host)) return fail();
    if (!hop.user.empty() && hop.user.starts_with('-')) return fail();
    hop.host = std::string(host);
    return hop;
}

std::expected<std::vector<JumpHop>, std::string> parse_jump_hosts(std::string_view text) {
    text = trim(text);
    std::vector<JumpHop> hops;
    // "none" has this meaning only as the whole text; within a list it is read as a host name.
    if (text.empty() || is_none(text)) return hops;
    for (std::string_view item : split_fields(text, ',')) {
        auto hop = parse_jump_host(item);
        // One bad item fails the whole list, so no shortened chain is returned. An empty item
        // fails too, as its host is empty.
        if (!hop) return std::unexpected(hop.error());
        hops.push_back(std::move(*hop));
    }
    return hops;
}

SessionProfile jump_host_profile(const SessionProfile& profile, const JumpHop& hop, bool first) {
    SessionProfile p = clone_session_profile(profile);
    p.hostname = hop.host;
    p.port = hop.port;
    // Overwritten even when the hop names no user, so the target's user name is not carried over
    // to the jump host.
    p.username = hop.user;
    p.proxy_jump.clear();
    // The first hop is reached from this machine, so the proxy command still applies to it; later
    // hops are reached through the one before.
    if (!first) p.proxy_command.clear();
    p.compression = false;
    p.agent_forward = false;
    p.x11 = false;
    p.forwards.clear();
    return p;
}

std::pair<std::string, std::vector<std::string>> split_forward_address(std::string_view address,
                                                                       std::size_t minimum) {
    std::vector<std::string> pieces;
    for (std::string_view piece : split_fields(address, ':')) pieces.emplace_back(piece);
    if (pieces.size() > minimum) {
        std::string bind = std::move(pieces.front());
        pieces.erase(pieces.begin());
        return {std::move(bind), std::move(pieces)};
    }
    return {"127.0.0.1", std::move(pieces)};
}

}  // namespace kv
