/*
 * Supplies the tests with what the installed terminfo database says, by running two ncurses
 * programs. terminfo_strings reads a whole description through infocmp and decodes its source
 * notation into the bytes sent, while tput returns one capability with its arguments filled in.
 * Both need the programs and the terminal type on the machine. A failed run is recorded as a test
 * failure, and the caller still gets a value back and carries on.
 */
#include "termio/terminfo_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/process.hpp"

namespace kv::test {

namespace {

std::string decode_terminfo(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '$' && i + 1 < s.size() && s[i + 1] == '<') {
            // A padding note such as "$<5>" is a delay for the sender and not part of the bytes,
            // so it is dropped up to its closing bracket. Without that bracket the dollar sign
            // stays as text.
            auto end = s.find('>', i);
            if (end != std::string_view::npos) {
                i = end;
                continue;
            }
        }
        if (c == '^' && i + 1 < s.size()) {
            char n = s[++i];
            // Keeping the low five bits gives the control character: H is 0x48, so "^H" becomes
            // 0x08. DEL does not follow that rule and has its own case.
            out.push_back(n == '?' ? '\x7f' : static_cast<char>(n & 0x1F));
            continue;
        }
        if (c != '\\' || i + 1 >= s.size()) {
            out.push_back(c);
            continue;
        }
        char e = s[++i];
        switch (e) {
            case 'E': case 'e': out.push_back('\x1b'); break;
            case 'n': case 'l': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 's': out.push_back(' '); break;
            default:
                if (e >= '0' && e <= '7') {
                    int v = 0, k = 0;
                    // Reads at most three octal digits, so a digit after them stays text: "\1771"
                    // gives 127 followed by "1".
                    while (k < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') {
                        v = v * 8 + (s[i] - '0');
                        ++i;
                        ++k;
                    }
                    // The loop ends one past the last digit, and the for loop will step forward
                    // again, so without this the next character would be lost.
                    --i;
                    // Terminfo strings cannot hold a NUL, so the notation for zero stands for
                    // 0x80.
                    out.push_back(v == 0 ? '\x80' : static_cast<char>(v));
                } else {
                    out.push_back(e);  // \\ \^ \, \:
                }
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> terminfo_strings(const std::string& term) {
    std::map<std::string, std::string> caps;
    // The -1 option prints one capability per line, which the parsing below depends on.
    auto result = run_program({"infocmp", "-1", term});
    EXPECT_TRUE(result.has_value() && result->exit_code == 0) << "infocmp " << term;
    if (!result) return caps;
    std::istringstream lines(result->out);
    std::string line;
    while (std::getline(lines, line)) {
        // Capabilities are indented with a tab; the comment and name lines of the listing are not.
        if (line.empty() || line[0] != '\t') continue;
        line = line.substr(1);
        if (!line.empty() && line.back() == ',') line.pop_back();
        auto eq = line.find('=');
        // Entries without an equals sign are flags or numbers such as "cols#80", which have no
        // string to send.
        if (eq == std::string::npos) continue;
        caps[line.substr(0, eq)] = decode_terminfo(std::string_view(line).substr(eq + 1));
    }
    return caps;
}

std::string tput(const std::string& term, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"tput", "-T", term};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_program(argv);
    EXPECT_TRUE(result.has_value() && result->exit_code == 0) << "tput -T " << term << " " << args.at(0);
    // The output is returned undecoded, because tput already writes the final bytes.
    return result ? result->out : std::string();
}

}  // namespace kv::test
