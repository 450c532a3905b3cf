// Session options by name: the name rules, the value rules and every refusal.
#include "scripting/profile_options.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kv {
namespace {

// A text that does not parse is recorded as a failure and replaced by a default value, so the
// calling test can go on.
JsonValue json(std::string_view text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : JsonValue();
}

// The prefix keeps a refusal apart from a value, which is always JSON text here.
std::string got(const SessionProfile& p, std::string_view name) {
    auto value = get_profile_option(p, name);
    return value ? to_json_compact(*value) : "error: " + value.error();
}

// The value is JSON text, so a string needs its own quotes: "Lab" with them, 40 without. Refusals
// come back as the bare message, and the profile is changed in place.
std::string set(SessionProfile& p, std::string_view name, std::string_view value) {
    auto done = set_profile_option(p, name, json(value));
    return done ? "ok" : done.error();
}

TEST(ProfileOptions, Names) {
    struct Case {
        std::string_view name, key;
    } cases[] = {
        {"host", "hostname"},          {"hostname", "hostname"},         {"hostName", "host_name"},
        {"keepaliveSeconds", "keepalive_seconds"}, {"keepalive_seconds", "keepalive_seconds"},
        {"allowOSC52", "allow_osc52"}, {"allowOsc52", "allow_osc52"},    {"sshEngine", "ssh_engine"},
        {"characterDelay", "char_delay_ms"}, {"label", "tab_title"},     {"HOST", "_h_o_s_t"},
        {"knownHosts", "known_hosts_file"}, {"x11Trusted", "x11_trusted"}, {"naïveName", "naïve_name"},
    };
    for (const Case& c : cases) EXPECT_EQ(option_field_name(c.name), c.key) << c.name;
}

TEST(ProfileOptions, Reading) {
    SessionProfile p = default_session_profile();
    p.protocol = Protocol::Ssh2;
    p.hostname = "box";
    p.foreground = Rgb{255, 10, 0};
    p.keepalive_seconds = 30;
    // Reading goes through the same name rules as above, and an unknown name is reported as the
    // caller spelled it. A colour that is not set reads as null. The id can be read although
    // writing it is refused.
    struct Case {
        std::string_view name, value;
    } cases[] = {
        {"host", R"("box")"},
        {"hostname", R"("box")"},
        {"hostName", "error: Unknown option: hostName"},
        {"protocol", R"("SSH2")"},
        {"sshEngine", "\"Built-in (libssh)\""},
        {"foreground", R"("#ff0a00")"},
        {"cursor_color", "null"},
        {"keepaliveSeconds", "30"},
        {"id", "0"},
        {"parity", R"("None")"},
        {"", "error: Unknown option: "},
    };
    for (const Case& c : cases) EXPECT_EQ(got(p, c.name), c.value) << c.name;
    p.ssh_engine = SshEngine::OpenSsh;
    EXPECT_EQ(got(p, "ssh_engine"), R"("OpenSSH client")");
}

TEST(ProfileOptions, Writing) {
    // Here read_back is the value after the attempt; for a refused write it is the starting value,
    // which proves that nothing was changed. Reading may use another spelling than writing, as
    // with label and tabTitle.
    struct Case {
        std::string_view name, value, answer, read_name, read_back;
    } cases[] = {
        {"protocol", R"(" tElNeT ")", "ok", "protocol", R"("Telnet")"},
        {"protocol", R"("LocalShell")", "Unknown protocol: LocalShell", "protocol", R"("SSH2")"},
        {"protocol", R"("Local Shell")", "ok", "protocol", R"("Local Shell")"},
        {"protocol", R"("RAW")", "ok", "protocol", R"("Raw TCP")"},
        {"protocol", "7", "Unknown protocol: ", "protocol", R"("SSH2")"},
        {"sshEngine", R"("OpenSSH client")", "ok", "sshEngine", R"("OpenSSH client")"},
        {"sshEngine", R"("use my OpenSSH please")", "ok", "sshEngine", R"("OpenSSH client")"},
        {"sshEngine", "\"Built-in (libssh)\"", "ok", "sshEngine", "\"Built-in (libssh)\""},
        {"sshEngine", "3", "ok", "sshEngine", "\"Built-in (libssh)\""},
        {"rows", "40.0", "ok", "rows", "40"},
        {"rows", "40.5", "Invalid value for option rows", "rows", "24"},
        {"rows", R"("40")", "Invalid value for option rows", "rows", "24"},
        {"rows", "-1", "Invalid value for option rows", "rows", "24"},
        {"port", "70000", "Invalid value for option port", "port", "22"},
        {"port", "1e300", "Invalid value for option port", "port", "22"},
        {"background", R"("#102030")", "ok", "background", R"("#102030")"},
        {"background", "[16, 32, 48]", "ok", "background", R"("#102030")"},
        {"background", R"("not a colour")", "Not a colour: not a colour", "background", R"("#000000")"},
        {"background", "[1, 2]", "Invalid value for option background", "background", R"("#000000")"},
        {"cursorColor", R"("#FF0000")", "ok", "cursor_color", R"("#ff0000")"},
        {"id", "5", "The session id cannot be changed.", "id", "0"},
        {"uid", R"("x")", "The session id cannot be changed.", "uid", R"("")"},
        {"modified", "1", "The session id cannot be changed.", "modified", "0"},
        {"logAppend", "false", "ok", "log_append", "false"},
        {"logAppend", "true", "ok", "log_append", "true"},
        {"log_append", "0", "Invalid value for option log_append", "log_append", "true"},
        {"label", R"("Lab")", "ok", "tabTitle", R"("Lab")"},
        {"label", "null", "Invalid value for option label", "tab_title", R"("")"},
        {"parity", R"("Odd")", "ok", "parity", R"("Odd")"},
        {"parity", R"("odd")", "Invalid value for option parity", "parity", R"("None")"},
        {"fontSize", "13.5", "ok", "font_size", "13.5"},
        {"noSuchThing", "1", "Unknown option: noSuchThing", "hostname", R"("box")"},
    };
    // Protocol names ignore case and outer spaces, while parity must match exactly. Whole numbers
    // may be written as 40.0, but not as 40.5 or as text, and 70000 is beyond the port range. A
    // colour is text or three numbers: [16, 32, 48] reads back as #102030.
    for (const Case& c : cases) {
        // A fresh profile for each case keeps one write from affecting the next. Cases on
        // log_append, parity and the tab title rely on the defaults, as these fields are not set
        // here.
        SessionProfile p = default_session_profile();
        p.protocol = Protocol::Ssh2;
        p.hostname = "box";
        p.port = 22;
        p.rows = 24;
        p.background = Rgb{0, 0, 0};
        EXPECT_EQ(set(p, c.name, c.value), c.answer) << c.name << " = " << c.value;
        EXPECT_EQ(got(p, c.read_name), c.read_back) << c.name << " = " << c.value;
    }
}

TEST(ProfileOptions, ChangingTheProtocolLeavesThePort) {
    SessionProfile p = default_session_profile();
    p.protocol = Protocol::Ssh2;
    // A port that is standard for neither protocol, so a reset during the change would show.
    p.port = 2222;
    ASSERT_EQ(set(p, "protocol", R"("telnet")"), "ok");
    EXPECT_EQ(p.port, 2222);
    EXPECT_EQ(p.protocol, Protocol::Telnet);
}

}  // namespace
}  // namespace kv
