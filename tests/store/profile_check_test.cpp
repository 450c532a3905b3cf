/*
 * Runs the profile validation and the colour parser over tables of inputs and compares the exact
 * sentence or colour that comes back. Each profile case starts from a usable SSH profile and
 * spoils or varies a few fields, so the answer can be put down to that change. The SSH checks are
 * separate functions installed at run time. Their test puts in two small ones of its own and
 * removes them at the end, because the other tables expect results without them.
 */
#include "store/profile_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "config/field_parsers.hpp"

namespace kv {
namespace {

// The smallest change from the defaults that passes: without a hostname the validation would stop
// at "Enter a hostname or IP address." and hide the problem a case is about.
SessionProfile usable_ssh_profile() {
    SessionProfile p;
    p.name = "Router";
    p.hostname = "router.example";
    return p;
}

// One row of the table: change is applied to a fresh usable profile, and problem is the whole
// sentence expected, not a part of it. The text in what is printed when a check fails, since the
// rows share one loop.
struct Case {
    const char* what;
    std::function<void(SessionProfile&)> change;
    std::optional<std::string> problem;  // none: usable
    // Passed on to the validation. With false an empty name is accepted, which is why rows that
    // are not about the name can leave this out.
    bool need_name = false;
};

const std::string kHighlight =
    "Highlight entries need a pattern, a colour and an optional regex flag (1/0), separated by tabs.";

// Messages that quote a line quote it trimmed: "  Proxy-Command=x \r" is reported as
// "Proxy-Command=x". Blank lines are passed over, and good lines before the bad one do not stop
// the search, so in the forwards row the first entry and the empty line pass and "l|1:h:2" is
// named, its small l not being accepted for L.
TEST(ProfileCheck, FirstProblemInOrder) {
    // Limits are tested on both sides: font sizes 6 and 48 pass, 5.9 and 48.1 do not. NaN needs
    // its own row because every ordered comparison with it is false, so a check written as "below
    // 6 or above 48" would let it through. In the highlight rows the third field decides: "(" is
    // compiled as an expression with flag 1 and fails, but passes as plain text with 0 or yes.
    const Case cases[] = {
        {"defaults with a host", [](SessionProfile&) {}, std::nullopt},
        {"name asked for", [](SessionProfile& p) { p.name = " \t"; }, "Enter a session name.", true},
        {"name not asked for", [](SessionProfile& p) { p.name = ""; }, std::nullopt},
        {"no host", [](SessionProfile& p) { p.hostname = "  "; }, "Enter a hostname or IP address."},
        {"host with spaces at its ends", [](SessionProfile& p) { p.hostname = " h.example "; }, std::nullopt},
        {"host with a space inside", [](SessionProfile& p) { p.hostname = "h example"; },
         "The hostname must not start with '-' or contain spaces."},
        {"host starting with -", [](SessionProfile& p) { p.hostname = "-oProxyCommand=x"; },
         "The hostname must not start with '-' or contain spaces."},
        {"host with a control character", [](SessionProfile& p) { p.hostname = "h\x01x"; },
         "The hostname must not contain control characters."},
        {"host with a tab", [](SessionProfile& p) { p.hostname = "h\tx"; },
         "The hostname must not contain control characters."},
        {"port 0", [](SessionProfile& p) { p.port = 0; }, "Port must be between 1 and 65535."},
        {"local shell needs no host or port",
         [](SessionProfile& p) {
             // Both values are refused for an SSH profile, so passing here shows that neither is
             // looked at for a local shell.
             p.protocol = Protocol::LocalShell;
             p.hostname = "";
             p.port = 0;
         },
         std::nullopt},
        {"user with @", [](SessionProfile& p) { p.username = "a@b"; },
         "The username must not start with '-' or contain '@'."},
        {"user starting with -", [](SessionProfile& p) { p.username = "-x"; },
         "The username must not start with '-' or contain '@'."},
        {"user with a space before -", [](SessionProfile& p) { p.username = " -x"; }, std::nullopt},
        {"rdp judges the user itself",
         [](SessionProfile& p) {
             p.protocol = Protocol::Rdp;
             p.username = "a@b";
         },
         std::nullopt},
        {"rdp user starting with -",
         [](SessionProfile& p) {
             p.protocol = Protocol::Rdp;
             p.username = "-admin";
         },
         "The user name must not start with '-' or contain control characters."},
        {"serial without a device",
         [](SessionProfile& p) {
             // The hostname is empty as in the "no host" row, but the sentence asks for a device:
             // the protocol has to be considered before the general hostname message is given.
             p.protocol = Protocol::Serial;
             p.hostname = "";
         },
         "Select a serial device."},
        {"jump host starting with -", [](SessionProfile& p) { p.proxy_jump = " -J x"; },
         "The jump host must not start with '-'."},
        {"option without a key", [](SessionProfile& p) { p.ssh_options = "Compression yes\n=x"; },
         "OpenSSH options must be written as Key=Value, one per line: =x"},
        {"option key with a dash", [](SessionProfile& p) { p.ssh_options = "\n  Proxy-Command=x \r\n"; },
         "OpenSSH options must be written as Key=Value, one per line: Proxy-Command=x"},
        {"bad forward", [](SessionProfile& p) { p.forwards = "L|8080:h:80\n\nl|1:h:2"; },
         "Forwards must look like L|bind:port:host:port, R|\u2026 or D|bind:port: l|1:h:2"},
        {"keyword with a colour name", [](SessionProfile& p) { p.keywords = "error\tred"; }, std::nullopt},
        {"keyword with five digits", [](SessionProfile& p) { p.keywords = "error\t#ff000"; }, kHighlight},
        {"keyword without a colour", [](SessionProfile& p) { p.keywords = "error"; }, kHighlight},
        {"regex that is not one", [](SessionProfile& p) { p.keywords = "(\tred\t1"; },
         "Invalid highlight expression (: missing ): ("},
        {"same text, not a regex", [](SessionProfile& p) { p.keywords = "(\tred\t0"; }, std::nullopt},
        {"other flag texts pass", [](SessionProfile& p) { p.keywords = "(\tred\tyes\tmore"; }, std::nullopt},
        {"bad key mapping", [](SessionProfile& p) { p.keymap = "F5\treconnect\nF6\tjump"; },
         "Key mapping \"F6\tjump\": unknown action (see the list on the Key Mappings page)"},
        {"environment starting with =", [](SessionProfile& p) { p.environment = "=x"; },
         "Environment entries must be NAME=value: =x"},
        {"environment with empty value", [](SessionProfile& p) { p.environment = "PATH=\n A=b c "; }, std::nullopt},
        {"environment name with a space", [](SessionProfile& p) { p.environment = "MY VAR=1"; },
         "Environment entries must be NAME=value: MY VAR=1"},
        {"environment without =", [](SessionProfile& p) { p.environment = "PATH"; },
         "Environment entries must be NAME=value: PATH"},
        {"unmatched quote", [](SessionProfile& p) { p.shell_args = "-c 'echo"; },
         "The shell arguments have an unmatched quote."},
        {"too few rows", [](SessionProfile& p) { p.rows = 1; }, "Terminals need at least 2 rows and 10 columns."},
        {"too few columns", [](SessionProfile& p) { p.columns = 9; },
         "Terminals need at least 2 rows and 10 columns."},
        {"font 6", [](SessionProfile& p) { p.font_size = 6.0F; }, std::nullopt},
        {"font 48", [](SessionProfile& p) { p.font_size = 48.0F; }, std::nullopt},
        {"font 5.9", [](SessionProfile& p) { p.font_size = 5.9F; }, "The font size must be between 6 and 48."},
        {"font 48.1", [](SessionProfile& p) { p.font_size = 48.1F; }, "The font size must be between 6 and 48."},
        {"font NaN", [](SessionProfile& p) { p.font_size = std::nanf(""); },
         "The font size must be between 6 and 48."},
    };
    for (const auto& c : cases) {
        SessionProfile p = usable_ssh_profile();
        c.change(p);
        auto got = validate_session_profile(p, c.need_name);
        // error() may be called only when there is no value, so a profile that passes unexpectedly
        // is compared as "(usable)". In the other branch the streamed error() is evaluated only if
        // the expectation fails, when there is an error to show.
        if (c.problem)
            EXPECT_EQ(got ? std::string("(usable)") : got.error(), *c.problem) << c.what;
        else
            EXPECT_TRUE(got) << c.what << ": " << got.error();
    }
}

// The rows run as VNC profiles, which shows that the rdp_ fields and the stricter user name rule
// are not kept to the RDP protocol.
TEST(ProfileCheck, RemoteDesktopSettings) {
    const std::pair<std::function<void(SessionProfile&)>, std::optional<std::string>> cases[] = {
        {[](SessionProfile&) {}, std::nullopt},
        {[](SessionProfile& p) { p.username = "a\x7f"; },
         "The user name must not start with '-' or contain control characters."},
        {[](SessionProfile& p) { p.rdp_domain = "CORP\\x"; }, "The domain must not start with '-' or contain \\ or @."},
        {[](SessionProfile& p) { p.rdp_domain = "a@b"; }, "The domain must not start with '-' or contain \\ or @."},
        {[](SessionProfile& p) { p.rdp_width = 100; }, std::nullopt},  // fitted: the size is not used
        {[](SessionProfile& p) {
             // The size counts only with fitting off, so rdp_fit must be cleared or 199, one below
             // the minimum, would pass like the 100 above.
             p.rdp_fit = false;
             p.rdp_width = 199;
         },
         "The desktop size must be between 200 and 8192 pixels each way."},
        {[](SessionProfile& p) {
             // Both ends of the range are allowed, the lowest as width and the highest as height.
             p.rdp_fit = false;
             p.rdp_width = 200;
             p.rdp_height = 8192;
         },
         std::nullopt},
        {[](SessionProfile& p) {
             p.rdp_fit = false;
             p.rdp_height = 8193;
         },
         "The desktop size must be between 200 and 8192 pixels each way."},
        {[](SessionProfile& p) { p.rdp_program = " -x"; }, "The RDP program must not start with '-'."},
    };
    for (const auto& [change, expected] : cases) {
        SessionProfile p = usable_ssh_profile();
        p.protocol = Protocol::Vnc;
        change(p);
        auto got = validate_session_profile(p, false);
        // Turns the result round into an optional that is empty for a usable profile, so one
        // comparison covers both kinds of row.
        EXPECT_EQ(got ? std::nullopt : std::optional(got.error()), expected);
    }
}

// Checks one option line and repeats it in the error, so the test can see exactly what text the
// validation handed over.
std::expected<void, std::string> refuse_batch_mode(std::string_view line) {
    if (line.starts_with("BatchMode")) return std::unexpected("BatchMode needs yes or no: " + std::string(line));
    return {};
}

int settings_calls = 0;
// Refuses every profile, so a validation that gets this far cannot pass unnoticed, and counts its
// calls.
std::expected<void, std::string> count_settings_check(const SessionProfile&) {
    ++settings_calls;
    return std::unexpected("ssh settings");
}

TEST(ProfileCheck, SshChecksOnceInstalled) {
    install_ssh_profile_checks({refuse_batch_mode, count_settings_check});
    SessionProfile p = usable_ssh_profile();
    // The first line is accepted, so the check must go on to the second. That one has spaces
    // around it here but none in the expected error, so lines are trimmed before they are handed
    // over.
    p.ssh_options = "Compression=yes\n BatchMode=maybe ";
    EXPECT_EQ(validate_session_profile(p, false).error(), "BatchMode needs yes or no: BatchMode=maybe");
    p.ssh_options = "";
    // With no option lines left to refuse, the settings check is reached for the first time.
    EXPECT_EQ(validate_session_profile(p, false).error(), "ssh settings");
    p.protocol = Protocol::Telnet;  // only SSH2 and SFTP profiles get the settings check
    EXPECT_TRUE(validate_session_profile(p, false));
    // Of the three validations only the second got to the settings check: the first had stopped at
    // its option line, and the third was for Telnet.
    EXPECT_EQ(settings_calls, 1);
    // Installed checks stay in force between validations. Left in, the settings one would refuse
    // every SSH profile checked afterwards.
    install_ssh_profile_checks({});
}

// Names are matched without regard to case or outer spaces. A three-digit form doubles each digit:
// #ABC is read as AA, BB, CC, which is 170, 187, 204, and #f80 as ff, 88, 00. Other lengths, a
// digit that is not hex and a missing # all give nothing, not a fallback colour.
TEST(Colours, NamesAndHexForms) {
    const std::pair<std::string, std::optional<Rgb>> cases[] = {
        {"  Grey ", Rgb{128, 128, 128}}, {"gray", Rgb{128, 128, 128}}, {"ORANGE", Rgb{240, 140, 20}},
        {"red", Rgb{220, 50, 47}},       {"#ABC", Rgb{170, 187, 204}},  {"#f80", Rgb{255, 136, 0}},
        {"#00ff7F", Rgb{0, 255, 127}},   {"#abcdefg", std::nullopt},    {"#ff000", std::nullopt},
        {"#gg0000", std::nullopt},       {"#\u00e9bcd", std::nullopt},  {"", std::nullopt},
        {"pink", std::nullopt},          {"ff0000", std::nullopt},      {"#", std::nullopt},
    };
    for (const auto& [text, colour] : cases) EXPECT_EQ(parse_colour(text), colour) << text;
}

}  // namespace
}  // namespace kv
