#include "store/settings_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <limits>
#include <vector>

#include "config/record_readers.hpp"
#include "config/record_writers.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "store/config_migration.hpp"
#include "store/file_version.hpp"
#include "store/sync_identity.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsFile = "settings.json";
// The names of credentials whose password was not stored, a JSON array.
constexpr const char* kUnstoredPasswordsFile = "unstored_passwords.json";
constexpr std::string_view kBadCopyPrefix = "settings.json.bad-";

// A settings file from this size on is mapped rather than copied into
// memory (see file_version.hpp).
constexpr std::uint64_t kMapSettingsFrom = std::uint64_t{4} << 20;

// The whole file (see read_file_bytes), copied.
std::expected<std::string, int> read_whole_file(const fs::path& path, std::uint64_t limit) {
    auto bytes = read_file_bytes(path, limit);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(bytes->text());
}

// "1 GiB", "1 MiB", or a number of bytes.
std::string size_text(std::uint64_t bytes) {
    if (bytes % (1ULL << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    if (bytes % (1ULL << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Why a file could not be read, as the sentences put it.
std::string read_error_text(int error, std::uint64_t limit) {
    if (error == kFileTooLarge) return "it is larger than " + size_text(limit);
    if (error == kFileNotRegular) return "it is not a regular file";
    return os_error_text(error);
}

// Where a save writes: settings.json itself or, when that is a symbolic link
// (dotfiles kept in another folder), the file the link leads to, replaced in
// its own folder, so that the link stays.
fs::path save_target(const fs::path& path) {
    fs::path target = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(target, ec)) || ec) break;
        fs::path next = fs::read_symlink(target, ec);
        if (ec || next.empty()) break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}

std::string bad_copy_name(std::string_view prefix = kBadCopyPrefix) {
    LocalDateTime t = local_date_time(static_cast<std::int64_t>(unix_time_now()));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return std::string(prefix) + buf;
}

// An earlier copy of exactly these bytes, so a file that stays unreadable does
// not leave one more copy at every start.
std::optional<fs::path> identical_bad_copy(const fs::path& folder, std::string_view bytes) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(kBadCopyPrefix)) continue;
        if (!it->is_regular_file(ec) || it->file_size(ec) != bytes.size() || ec) continue;
        auto contents = read_whole_file(it->path(), bytes.size());
        if (contents && *contents == bytes) return it->path();
    }
    return std::nullopt;
}

struct BadCopy {
    std::optional<fs::path> path;  // set when the copy exists
    std::string error;              // why it could not be made
    bool made = false;              // by this call, not found
};

BadCopy make_bad_copy(const fs::path& folder, std::string_view bytes) {
    if (auto existing = identical_bad_copy(folder, bytes)) return {existing, {}, false};
    fs::path target = folder / bad_copy_name();
    if (auto r = replace_file_atomically(target, bytes, 0600, "settings.json.bad"); !r)
        return {std::nullopt, r.error(), false};
    return {target, {}, true};
}

void upgrade_version(Settings& s) {
    if (s.version <= 1) {
        auto upgrade = [](SessionProfile& p) {
            if (p.protocol == Protocol::Ssh2 && p.hostname == "localhost" && p.username.empty()) {
                p.protocol = Protocol::LocalShell;
                p.port = 0;
            }
            if (p.protocol == Protocol::Raw && p.port == 0) p.port = 23;
        };
        for (auto& p : s.sessions) upgrade(p);
        upgrade(s.default_session);
    }
    s.version = 2;
}

std::string item_name(const JsonValue& element) {
    if (const JsonObject* o = element.if_object())
        if (const JsonValue* name = o->find("name"))
            if (const std::string* text = name->if_string()) return *text;
    return "(no name)";
}

std::string skipped_item_text(std::string_view list_key, const JsonValue& element) {
    if (list_key == "sessions") return "the session \"" + item_name(element) + "\"";
    if (list_key == "credentials") return "the credential \"" + item_name(element) + "\"";
    if (list_key == "button_bars") return "the button bar \"" + item_name(element) + "\"";
    return "a record of a deleted item";
}

// Reads the elements of one list; those that read replace the record's list,
// the others are held.
template <class Item, class Read>
void read_list(Settings& s, std::vector<Item>& list, std::string_view key, JsonArray& elements, Read read,
               std::vector<std::string>& skipped) {
    std::vector<Item> items;
    for (auto& element : elements) {
        JsonValue copy = element;
        if (auto item = read(std::move(copy))) {
            items.push_back(std::move(*item));
        } else {
            skipped.push_back(skipped_item_text(key, element));
            s.unread_items.push_back({std::string(key), std::move(element)});
        }
    }
    list = std::move(items);
}

struct LenientRead {
    Settings settings;
    std::vector<std::string> skipped;
};

// UTF-16 text after its byte-order mark, as UTF-8; a unit that pairs with
// nothing, and a last odd byte, read as U+FFFD.
std::string utf8_from_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t at) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
        return big_endian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
    };
    std::size_t pos = 0;
    for (; pos + 1 < bytes.size(); pos += 2) {
        char32_t cp = unit(pos);
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 3 < bytes.size()) {
            const char32_t low = unit(pos + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                pos += 2;
            }
        }
        append_utf8(out, cp >= 0xD800 && cp <= 0xDFFF ? kReplacementChar : cp);
    }
    if (pos < bytes.size()) append_utf8(out, kReplacementChar);
    return out;
}

// The file's text as the key-by-key reading takes it, so that one damaged
// byte changes only the text it stands in:
// - a leading byte-order mark is left out; UTF-16 with its mark is read as UTF-8;
// - between tokens, NUL, other control characters than white space, and
//   every byte outside ASCII (no token holds one) are skipped;
// - inside strings, control characters are taken as they are, and NUL and
//   every byte that is not part of a UTF-8 character read as U+FFFD.
std::string repaired_text(std::string_view bytes) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::string converted;
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        converted = utf8_from_utf16(bytes.substr(2), bytes[0] == '\xFE');
        bytes = converted;
    }
    if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
    std::string out;
    out.reserve(bytes.size());
    bool in_string = false;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const char c = bytes[pos];
        const auto byte = static_cast<unsigned char>(c);
        if (!in_string) {
            if (c == '"') in_string = true;
            const bool stray = byte >= 0x7F || (byte < 0x20 && c != '\t' && c != '\n' && c != '\r');
            if (!stray) out.push_back(c);
            ++pos;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out.push_back(c);
            ++pos;
        } else if (c == '\\' && pos + 1 < bytes.size() && static_cast<unsigned char>(bytes[pos + 1]) >= 0x20 &&
                   static_cast<unsigned char>(bytes[pos + 1]) < 0x80) {
            out.append(bytes.substr(pos, 2));  // an escape: the next character never ends the string
            pos += 2;
        } else if (c == '\0') {
            append_utf8(out, kReplacementChar);
            ++pos;
        } else if (byte < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
            ++pos;
        } else {
            std::size_t start = pos;
            char32_t cp = next_code_point(bytes, pos);
            if (cp == kReplacementChar && bytes.substr(start, pos - start) != "\xEF\xBF\xBD")
                append_utf8(out, kReplacementChar);
            else
                out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

// The key-by-key reading of a file the strict reader refused; none when the
// text is no JSON object at all.
std::optional<LenientRead> read_leniently(std::string_view bytes) {
    auto parsed = parse_json(repaired_text(bytes));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    JsonObject& file = parsed->as_object();
    bool has_version = file.contains("version");

    LenientRead out;
    JsonValue current = settings_to_value(default_settings());
    std::vector<std::pair<std::string, JsonValue>> lists;
    for (auto& [key, value] : file) {
        if (key == "sessions" || key == "credentials" || key == "button_bars" || key == "tombstones") {
            lists.emplace_back(key, std::move(value));
            continue;
        }
        JsonValue candidate = current;
        candidate.as_object().insert_or_assign(key, std::move(value));
        JsonValue probe = candidate;
        if (read_settings_value(std::move(probe)))
            current = std::move(candidate);
        else
            out.skipped.push_back("the setting \"" + key + "\"");
    }
    auto record = read_settings_value(std::move(current));
    if (!record) return std::nullopt;
    out.settings = std::move(*record);
    Settings& s = out.settings;

    for (auto& [key, value] : lists) {
        JsonArray* elements = value.if_array();
        if (!elements) {
            out.skipped.push_back("the list \"" + key + "\"");
            continue;
        }
        if (key == "sessions")
            read_list(s, s.sessions, key, *elements, read_session_profile_value, out.skipped);
        else if (key == "credentials")
            read_list(s, s.credentials, key, *elements, read_credential_value, out.skipped);
        else if (key == "button_bars")
            read_list(s, s.button_bars, key, *elements, read_button_bar_value, out.skipped);
        else
            read_list(s, s.tombstones, key, *elements, read_tombstone_value, out.skipped);
    }

    // Numbers given out later stay above those of held sessions.
    for (const auto& held : s.unread_items) {
        if (held.list_key != "sessions") continue;
        const JsonObject* o = held.value.if_object();
        const JsonValue* id = o ? o->find("id") : nullptr;
        const JsonNumber* n = id ? id->if_number() : nullptr;
        if (!n || !n->is_unsigned()) continue;
        std::uint64_t above = n->unsigned_value() == std::numeric_limits<std::uint64_t>::max()
                                  ? n->unsigned_value()
                                  : n->unsigned_value() + 1;
        s.next_id = std::max(s.next_id, above);
    }
    if (!has_version) s.version = 0;
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

constexpr std::string_view kNoCopySentence = " No copy of it could be made ({}), so changes will not be saved until "
                                             "Kelvaran is restarted.";

std::string no_copy_sentence(const std::string& error) {
    std::string s(kNoCopySentence);
    s.replace(s.find("{}"), 2, error);
    return s;
}

}  // namespace

namespace {

struct UnstoredPasswords {
    std::vector<std::string> names;
    std::optional<std::string> message;  // why the file was not read
};

// The names in the unstored passwords file; none when it is missing or
// holds anything but an array (texts in it that are not names are left out).
// A file too large to be a list of names is not read but moved aside, so
// that it costs nothing at the next start and is not lost either.
UnstoredPasswords read_unstored_passwords(const fs::path& folder) {
    UnstoredPasswords out;
    std::vector<std::string>& names = out.names;
    const fs::path path = folder / kUnstoredPasswordsFile;
    auto bytes = read_whole_file(path, kUnstoredPasswordsFileLimit);
    if (!bytes && bytes.error() == kFileTooLarge) {
        out.message = "Could not read " + path.string() + ": " + read_error_text(kFileTooLarge, kUnstoredPasswordsFileLimit) +
                       ".";
        const fs::path aside = folder / bad_copy_name(std::string(kUnstoredPasswordsFile) + ".bad-");
        if (::rename(path.c_str(), aside.c_str()) == 0)
            *out.message += " It was moved aside as " + aside.string() + ".";
        else
            *out.message += " It could not be moved aside (" + last_os_error() + ").";
        return out;
    }
    if (!bytes) return out;
    auto tree = parse_json(*bytes);
    if (!tree || !tree->is_array()) return out;
    for (const JsonValue& item : tree->as_array())
        if (const std::string* name = item.if_string(); name && !name->empty()) names.push_back(*name);
    return out;
}

std::expected<void, std::string> save_unstored_passwords(const fs::path& folder, const std::vector<std::string>& names) {
    const fs::path path = folder / kUnstoredPasswordsFile;
    if (names.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected("Could not remove " + path.string() + ": " + last_os_error());
        return {};
    }
    JsonArray list;
    for (const std::string& name : names) list.emplace_back(name);
    if (auto r = replace_file_atomically(path, to_json_compact(JsonValue(std::move(list))) + "\n"); !r)
        return std::unexpected("Settings were not saved: " + r.error());
    return {};
}

// The pauses before each new reading of a settings file that changed while
// it was read: a program that rewrites it in place is given time to finish.
constexpr std::chrono::milliseconds kRereadPauses[] = {std::chrono::milliseconds(20), std::chrono::milliseconds(100),
                                                       std::chrono::milliseconds(400)};

// How long a file that cannot be read as settings must stay as it is before
// it is taken as broken.
constexpr std::chrono::milliseconds kBrokenHoldsStill{250};

// Defaults, with saving refused until a restart can read the file.
LoadedSettings unreadable(const fs::path& path, const std::string& error) {
    LoadedSettings out{default_settings(), std::nullopt};
    out.settings.load_error = path.string() + " could not be read (" + error + ")";
    out.message = "Could not read " + path.string() + ": " + error +
                  ". Defaults are in use, and changes will not be saved until the file can be read and "
                  "Kelvaran is restarted.";
    return out;
}

// The settings in the file's bytes; none when the file turned out to have
// changed while they were read (they may hold parts of two versions), so
// that nothing of them is kept, copied or saved.
std::optional<LoadedSettings> settings_from_bytes(const fs::path& folder, const fs::path& path, const FileBytes& file,
                                                  WaitClock& clock) {
    const std::string_view bytes = file.text();
    auto strict = settings_from_text(bytes);
    if (!file.unchanged()) return std::nullopt;
    if (strict) {
        LoadedSettings out{std::move(*strict), std::nullopt};
        upgrade_version(out.settings);
        ensure_unique_uids(out.settings);
        return out;
    }
    std::string strict_error = strict.error().text();
    // A file cut short is also what a program that saves in place leaves
    // while it writes: one held up between its writes keeps the file still
    // for longer than a tick. Taken as broken, it would be copied aside and
    // the defaults later saved over what that program finishes writing, so
    // it is called broken only once it has held still a while longer.
    clock.pause(kBrokenHoldsStill);
    if (!file.unchanged()) return std::nullopt;
    BadCopy copy = make_bad_copy(folder, bytes);
    std::optional<std::string> blocked;
    if (!copy.path)
        blocked = path.string() + " could not be read, and no copy of it could be made (" + copy.error + ")";
    std::optional<LenientRead> lenient = read_leniently(bytes);
    if (!file.unchanged()) {
        // The copy holds what was read, not a version of the file.
        if (copy.made) ::unlink(copy.path->c_str());
        return std::nullopt;
    }

    if (lenient) {
        LoadedSettings out{std::move(lenient->settings), std::nullopt};
        upgrade_version(out.settings);
        ensure_unique_uids(out.settings);
        std::string kept = copy.path ? " A copy of the whole file was kept as " + copy.path->string() + "." : "";
        if (lenient->skipped.empty())
            // Only something the key-by-key reading tolerates was wrong (a key given twice).
            out.message = "The settings file had a fault (" + strict_error + ") but everything in it was loaded." +
                          kept;
        else
            out.message = "Some settings could not be read, perhaps because a newer Kelvaran made them: " +
                          join(lenient->skipped, ", ") +
                          ". Everything else was loaded. Sessions that could not be read stay in the settings "
                          "file and come back with a newer Kelvaran; other settings left out are back to their "
                          "defaults." +
                          kept;
        if (blocked) {
            out.settings.load_error = blocked;
            *out.message += no_copy_sentence(copy.error);
        }
        return out;
    }

    LoadedSettings out{default_settings(), std::nullopt};
    if (copy.path) {
        out.message = "The settings file could not be read (" + strict_error + "). It was kept as " +
                      copy.path->string() + " and defaults are in use.";
    } else {
        out.message = "The settings file could not be read (" + strict_error + "); defaults are in use." +
                      no_copy_sentence(copy.error);
        out.settings.load_error = blocked;
    }
    return out;
}

LoadedSettings read_settings_json(const fs::path& folder, WaitClock& clock) {
    const fs::path path = folder / kSettingsFile;
    bool waited_to_settle = false;
    for (std::size_t pause = 0;;) {
        auto bytes = read_file_bytes(path, kSettingsFileLimit, kMapSettingsFrom, clock);
        if (!bytes && bytes.error() == ENOENT) {
            LoadedSettings out{default_settings(), std::nullopt};
            ensure_unique_uids(out.settings);
            return out;
        }
        if (!bytes) return unreadable(path, read_error_text(bytes.error(), kSettingsFileLimit));
        if (bytes->settled()) {
            if (auto loaded = settings_from_bytes(folder, path, *bytes, clock)) return std::move(*loaded);
        } else if (!waited_to_settle) {
            // Changed a moment ago (saved just before the start): read once
            // a change would show.
            waited_to_settle = true;
            clock.pause(bytes->until_settled());
            continue;
        }
        if (pause == std::size(kRereadPauses)) return unreadable(path, "it kept changing while it was read");
        clock.pause(std::max<std::chrono::nanoseconds>(kRereadPauses[pause++], bytes->until_settled()));
    }
}

}  // namespace

LoadedSettings read_settings_file(const fs::path& folder, WaitClock& clock) {
    LoadedSettings loaded = read_settings_json(folder, clock);
    UnstoredPasswords unstored = read_unstored_passwords(folder);
    loaded.settings.unstored_passwords = std::move(unstored.names);
    if (unstored.message) loaded.message = loaded.message ? *loaded.message + " " + *unstored.message : *unstored.message;
    return loaded;
}

LoadedSettings load_settings() {
    fs::path folder = config_dir();
    migrate_old_config(folder);
    return read_settings_file(folder);
}

std::expected<void, std::string> save_settings_in(const fs::path& folder, const Settings& settings) {
    if (settings.load_error)
        return std::unexpected("Settings were not saved: " + *settings.load_error + ". Restart once it can be read.");
    if (auto made = create_private_directories(folder); !made)
        return std::unexpected("Cannot create " + folder.string() + ": " + os_error_text(made.error()));
    std::string text = settings_file_text(settings);
    // The next start would not read it.
    if (text.size() > kSettingsFileLimit)
        return std::unexpected("Settings were not saved: settings.json would be larger than " +
                               size_text(kSettingsFileLimit) + ", more than Kelvaran reads at start.");
    if (auto r = replace_file_atomically(save_target(folder / kSettingsFile), text); !r)
        return std::unexpected("Settings were not saved: " + r.error());
    return save_unstored_passwords(folder, settings.unstored_passwords);
}

std::expected<void, std::string> save_settings(const Settings& settings) {
    return save_settings_in(config_dir(), settings);
}

std::optional<WindowState> preread_window_state() {
    fs::path folder = config_dir();
    migrate_old_config(folder);
    auto file = read_file_bytes(folder / kSettingsFile, kSettingsFileLimit, kMapSettingsFrom);
    if (!file) return std::nullopt;
    const std::string_view bytes = file->text();
    // Only the "window" member is built (the last one, as in a tree); the
    // others, thousands of sessions in a large file, are checked as a full
    // parse would read them, so a file that parse rejects gives nothing here
    // either, but nothing of them is kept.
    std::optional<JsonValue> window;
    auto scanned = read_whole_text(bytes, [&window](JsonReader& r) -> JsonResult<void> {
        if (r.peek() != '{') return std::unexpected(r.unexpected("a map"));
        if (auto entered = r.enter(); !entered) return entered;
        std::string scratch;
        for (bool first = true;;) {
            auto more = r.next_member(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto key = r.read_string(scratch);
            if (!key) return std::unexpected(key.error());
            const bool is_window = *key == "window";
            if (auto colon = r.read_colon(); !colon) return colon;
            if (is_window) {
                auto value = r.read_value();
                if (!value) return std::unexpected(value.error());
                window = std::move(*value);
            } else if (auto checked = r.check_value(); !checked) {
                return checked;
            }
        }
        r.leave();
        return {};
    });
    if (!scanned || !window) return std::nullopt;
    auto state = read_window_state_value(std::move(*window));
    if (!state) return std::nullopt;
    return *state;
}

std::optional<WindowState> startup_window_state(std::span<const std::string> args) {
    if (auto from_args = parse_window_arg(args)) return from_args;
    return preread_window_state();
}

}  // namespace kv
