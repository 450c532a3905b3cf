#include "config/record_readers.hpp"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <iterator>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "config/field_index.hpp"
#include "config/record_fields.hpp"
#include "core/thread.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"

namespace kv {

namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
    using Inner = T;
};

// A record's key table for the reading frame: its name in type errors, its
// keys in order and its perfect-hash lookup.
template <const auto& Keys, const auto& Index>
constexpr JsonRecordKeys record_keys(std::string_view expected) {
    return JsonRecordKeys{expected, Keys, [](std::string_view key) { return Index.find(key); }};
}

constexpr JsonRecordKeys kProfileKeys = record_keys<kSessionProfileKeys, kSessionProfileKeyIndex>("struct SessionProfile");
constexpr JsonRecordKeys kSettingsRecordKeys = record_keys<kSettingsKeys, kSettingsKeyIndex>("struct Settings");
constexpr JsonRecordKeys kWindowStateRecordKeys = record_keys<kWindowStateKeys, kWindowStateKeyIndex>("struct WindowState");
constexpr JsonRecordKeys kSyncSettingsRecordKeys =
    record_keys<kSyncSettingsKeys, kSyncSettingsKeyIndex>("struct SyncSettings");
constexpr JsonRecordKeys kCredentialRecordKeys = record_keys<kCredentialKeys, kCredentialKeyIndex>("struct Credential");
constexpr JsonRecordKeys kBarButtonRecordKeys = record_keys<kBarButtonKeys, kBarButtonKeyIndex>("struct BarButton");
constexpr JsonRecordKeys kButtonBarRecordKeys = record_keys<kButtonBarKeys, kButtonBarKeyIndex>("struct ButtonBar");
constexpr JsonRecordKeys kTombstoneRecordKeys = record_keys<kTombstoneKeys, kTombstoneKeyIndex>("struct Tombstone");
constexpr JsonRecordKeys kSyncFileRecordKeys = record_keys<kSyncFileKeys, kSyncFileKeyIndex>("struct SyncFile");

JsonResult<Rgb> to_rgb(JsonResult<JsonColour>&& c) {
    if (!c) return std::unexpected(std::move(c.error()));
    return Rgb{(*c)[0], (*c)[1], (*c)[2]};
}

// ---- one value of a field's type, from text ----

template <class T>
JsonResult<T> read_text_as(JsonReader& r) {
    if constexpr (std::is_same_v<T, std::string>) {
        return read_json_string(r);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_flag(r);
    } else if constexpr (std::is_same_v<T, float>) {
        return read_f32(r);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return read_u8(r);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return read_u16(r);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return read_u32(r);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_u64(r);
    } else if constexpr (std::is_same_v<T, Rgb>) {
        return to_rgb(read_colour(r));
    } else if constexpr (SavedEnum<T>) {
        return read_enum<T>(r);
    } else if constexpr (IsOptional<T>::value) {
        return read_optional(r, read_text_as<typename IsOptional<T>::Inner>);
    } else if constexpr (std::is_same_v<T, std::vector<SessionProfile>>) {
        return read_session_list(r);
    } else if constexpr (IsVector<T>::value) {
        return read_list(r, read_text_as<typename IsVector<T>::Inner>);
    } else if constexpr (std::is_same_v<T, SessionProfile>) {
        return read_session_profile(r);
    } else if constexpr (std::is_same_v<T, Credential>) {
        return read_credential(r);
    } else if constexpr (std::is_same_v<T, BarButton>) {
        return read_bar_button(r);
    } else if constexpr (std::is_same_v<T, ButtonBar>) {
        return read_button_bar(r);
    } else if constexpr (std::is_same_v<T, Tombstone>) {
        return read_tombstone(r);
    } else if constexpr (std::is_same_v<T, WindowState>) {
        return read_window_state(r);
    } else if constexpr (std::is_same_v<T, SyncSettings>) {
        return read_sync_settings(r);
    } else if constexpr (std::is_same_v<T, SyncItem>) {
        return read_sync_entry(r);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this field type");
    }
}

// ---- one value of a field's type, from a tree ----

template <class T>
JsonResult<T> read_tree_as(JsonValue&& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return read_string_value(std::move(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_flag_value(std::move(v));
    } else if constexpr (std::is_same_v<T, float>) {
        return read_f32_value(std::move(v));
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return read_u8_value(std::move(v));
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return read_u16_value(std::move(v));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return read_u32_value(std::move(v));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_u64_value(std::move(v));
    } else if constexpr (std::is_same_v<T, Rgb>) {
        return to_rgb(read_colour_value(std::move(v)));
    } else if constexpr (SavedEnum<T>) {
        return read_enum_value<T>(std::move(v));
    } else if constexpr (IsOptional<T>::value) {
        return read_optional_value(std::move(v), read_tree_as<typename IsOptional<T>::Inner>);
    } else if constexpr (IsVector<T>::value) {
        return read_list_value(std::move(v), read_tree_as<typename IsVector<T>::Inner>);
    } else if constexpr (std::is_same_v<T, SessionProfile>) {
        return read_session_profile_value(std::move(v));
    } else if constexpr (std::is_same_v<T, Credential>) {
        return read_credential_value(std::move(v));
    } else if constexpr (std::is_same_v<T, BarButton>) {
        return read_bar_button_value(std::move(v));
    } else if constexpr (std::is_same_v<T, ButtonBar>) {
        return read_button_bar_value(std::move(v));
    } else if constexpr (std::is_same_v<T, Tombstone>) {
        return read_tombstone_value(std::move(v));
    } else if constexpr (std::is_same_v<T, WindowState>) {
        return read_window_state_value(std::move(v));
    } else if constexpr (std::is_same_v<T, SyncSettings>) {
        return read_sync_settings_value(std::move(v));
    } else {
        static_assert(sizeof(T) == 0, "no JSON tree reader for this field type");
    }
}

// ---- whole records: the frame, with the fields that were given ----

// Stores a value read for a field. A float that reads as an infinity (1e39)
// leaves the field at its default, which it still holds: each field is read
// at most once per record, so a value written back from it always reads again.
template <class T, class U>
JsonResult<void> store_field(T& field, JsonResult<U>&& result) {
    if constexpr (std::is_same_v<T, float>) {
        if (result && !std::isfinite(*result)) return {};
    } else if constexpr (std::is_same_v<T, std::optional<float>>) {
        if (result && *result && !std::isfinite(**result)) return {};
    }
    return set_field(field, std::move(result));
}

template <class Record>
using Given = std::bitset<kJsonRecordMaxKeys>;

template <class Record>
JsonResult<void> read_fields(JsonReader& reader, const JsonRecordKeys& keys, Record& record, Given<Record>& given) {
    std::string scratch;
    return read_record(reader, keys, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
        given.set(field);
        return record_fields::with_field(record, field, [&in, &scratch](auto& value, bool as_usize) -> JsonResult<void> {
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (as_usize) return set_field(value, read_usize(in));
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Straight into the field's own buffer; other kinds get the text reader's failure.
                if (in.peek() == '"') {
                    auto text = in.read_string(scratch);
                    if (!text) return std::unexpected(std::move(text.error()));
                    value.assign(*text);
                    return {};
                }
            }
            return store_field(value, read_text_as<T>(in));
        });
    });
}

template <class Record>
JsonResult<void> read_fields(JsonValue&& tree, const JsonRecordKeys& keys, Record& record, Given<Record>& given) {
    return read_record_value(std::move(tree), keys, [&](std::size_t field, JsonValue&& v) -> JsonResult<void> {
        given.set(field);
        return record_fields::with_field(record, field, [&v](auto& value, bool as_usize) -> JsonResult<void> {
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::uint64_t>)
                if (as_usize) return set_field(value, read_usize_value(std::move(v)));
            return store_field(value, read_tree_as<T>(std::move(v)));
        });
    });
}

// A record whose missing keys are the struct's own defaults.
template <class Record, class Input>
JsonResult<Record> read_plain(Input&& input, const JsonRecordKeys& keys) {
    Record record;
    Given<Record> given;
    if (auto r = read_fields(std::forward<Input>(input), keys, record, given); !r)
        return std::unexpected(std::move(r.error()));
    return record;
}

// Missing transfer folders come from the home folder at the time of reading;
// every other field's struct default is the default profile's value.
void fill_profile_defaults(SessionProfile& p, const Given<SessionProfile>& given) {
    using Fields = record_fields::SessionProfile_positions::Fields;
    if (given[Fields::upload_dir] && given[Fields::download_dir]) return;
    SessionProfile defaults = default_session_profile();
    if (!given[Fields::upload_dir]) p.upload_dir = std::move(defaults.upload_dir);
    if (!given[Fields::download_dir]) p.download_dir = std::move(defaults.download_dir);
}

template <class Input>
JsonResult<void> read_profile_into(Input&& input, SessionProfile& p) {
    Given<SessionProfile> given;
    if (auto r = read_fields(std::forward<Input>(input), kProfileKeys, p, given); !r)
        return std::unexpected(std::move(r.error()));
    fill_profile_defaults(p, given);
    return {};
}

template <class Input>
JsonResult<SessionProfile> read_profile(Input&& input) {
    SessionProfile p;
    if (auto r = read_profile_into(std::forward<Input>(input), p); !r) return std::unexpected(std::move(r.error()));
    return p;
}

// ---- the sessions list of a settings file ----
//
// A file of this program's can hold hundreds of thousands of sessions, about
// two kilobytes each in memory. They are read in place, into room for as many
// as the rest of the text would hold were they like the first, instead of
// being moved each time the list outgrows its room; and a long list is read
// in parts on several threads. The outcome is the one reading it from start
// to end gives, failures included (same text, same place).

constexpr unsigned kMostListParts = 8;

// Room for the sessions the text from `from` to `to` would hold were they
// like the one that took `used` bytes; never more room than those bytes.
void reserve_like(std::vector<SessionProfile>& list, std::size_t used, std::size_t from, std::size_t to) {
    if (to <= from) return;
    const std::size_t left = to - from;
    list.reserve(list.size() + std::min(left / std::max<std::size_t>(used, 1), left / sizeof(SessionProfile)) + 1);
}

// One part of a long list: the sessions from the one that starts at `begin`
// up to the one that starts at `next` (the next part's), or to the list's
// end. Where a part starts was found by the layout of the text; only reading
// up to it proves that a session starts there.
struct ListPart {
    enum class End { Unread, Next, ListEnd, Failed };
    std::size_t begin = 0;
    std::size_t next = std::string_view::npos;
    std::vector<SessionProfile> sessions;
    End end = End::Unread;
    std::optional<JsonReader> after_list;  // past the list's "]", at ListEnd
};

// Where parts of the list whose first session starts at `first` could start:
// in the text this program writes a session begins on a line of its own, at
// the first one's indentation, after a line that closes the one before (a
// line break is never inside a JSON string). None for a short list or
// another layout.
std::vector<ListPart> plan_list_parts(std::string_view text, std::size_t first, const SessionListParts& how) {
    std::vector<ListPart> parts;
    const std::size_t length = text.size() - first;
    const unsigned most = how.parts != 0 ? how.parts : std::min(usable_processors(), kMostListParts);
    const unsigned count =
        static_cast<unsigned>(std::min<std::size_t>(most, length / std::max<std::size_t>(how.part_bytes, 1)));
    if (count < 2 || first == 0) return parts;
    const std::size_t line = text.rfind('\n', first - 1);
    if (line == std::string_view::npos) return parts;
    const std::string_view indent = text.substr(line + 1, first - line - 1);
    if (indent.find_first_not_of(' ') != std::string_view::npos) return parts;
    std::string boundary = "\n";
    boundary.append(indent).append("},\n").append(indent).append("{");
    std::size_t last = first;
    for (unsigned i = 1; i < count; ++i) {
        const std::size_t found = text.find(boundary, first + length / count * i);
        if (found == std::string_view::npos) break;
        const std::size_t begin = found + boundary.size() - 1;
        if (begin <= last) continue;
        parts.push_back(ListPart{begin});
        last = begin;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parts[i].next = parts[i + 1].begin;
    return parts;
}

// Reads one part on its own thread, from a reader at the list's depth.
void read_list_part(const JsonReader& list_reader, ListPart& part, const std::atomic<bool>& stop) {
    try {
        JsonReader reader = list_reader.at(part.begin);
        const std::size_t to = part.next == std::string_view::npos ? reader.text().size() : part.next;
        for (;;) {
            const std::size_t at = reader.position();
            if (!read_profile_into(reader, part.sessions.emplace_back())) break;
            if (part.sessions.size() == 1) reserve_like(part.sessions, reader.position() - at, reader.position(), to);
            bool first = false;
            auto more = reader.next_item(first);
            if (!more) break;
            if (!*more) {
                part.end = ListPart::End::ListEnd;
                part.after_list = std::move(reader);
                return;
            }
            if (reader.position() == part.next) {
                part.end = ListPart::End::Next;
                return;
            }
            if (reader.position() > part.next || stop.load(std::memory_order_relaxed)) break;
        }
    } catch (...) {
        // Read again by the list's own thread, which then meets the same.
    }
    part.sessions.clear();
    part.end = ListPart::End::Failed;
}

// The threads reading parts; stopped and joined when dropped.
class ListPartReaders {
public:
    ListPartReaders(const JsonReader& list_reader, std::vector<ListPart>& parts) : threads_(parts.size()) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            try {
                threads_[i] = std::thread(read_list_part, std::cref(list_reader), std::ref(parts[i]), std::cref(stop_));
            } catch (...) {
                parts[i].end = ListPart::End::Failed;
            }
        }
    }
    ListPartReaders(const ListPartReaders&) = delete;
    ListPartReaders& operator=(const ListPartReaders&) = delete;
    ~ListPartReaders() { stop_all(); }

    // Waits for part i to be read.
    void wait(std::size_t i) {
        if (threads_[i].joinable()) threads_[i].join();
    }
    void stop_all() {
        stop_.store(true, std::memory_order_relaxed);
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Missing keys take default_settings(), except `version`, which is 0.
template <class Input>
JsonResult<Settings> read_settings_record(Input&& input) {
    Settings s;
    Given<Settings> given;
    if (auto r = read_fields(std::forward<Input>(input), kSettingsRecordKeys, s, given); !r)
        return std::unexpected(std::move(r.error()));
    using Fields = record_fields::Settings_positions::Fields;
    if (!given[Fields::version]) s.version = 0;
    if (!given[Fields::sessions]) s.sessions = example_sessions();
    if (!given[Fields::default_session]) s.default_session = default_session_profile();
    return s;
}

}  // namespace

JsonResult<std::vector<SessionProfile>> read_session_list(JsonReader& reader, const SessionListParts& how) {
    if (reader.peek() != '[') return std::unexpected(reader.unexpected("a sequence"));
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    std::vector<SessionProfile> list;
    bool first = true;
    auto more = reader.next_item(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) {
        // The parts' readers start from a copy of this one at the list's depth.
        const JsonReader list_reader = reader.at(reader.position());
        std::vector<ListPart> parts = plan_list_parts(reader.text(), reader.position(), how);
        ListPartReaders readers(list_reader, parts);
        std::size_t part = 0;
        std::size_t stop_at = parts.empty() ? std::string_view::npos : parts[0].begin;
        for (;;) {
            if (reader.position() == stop_at) {
                readers.wait(part);
                ListPart& read = parts[part];
                if (read.end == ListPart::End::Next || read.end == ListPart::End::ListEnd) {
                    if (list.capacity() - list.size() < read.sessions.size())
                        list.reserve(list.size() + read.sessions.size() * (parts.size() - part));
                    std::move(read.sessions.begin(), read.sessions.end(), std::back_inserter(list));
                    std::vector<SessionProfile>().swap(read.sessions);
                    if (read.end == ListPart::End::ListEnd) {
                        reader = std::move(*read.after_list);
                        break;
                    }
                    reader = reader.at(read.next);
                    ++part;
                    stop_at = part < parts.size() ? parts[part].begin : std::string_view::npos;
                    continue;
                }
                // That part is read here: whatever stopped it is met again, at its place.
                stop_at = std::string_view::npos;
                readers.stop_all();
            } else if (reader.position() > stop_at) {
                // No session of this list starts where the part does.
                stop_at = std::string_view::npos;
                readers.stop_all();
            }
            const std::size_t at = reader.position();
            if (auto r = read_profile_into(reader, list.emplace_back()); !r)
                return std::unexpected(reader.locate(std::move(r.error())));
            if (list.size() == 1) reserve_like(list, reader.position() - at, reader.position(), reader.text().size());
            bool later = false;
            more = reader.next_item(later);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
        }
    }
    reader.leave();
    // Sessions unlike the first can leave much room unused.
    if (list.capacity() - list.size() > list.size() / 2 + 16) list.shrink_to_fit();
    return list;
}

JsonResult<SessionProfile> read_session_profile(JsonReader& reader) { return read_profile(reader); }
JsonResult<SessionProfile> read_session_profile_value(JsonValue&& value) { return read_profile(std::move(value)); }

JsonResult<Settings> read_settings(JsonReader& reader) { return read_settings_record(reader); }
JsonResult<Settings> read_settings_value(JsonValue&& value) { return read_settings_record(std::move(value)); }

JsonResult<WindowState> read_window_state(JsonReader& reader) {
    return read_plain<WindowState>(reader, kWindowStateRecordKeys);
}
JsonResult<WindowState> read_window_state_value(JsonValue&& value) {
    return read_plain<WindowState>(std::move(value), kWindowStateRecordKeys);
}
JsonResult<SyncSettings> read_sync_settings(JsonReader& reader) {
    return read_plain<SyncSettings>(reader, kSyncSettingsRecordKeys);
}
JsonResult<SyncSettings> read_sync_settings_value(JsonValue&& value) {
    return read_plain<SyncSettings>(std::move(value), kSyncSettingsRecordKeys);
}
JsonResult<Credential> read_credential(JsonReader& reader) { return read_plain<Credential>(reader, kCredentialRecordKeys); }
JsonResult<Credential> read_credential_value(JsonValue&& value) {
    return read_plain<Credential>(std::move(value), kCredentialRecordKeys);
}
JsonResult<BarButton> read_bar_button(JsonReader& reader) { return read_plain<BarButton>(reader, kBarButtonRecordKeys); }
JsonResult<BarButton> read_bar_button_value(JsonValue&& value) {
    return read_plain<BarButton>(std::move(value), kBarButtonRecordKeys);
}
JsonResult<ButtonBar> read_button_bar(JsonReader& reader) { return read_plain<ButtonBar>(reader, kButtonBarRecordKeys); }
JsonResult<ButtonBar> read_button_bar_value(JsonValue&& value) {
    return read_plain<ButtonBar>(std::move(value), kButtonBarRecordKeys);
}
JsonResult<Tombstone> read_tombstone(JsonReader& reader) { return read_plain<Tombstone>(reader, kTombstoneRecordKeys); }
JsonResult<Tombstone> read_tombstone_value(JsonValue&& value) {
    return read_plain<Tombstone>(std::move(value), kTombstoneRecordKeys);
}
JsonResult<SyncFile> read_sync_file(JsonReader& reader) { return read_plain<SyncFile>(reader, kSyncFileRecordKeys); }

JsonResult<SyncItem> read_sync_entry(JsonReader& reader) {
    if (reader.peek() != '{') return std::unexpected(reader.unexpected("struct Entry"));
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    SyncItem item;
    bool has_uid = false, has_modified = false;
    std::vector<JsonMember> others;
    std::string scratch;
    bool first = true;
    for (;;) {
        auto more = reader.next_member(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto key = reader.read_string(scratch);
        if (!key) return std::unexpected(std::move(key.error()));
        if (const SyncItemField which = sync_item_field_index(*key); which != SyncItemField::Other) {
            const bool is_uid = which == SyncItemField::Uid;
            bool& seen = is_uid ? has_uid : has_modified;
            if (seen) return std::unexpected(reader.error_here(duplicate_field_message(*key)));
            seen = true;
            if (auto r = reader.read_colon(); !r) return std::unexpected(std::move(r.error()));
            auto r = is_uid ? set_field(item.uid, read_json_string(reader)) : set_field(item.modified, read_u64(reader));
            if (!r) return std::unexpected(reader.locate(std::move(r.error())));
            continue;
        }
        std::string name(*key);
        if (auto r = reader.read_colon(); !r) return std::unexpected(std::move(r.error()));
        auto value = read_json_value(reader);
        if (!value) return std::unexpected(reader.locate(std::move(value.error())));
        others.push_back(JsonMember{std::move(name), std::move(*value)});
    }
    // The closing brace is taken; a missing uid is reported just before it.
    if (!has_uid) return std::unexpected(reader.error_at(missing_field_message("uid"), reader.position() - 1));
    reader.leave();
    item.fields = SyncFields(JsonObject::from_members(std::move(others)));
    return item;
}

JsonResult<Settings> settings_from_text(std::string_view text) { return read_whole_text(text, read_settings); }
JsonResult<SyncFile> sync_file_from_text(std::string_view text) { return read_whole_text(text, read_sync_file); }

}  // namespace kv
