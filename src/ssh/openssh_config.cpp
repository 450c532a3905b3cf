/*
 * Collects the SendEnv and SetEnv settings that OpenSSH client configuration files give for one
 * target. Files are read line by line: Host and Match lines switch a flag that decides whether the
 * lines after them count, and Include reads further files in place. All of them add to the same
 * EnvironmentOptions, so the order of reading is the order in which settings arrive there.
 */
#include "ssh/openssh_config.hpp"

#include <glob.h>

#include <fstream>
#include <string_view>

#include "config/field_parsers.hpp"
#include "core/text.hpp"
#include "ssh/connect.hpp"

namespace kv {

namespace {

// ssh's own limit on nested Include lines.
constexpr int kIncludeDepth = 16;

// The line without a comment: from a "#" that starts a word, outside quotes.
std::string_view without_comment(std::string_view line) {
    // `quote` holds the mark that opened the quotation, so the other kind inside it is plain text.
    // SetEnv A="x #1" # note loses just the note, and a#b stays whole.
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

// A comma-separated pattern list, "!" negating an entry: a match of a
// negated entry refuses whatever else matches.
bool pattern_list_matches(std::string_view list, std::string_view text, bool ignore_case) {
    const std::string subject = ignore_case ? ascii_lower(text) : std::string(text);
    bool matched = false;
    // With "!bad,*" the text "bad" is refused and "good" matches. A list of negated entries alone
    // matches nothing, since only a plain entry sets `matched`.
    for (std::string_view entry : split_fields(list, ',')) {
        const bool negated = entry.starts_with('!');
        if (negated) entry.remove_prefix(1);
        const std::string pattern = ignore_case ? ascii_lower(entry) : std::string(entry);
        if (!openssh_pattern_match(pattern, subject)) continue;
        if (negated) return false;
        matched = true;
    }
    return matched;
}

// Host PATTERN...: some pattern matches the host and no negated one does.
bool host_line_matches(const std::vector<std::string>& patterns, const OpenSshConfigTarget& target) {
    // Tests `host`, not `hostname`, in lower case on both sides. "Host *.lan !db.lan" takes
    // web.lan but not db.lan, in whichever order the patterns stand.
    const std::string host = ascii_lower(target.host);
    bool matched = false;
    for (std::string_view pattern : patterns) {
        const bool negated = pattern.starts_with('!');
        if (negated) pattern.remove_prefix(1);
        if (!openssh_pattern_match(ascii_lower(pattern), host)) continue;
        if (negated) return false;
        matched = true;
    }
    return matched;
}

// Match CRITERIA...: every criterion holds. An unknown criterion, one that
// lacks its argument, and exec (whose command is not run) make it fail.
bool match_line_matches(const std::vector<std::string>& words, const OpenSshConfigTarget& target) {
    // A criterion with an argument uses two words, so `i` moves once more inside the loop: in
    // "host a.lan user bob" the criteria are read at 0 and 2.
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        const bool negated = word.starts_with('!');
        if (negated) word.remove_prefix(1);
        const std::string criterion = ascii_lower(word);
        bool holds = false;
        if (criterion == "all" || criterion == "final") {
            holds = true;
        } else if (criterion == "canonical") {
            holds = false;  // host names are not canonicalised
        } else {
            // Returns at once instead of leaving `holds` false, which a "!" would turn into a
            // match. The unknown criteria below do the same, so "!exec cmd" fails as well.
            if (i + 1 >= words.size()) return false;
            const std::string& argument = words[++i];
            if (criterion == "host")
                holds = pattern_list_matches(argument, target.hostname, true);
            else if (criterion == "originalhost")
                holds = pattern_list_matches(argument, target.host, true);
            else if (criterion == "user")
                holds = pattern_list_matches(argument, target.user, false);
            else if (criterion == "localuser")
                holds = pattern_list_matches(argument, target.local_user, false);
            else
                return false;  // exec and what this reader does not know
        }
        // Equal values mean failure: "!user root" for the user root has both true, and "user root"
        // for another user has both false.
        if (holds == negated) return false;
    }
    return true;
}

// Holds references to the caller's objects, which must outlive it. Nested reads share them, while
// the active flag is local to each file, so a Host line in an included file does not change the
// state of the file that includes it.
struct Reader {
    const OpenSshConfigTarget& target;
    EnvironmentOptions& environment;

    void read(const OpenSshConfigFile& file, int depth) {
        std::ifstream in(file.path);
        // A file that cannot be opened is skipped without an error.
        if (!in) return;
        // A file starts as if under "Host *"; its own Host and Match lines
        // decide from there on.
        bool active = true;
        std::string line;
        while (std::getline(in, line)) {
            std::string_view text = trim(without_comment(line));
            if (text.empty()) continue;
            // The keyword ends at a blank or "=", and one "=" is then dropped: "SetEnv=A=1" gives
            // the key "setenv" and the rest "A=1".
            const std::size_t end = text.find_first_of(" \t=");
            const std::string key = ascii_lower(text.substr(0, end));
            std::string_view rest = end == std::string_view::npos ? std::string_view() : trim(text.substr(end));
            if (rest.starts_with('=')) rest = trim(rest.substr(1));
            // Host and Match are looked at before the active test; otherwise a section that does
            // not match could not be ended by the next one.
            if (key == "host") {
                active = host_line_matches(openssh_option_words(rest), target);
            } else if (key == "match") {
                active = match_line_matches(openssh_option_words(rest), target);
            } else if (!active) {
                continue;
            } else if (key == "include") {
                // Files at depth 0 to 15 may include others; one at depth 16 is read but its
                // Include lines are passed over. This also stops a file that includes itself.
                if (depth < kIncludeDepth)
                    for (const std::string& pattern : openssh_option_words(rest)) include(file, pattern, depth);
            } else if (key == "sendenv") {
                add_send_env(environment, rest);
            } else if (key == "setenv") {
                (void)add_set_env(environment, rest);  // ssh refuses the line; so does this reader
            }
        }
    }

    void include(const OpenSshConfigFile& from, const std::string& pattern, int depth) {
        std::filesystem::path path;
        if (from.home && (pattern == "~" || pattern.starts_with("~/")))
            path = *from.home / std::string_view(pattern).substr(std::min<std::size_t>(pattern.size(), 2));
        else
            path = pattern;
        if (path.is_relative()) path = from.include_folder / path;
        glob_t found{};
        // glob gives the paths sorted, so included files are read in name order. A pattern without
        // a match includes nothing.
        if (::glob(path.c_str(), 0, nullptr, &found) == 0)
            for (std::size_t i = 0; i < found.gl_pathc; ++i) {
                // The copy keeps the home and include folder of the outer file, so relative
                // patterns in nested files start from the same folder, not from where the included
                // file lies.
                OpenSshConfigFile included = from;
                included.path = found.gl_pathv[i];
                read(included, depth + 1);
            }
        ::globfree(&found);
    }
};

}  // namespace

std::vector<OpenSshConfigFile> default_openssh_config_files() {
    const std::filesystem::path home = account_home_folder();
    // The account's own file comes before the system-wide one. The latter has no home folder, so
    // "~" is not expanded in it.
    return {
        {home / ".ssh" / "config", home / ".ssh", home},
        {"/etc/ssh/ssh_config", "/etc/ssh", std::nullopt},
    };
}

void read_openssh_config_environment(const std::vector<OpenSshConfigFile>& files, const OpenSshConfigTarget& target,
                                     EnvironmentOptions& environment) {
    Reader reader{target, environment};
    for (const OpenSshConfigFile& file : files) reader.read(file, 0);
}

}  // namespace kv
