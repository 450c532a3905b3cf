/*
 * Turns the text of a dialling directory into session profiles. import_dialling_directory walks
 * the lines and gathers one section at a time; the next header, or the end of the text, hands that
 * section to import_dialling_entries. That appends a session, a message saying why the section was
 * skipped, or both when only the user name is refused. Keys are lower-cased when stored, so
 * lookups must use lower-case names.
 */
#include "store/dialling_import.hpp"

#include <charconv>
#include <optional>

#include "core/text.hpp"
#include "config/field_parsers.hpp"

namespace kv {

namespace {

struct ConnectionType {
    std::string_view name;  // lower case
    Protocol protocol;
    std::uint16_t default_port;
};

constexpr ConnectionType kConnectionTypes[] = {
    {"ssh", Protocol::Ssh2, 22},         {"ssh (no auth)", Protocol::Ssh2, 22}, {"raw", Protocol::Raw, 23},
    {"telnet", Protocol::Telnet, 23},    {"rlogin", Protocol::Rlogin, 513},
    {"rlogin reversed", Protocol::Rlogin, 513},
};

// The view points into section.keys, so it holds only until the section is changed.
std::optional<std::string_view> value_of(const DiallingSection& section, const char* key) {
    auto it = section.keys.find(key);
    if (it == section.keys.end()) return std::nullopt;
    return std::string_view(it->second);
}

// A decimal port from 0 to 65535 with an optional leading "+".
std::optional<std::uint16_t> port_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    // from_chars takes no sign for an unsigned and stops at the first other character, so "-1" and
    // "23 ;x" fail, while "70000" parses and is caught by the range check.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

void import_dialling_entries(const SessionProfile& tmpl, const DiallingSection& section,
                             std::vector<ImportedSession>& sessions, std::vector<std::string>& messages) {
    std::string_view type_text = trim(value_of(section, "connectiontype").value_or("Telnet"));
    std::string type_key = ascii_lower(type_text);
    const ConnectionType* type = nullptr;
    for (const auto& t : kConnectionTypes)
        if (t.name == type_key) type = &t;
    if (!type) {
        messages.push_back(section.name + ": " + std::string(type_text) + " connections are not supported; skipped.");
        return;
    }
    std::string_view address = trim(value_of(section, "address").value_or(""));
    if (address.empty() || address.front() == '-' || has_white_space(address)) {
        messages.push_back(section.name + ": no usable address; skipped.");
        return;
    }

    SessionProfile p = tmpl;
    apply_bbs_settings(p);
    // Left in place, the template's keys, commands and forwards would apply to every imported
    // system.
    for (std::string* field : {&p.identity_file, &p.certificate_file, &p.forwards, &p.rlogin_client_user,
                               &p.rlogin_credential, &p.rdp_domain, &p.rdp_credential, &p.pre_connect,
                               &p.remote_command, &p.expect_send, &p.logon_script})
        field->clear();
    p.agent_forward = p.gssapi_delegate = p.x11 = p.x11_trusted = false;

    p.name = std::string(trim(section.name));
    p.protocol = type->protocol;
    p.hostname = std::string(address);
    auto port = value_of(section, "port").and_then([](std::string_view v) { return port_number(trim(v)); });
    // A missing, malformed or zero port falls back to the type's own: "Port=0" under SSH gives 22.
    p.port = port && *port != 0 ? *port : type->default_port;

    std::string_view user = value_of(section, "username").value_or("");
    std::string_view password = value_of(section, "password").value_or("");
    // This type has the two fields the other way round: UserName=x1 with Password=anna gives user
    // anna and password x1. Swapping first lets the check below see the final user name.
    if (type_key == "rlogin reversed") std::swap(user, password);
    user = trim(user);
    if (!user.empty() && (user.front() == '-' || user.find('@') != std::string_view::npos)) {
        // The session is still kept; clearing drops the user name copied from the template.
        p.username.clear();
        messages.push_back(section.name + ": the user name was not usable and was left out.");
    } else {
        p.username = std::string(user);
    }
    if (p.protocol == Protocol::Ssh2) p.bbs_keys = false;
    sessions.push_back({std::move(p), std::string(trim(password))});
}

DiallingImport import_dialling_directory(std::string_view text, const SessionProfile& tmpl) {
    DiallingImport result;
    DiallingSection section;
    bool in_section = false;  // key lines before the first header are ignored
    auto finish = [&] {
        if (in_section) import_dialling_entries(tmpl, section, result.sessions, result.messages);
    };
    // start may equal the size, where substr gives an empty last line; size + 1 ends the loop once
    // no line feed is left.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t lf = text.find('\n', start);
        std::string_view line = trim(text.substr(start, lf == std::string_view::npos ? lf : lf - start));
        start = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            // The section before is complete only now, and must be handed over before its name and
            // keys are overwritten.
            finish();
            section.name = std::string(line.substr(1, line.size() - 2));
            section.keys.clear();
            in_section = true;
            continue;
        }
        // Splits at the first "=", so "Password=a=b" keeps "a=b".
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || !in_section) continue;
        section.keys.insert_or_assign(ascii_lower(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
    }
    finish();
    return result;
}

}  // namespace kv
