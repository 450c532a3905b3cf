#include "bbs/directory.hpp"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"

namespace kv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSynchronetListUrl = "https://www.synchro.net/bbslist/synchronet.lst";
constexpr std::string_view kTelnetGuideUrl = "http://syncterm.bbsdev.net/telnetbbsguide.lst";
constexpr std::string_view kFormerSynchronetUrl = "http://syncterm.bbsdev.net/syncterm.lst";
constexpr std::string_view kBadCopyPrefix = "bbs-directory.json.bad-";

std::string limit_text() { return std::to_string(kBbsDirectoryFileLimit >> 20) + " MiB"; }
std::string too_large_text() { return "it is larger than " + limit_text(); }

// The whole file, read on the GUI thread: a regular file only (a pipe
// standing there would never end) and no more than the directory's limit.
std::expected<std::string, std::string> read_file_bytes(const fs::path& path, bool& missing) {
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        missing = e == ENOENT;
        return std::unexpected(os_error_text(e));
    }
    struct stat st {};
    std::optional<std::string> refused;
    if (::fstat(fd, &st) != 0)
        refused = last_os_error();
    else if (!S_ISREG(st.st_mode))
        refused = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string("it is not a regular file");
    else if (static_cast<std::uint64_t>(st.st_size) > kBbsDirectoryFileLimit)
        refused = too_large_text();
    if (refused) {
        ::close(fd);
        return std::unexpected(std::move(*refused));
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(os_error_text(e));
        }
        if (got == 0) break;
        if (bytes.size() + static_cast<std::size_t>(got) > kBbsDirectoryFileLimit) {
            ::close(fd);
            return std::unexpected(too_large_text());
        }
        bytes.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

std::string bad_copy_name() {
    LocalDateTime t = local_date_time(static_cast<std::int64_t>(unix_time_now()));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return std::string(kBadCopyPrefix) + buf;
}

std::string sha256_hex(std::string_view text, std::size_t bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) length = 0;
    return hex_encode(std::span<const std::uint8_t>(digest, std::min<std::size_t>(bytes, length)));
}

bool is_used(const Entry& e) { return !e.lastConnected.empty(); }

std::string lower_name(const Entry& e) { return unicode_lower(e.name); }

}  // namespace

std::vector<ListSource> default_bbs_lists() {
    return {ListSource{"Synchronet BBS List", std::string(kSynchronetListUrl), {}, {}, {}},
            ListSource{"Telnet BBS Guide", std::string(kTelnetGuideUrl), {}, {}, {}}};
}

Entry builtin_bbs_entry() {
    Entry e;
    e.id = std::string(kBuiltinEntryId);
    e.name = "Vertrauen (Synchronet home BBS)";
    e.protocol = "Telnet";
    e.host = "vert.synchro.net";
    e.port = 23;
    e.description = "An example entry: the home board of the Synchronet BBS software.";
    e.source = std::string(kBuiltinSource);
    return e;
}

void load_bbs_directory(BbsDirectory& dir) {
    if (dir.loaded) return;
    load_bbs_directory_from(dir, config_dir());
}

void load_bbs_directory_from(BbsDirectory& dir, const fs::path& config_folder) {
    if (dir.loaded) return;
    dir.config_folder = config_folder;
    dir.lists = default_bbs_lists();
    dir.entries.clear();
    dir.problem.clear();
    dir.save_blocked = false;

    const fs::path path = config_folder / kBbsDirectoryFile;
    bool missing = false;
    auto bytes = read_file_bytes(path, missing);
    if (!bytes) {
        if (!missing) {
            dir.problem = "bbs-directory.json could not be read (" + bytes.error() + "); changes will not be saved.";
            dir.save_blocked = true;
        }
    } else if (auto data = bbs_file_data_from_text(*bytes); !data) {
        const std::string why = data.error().text();
        const fs::path copy = config_folder / bad_copy_name();
        if (auto r = replace_file_atomically(copy, *bytes, 0600, "bbs-directory.json.bad"); r) {
            dir.problem = "bbs-directory.json could not be read (" + why + "). It was kept as " + copy.string() + ".";
        } else {
            dir.problem = "bbs-directory.json could not be read (" + why + "); changes will not be saved.";
            dir.save_blocked = true;
        }
    } else {
        dir.lists = std::move(data->lists);
        dir.entries = std::move(data->entries);
        for (auto& l : dir.lists) {
            if (l.url == kFormerSynchronetUrl) {
                l.url = std::string(kSynchronetListUrl);
                l.etag.clear();
                l.lastModified.clear();
            }
        }
    }

    Entry builtin = builtin_bbs_entry();
    auto it = std::find_if(dir.entries.begin(), dir.entries.end(), [&](const Entry& e) { return e.id == builtin.id; });
    if (it != dir.entries.end()) {
        builtin.lastConnected = it->lastConnected;
        builtin.connections = it->connections;
        *it = std::move(builtin);
    } else {
        dir.entries.insert(dir.entries.begin(), std::move(builtin));
    }
    dir.loaded = true;
    dir.view_dirty = true;
    if (!dir.problem.empty()) {
        dir.status = dir.problem;
    } else if (std::any_of(dir.entries.begin(), dir.entries.end(),
                           [](const Entry& e) { return e.source != kManualSource && e.source != kBuiltinSource; })) {
        dir.status.clear();
    } else {
        dir.status = "Press Update lists to download the Synchronet BBS List and the Telnet BBS Guide.";
    }
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("Cannot create " + path.parent_path().string() + ": " + ec.message());
    auto r = replace_file_atomically(path, bytes, 0600);
    if (!r) return std::unexpected("Cannot write " + path.string() + ": " + r.error());
    return {};
}

bool write_bbs_directory(BbsDirectory& dir) {
    if (dir.save_blocked) {
        dir.problem =
            "The BBS directory was not saved: bbs-directory.json could not be read. Restart once it can be read.";
        return false;
    }
    const std::string text = bbs_file_text(dir.lists, dir.entries);
    // The next load would not read it.
    if (text.size() > kBbsDirectoryFileLimit) {
        dir.problem = "Could not save the BBS directory: bbs-directory.json would be larger than " + limit_text() + ".";
        return false;
    }
    if (auto r = write_file_atomically(dir.config_folder / kBbsDirectoryFile, text); !r) {
        dir.problem = "Could not save the BBS directory: " + r.error();
        return false;
    }
    return true;
}

bool save_bbs_directory(BbsDirectory& dir) {
    const bool ok = write_bbs_directory(dir);
    if (!ok) dir.status = dir.problem;
    dir.view_dirty = true;
    return ok;
}

std::string sanitize_list_name(std::string_view name) {
    std::string out;
    for (char32_t cp : to_u32(utf8_lossy(name))) {
        const bool kept = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                          cp == ' ' || cp == '.' || cp == '_' || cp == '-';
        out.push_back(kept ? static_cast<char>(cp) : '_');
    }
    return out;
}

fs::path bbs_list_file_path(const fs::path& config_folder, std::string_view list_name) {
    std::string file = sanitize_list_name(list_name);
    const bool lossy = file != list_name;
    const bool capitals = std::any_of(file.begin(), file.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (lossy || capitals) file += "~" + sha256_hex(list_name, 8);
    return config_folder / kBbsListsFolder / (file + ".lst");
}

Entry* find_bbs_entry(BbsDirectory& dir, std::string_view id) {
    for (auto& e : dir.entries)
        if (e.id == id) return &e;
    return nullptr;
}

const Entry* find_bbs_entry(const BbsDirectory& dir, std::string_view id) {
    for (const auto& e : dir.entries)
        if (e.id == id) return &e;
    return nullptr;
}

const Entry* find_bbs_entry_indexed(const BbsDirectory& dir, std::string_view id) {
    if (const auto it = dir.entry_positions.find(id); it != dir.entry_positions.end()) {
        if (it->second < dir.entries.size() && dir.entries[it->second].id == id) return &dir.entries[it->second];
    }
    return find_bbs_entry(dir, id);
}

std::optional<std::string> find_bbs_entry_by_name(const BbsDirectory& dir, std::string_view text) {
    const std::string query = unicode_lower(trim(text));
    for (const auto& e : dir.entries)
        if (lower_name(e) == query) return e.id;
    return std::nullopt;
}

bool accept_new_address(BbsDirectory& dir, std::string_view id) {
    Entry* e = find_bbs_entry(dir, id);
    if (e == nullptr || !e->newer) return false;
    e->protocol = e->newer->protocol;
    e->host = e->newer->host;
    e->port = e->newer->port;
    e->newer.reset();
    return true;
}

void record_bbs_connection(BbsDirectory& dir, std::string_view id) {
    Entry* e = find_bbs_entry(dir, id);
    if (e == nullptr) return;
    e->lastConnected = format_utc_time(std::chrono::system_clock::now());
    if (e->connections != UINT32_MAX) ++e->connections;
}

std::string add_manual_bbs_entry(BbsDirectory& dir, Entry entry) {
    if (entry.port == 0) entry.port = entry.protocol == "RLogin" ? 513 : entry.protocol == "SSH2" ? 22 : 23;
    entry.id = new_bbs_id(entry.name);
    entry.source = std::string(kManualSource);
    entry.lastConnected.clear();
    entry.connections = 0;
    entry.newer.reset();
    entry.override_ = {};
    std::string id = entry.id;
    dir.entries.push_back(std::move(entry));
    return id;
}

void upsert_bbs_entry(BbsDirectory& dir, Entry entry) {
    if (Entry* e = find_bbs_entry(dir, entry.id)) {
        *e = std::move(entry);
        return;
    }
    dir.entries.push_back(std::move(entry));
}

bool remove_bbs_entry(BbsDirectory& dir, std::string_view id) {
    auto it = std::find_if(dir.entries.begin(), dir.entries.end(), [&](const Entry& e) { return e.id == id; });
    if (it == dir.entries.end() || it->source == kBuiltinSource) return false;
    if (it->source == kManualSource) {
        dir.entries.erase(it);
        return true;
    }
    if (!is_used(*it)) return false;
    it->lastConnected.clear();
    it->connections = 0;
    it->newer.reset();
    return true;
}

std::vector<std::pair<std::string, const Entry*>> group_bbs_entries(const BbsDirectory& dir) {
    const Entry* builtin = nullptr;
    std::vector<const Entry*> recent, own;
    std::map<std::string, std::vector<const Entry*>> by_source;
    for (const auto& e : dir.entries) {
        if (e.source == kBuiltinSource) builtin = &e;
        else if (is_used(e)) recent.push_back(&e);
        else if (e.source == kManualSource) own.push_back(&e);
        else by_source[e.source].push_back(&e);
    }
    auto by_name = [](std::vector<const Entry*>& v) {
        std::vector<std::pair<std::string, const Entry*>> keyed;
        keyed.reserve(v.size());
        for (const Entry* e : v) keyed.emplace_back(lower_name(*e), e);
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = keyed[i].second;
    };
    std::vector<std::pair<std::string, const Entry*>> out;
    if (builtin) out.emplace_back(std::string(kRecentGroup), builtin);
    std::stable_sort(recent.begin(), recent.end(),
                     [](const Entry* a, const Entry* b) { return a->lastConnected > b->lastConnected; });
    for (const Entry* e : recent) out.emplace_back(std::string(kRecentGroup), e);
    by_name(own);
    for (const Entry* e : own) out.emplace_back(std::string(kOwnGroup), e);
    for (const auto& l : dir.lists) {
        auto it = by_source.find(l.name);
        if (it == by_source.end()) continue;
        by_name(it->second);
        for (const Entry* e : it->second) out.emplace_back(l.name, e);
        by_source.erase(it);
    }
    for (auto& [source, v] : by_source) {
        by_name(v);
        for (const Entry* e : v) out.emplace_back(source, e);
    }
    return out;
}

void filtered_bbs_view(BbsDirectory& dir) {
    const std::string query = unicode_lower(trim(dir.search));
    std::vector<DirectoryRow> rows;
    std::size_t header = SIZE_MAX;
    std::string current;
    for (const auto& [label, entry] : group_bbs_entries(dir)) {
        const Entry shown = apply_bbs_override(*entry);
        if (!query.empty() && unicode_lower(shown.name).find(query) == std::string::npos &&
            unicode_lower(shown.host).find(query) == std::string::npos &&
            unicode_lower(shown.description).find(query) == std::string::npos)
            continue;
        if (header == SIZE_MAX || label != current) {
            current = label;
            header = rows.size();
            rows.emplace_back(GroupRow{label, 0});
        }
        ++std::get<GroupRow>(rows[header]).count;
        rows.emplace_back(EntryRow{shown.id});
    }
    dir.rows = std::move(rows);
    dir.entry_positions.clear();
    dir.entry_positions.reserve(dir.entries.size());
    for (std::size_t i = 0; i < dir.entries.size(); ++i) dir.entry_positions.try_emplace(dir.entries[i].id, i);
    static std::atomic<std::uint64_t> stamps{0};
    dir.view_stamp = ++stamps;
    dir.view_dirty = false;
}

std::string bbs_address_key(std::string_view protocol, std::string_view host, std::uint16_t port) {
    return unicode_lower(trim(protocol)) + "|" + unicode_lower(trim(host)) + "|" + std::to_string(port);
}

std::string bbs_entry_key(const Entry& e) { return bbs_address_key(e.protocol, e.host, e.port); }

Entry apply_bbs_override(const Entry& entry) {
    Entry e = entry;
    if (entry.override_.protocol) e.protocol = *entry.override_.protocol;
    if (entry.override_.port) e.port = *entry.override_.port;
    if (entry.override_.username) e.username = *entry.override_.username;
    return e;
}

std::optional<Protocol> protocol_from_label(std::string_view label) {
    const std::string wanted = ascii_lower(trim(label));
    const auto& labels = EnumInfo<Protocol>::labels;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (ascii_lower(labels[i]) == wanted) return static_cast<Protocol>(i);
    return std::nullopt;
}

std::uint16_t default_port_of(Protocol p) {
    switch (p) {
        case Protocol::Ssh2:
        case Protocol::Sftp: return 22;
        case Protocol::Telnet: return 23;
        case Protocol::Rlogin: return 513;
        case Protocol::Raw: return 23;
        case Protocol::Rdp: return 3389;
        case Protocol::Vnc: return 5900;
        case Protocol::Ftp: return 21;
        default: return 0;
    }
}

SessionProfile bbs_session_profile(const Entry& entry, const SessionProfile& default_session) {
    const Entry e = apply_bbs_override(entry);
    SessionProfile p = clone_session_profile(default_session);
    apply_bbs_settings(p);
    p.folder.clear();
    p.identity_file.clear();
    p.certificate_file.clear();
    p.forwards.clear();
    p.rlogin_client_user.clear();
    p.rlogin_credential.clear();
    p.rdp_domain.clear();
    p.rdp_credential.clear();
    p.pre_connect.clear();
    p.remote_command.clear();
    p.expect_send.clear();
    p.logon_script.clear();
    p.agent_forward = false;
    p.gssapi_delegate = false;
    p.x11 = false;
    p.id = 0;
    p.name = e.name;
    p.protocol = protocol_from_label(e.protocol).value_or(Protocol::Telnet);
    p.hostname = std::string(trim(e.host));
    p.port = e.port != 0 ? e.port : default_port_of(p.protocol);
    p.username = std::string(trim(e.username));
    if (p.protocol == Protocol::Ssh2) p.bbs_keys = false;
    return p;
}

std::string new_bbs_id(std::string_view seed) {
    static std::atomic<std::uint64_t> counter{0};
    const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const std::int64_t ticks = since_1970 / 100 + 116444736000000000LL;
    std::string text = std::to_string(ticks) + std::to_string(::getpid()) + std::to_string(counter.fetch_add(1));
    text.append(seed);
    std::string hex = sha256_hex(text, 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::string format_utc_time(std::chrono::system_clock::time_point time) {
    std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    if (ms < 0) ms = 0;
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string parse_utc_time(std::string_view text) {
    if (text.size() < 19) return {};
    auto field = [&](std::size_t from, std::size_t length) -> std::optional<std::int64_t> {
        std::string_view t = text.substr(from, length);
        bool negative = false;
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            negative = t[0] == '-';
            t.remove_prefix(1);
        }
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
        return negative ? -v : v;
    };
    auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
    auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return {};
    const std::int64_t total =
        days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    if (total < 0) return {};
    const std::time_t t = static_cast<std::time_t>(total);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
    return buf;
}

}  // namespace kv
