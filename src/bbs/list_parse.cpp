/*
 * Turns the text of a list into boards. The parser walks the lines while holding one open section
 * name and its keys; the next header or the end of the text hands both to entry_from_lst_section,
 * which appends a board or nothing. An unusable section is skipped without a message, so it does
 * not cost the boards around it.
 */
#include "bbs/list_parse.hpp"

#include <charconv>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {
namespace {

struct TypeRow {
    std::string_view type;
    std::string_view label;
    std::uint16_t port;
};

// Types are compared in lower case. Several may share a label, and the port is used when the
// section gives no valid one.
constexpr TypeRow kTypes[] = {
    {"telnet", "Telnet", 23}, {"rlogin", "RLogin", 513}, {"rlogin reversed", "RLogin", 513},
    {"ssh", "SSH2", 22},      {"ssh (no auth)", "SSH2", 22}, {"raw", "Raw TCP", 23},
};

const std::string* find_key(const LstKeyMap& keys, const char* key) {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
}

bool has_white_space(std::string_view text) {
    for (char32_t cp : to_u32(text))
        if (is_white_space(cp)) return true;
    return false;
}

// "+2323" gives 2323, since from_chars itself takes no plus sign. A missing or empty value, "0",
// "23x" and the overflowing "70000" give the fallback.
std::uint16_t read_port(const std::string* value, std::uint16_t fallback) {
    if (value == nullptr) return fallback;
    std::string_view t = trim(*value);
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || port == 0) return fallback;
    return port;
}

}  // namespace

void entry_from_lst_section(const std::optional<std::string>& section, const LstKeyMap& keys,
                            std::vector<ListedBbs>& out) {
    if (!section) return;
    const std::string* type_value = find_key(keys, "connectiontype");
    // A missing type means telnet, but a type that is present and not in the table drops the
    // section.
    const std::string type = type_value ? ascii_lower(*type_value) : std::string("telnet");
    const TypeRow* row = nullptr;
    for (const auto& t : kTypes)
        if (t.type == type) row = &t;
    if (row == nullptr) return;

    const std::string* address = find_key(keys, "address");
    if (address == nullptr) return;
    std::string_view host = trim(*address);
    // A bad host makes the whole section unusable, whereas a bad port or user name below is only
    // replaced.
    if (host.empty() || host.starts_with('-') || has_white_space(host)) return;

    ListedBbs bbs;
    bbs.name = std::string(trim(*section));
    bbs.protocol = std::string(row->label);
    bbs.host = std::string(host);
    bbs.port = read_port(find_key(keys, "port"), row->port);
    // The reversed type carries the user name in the "password" key. The test uses the type
    // because both RLogin rows have the same label.
    const std::string* user = find_key(keys, row->type == "rlogin reversed" ? "password" : "username");
    std::string_view name = user ? trim(*user) : std::string_view{};
    if (name.starts_with('-') || name.find('@') != std::string_view::npos) name = {};
    bbs.username = std::string(name);
    if (const std::string* comment = find_key(keys, "comment")) bbs.description = *comment;
    out.push_back(std::move(bbs));
}

std::vector<ListedBbs> parse_bbs_list(std::string_view text) {
    std::vector<ListedBbs> out;
    std::optional<std::string> section;
    LstKeyMap keys;
    std::size_t start = 0;
    // The last line sets start to text.size() + 1, which ends the loop; text ending in a newline
    // gives one more empty line, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
        if (line.size() >= 2 && line.starts_with('[') && line.ends_with(']')) {
            entry_from_lst_section(section, keys, out);
            section = std::string(line.substr(1, line.size() - 2));
            // Without this, keys of the previous section would leak into the next board.
            keys.clear();
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || !section) continue;
        // Only the first "=" splits, so a value may contain more. A repeated key keeps its last
        // value.
        keys[ascii_lower(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    // The last section has no header after it to close it.
    entry_from_lst_section(section, keys, out);
    return out;
}

}  // namespace kv
