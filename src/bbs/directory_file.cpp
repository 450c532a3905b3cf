#include "bbs/directory_file.hpp"

#include <array>

#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace kv {
namespace {

constexpr std::array<std::string_view, 3> kFileKeys{"schema", "lists", "entries"};
constexpr std::array<std::string_view, 5> kListKeys{"name", "url", "etag", "lastModified", "updated"};
constexpr std::array<std::string_view, 12> kEntryKeys{"id",     "name",          "protocol",    "host",
                                                      "port",   "username",      "description", "source",
                                                      "lastConnected", "connections", "newer",  "override"};
constexpr std::array<std::string_view, 3> kAddressKeys{"protocol", "host", "port"};
constexpr std::array<std::string_view, 3> kOverrideKeys{"protocol", "port", "username"};

const JsonRecordKeys kFile{"struct FileData", kFileKeys};
const JsonRecordKeys kList{"struct ListSource", kListKeys};
const JsonRecordKeys kEntry{"struct Entry", kEntryKeys};
const JsonRecordKeys kAddress{"struct Address", kAddressKeys};
const JsonRecordKeys kOverride{"struct Override", kOverrideKeys};

JsonResult<std::optional<Address>> read_optional_address(JsonReader& reader) {
    return read_optional(reader, read_bbs_address);
}

JsonResult<void> read_entry_field(Entry& e, std::size_t field, JsonReader& r) {
    switch (field) {
        case 0: return set_field(e.id, read_json_string(r));
        case 1: return set_field(e.name, read_json_string(r));
        case 2: return set_field(e.protocol, read_json_string(r));
        case 3: return set_field(e.host, read_json_string(r));
        case 4: return set_field(e.port, read_u16(r));
        case 5: return set_field(e.username, read_json_string(r));
        case 6: return set_field(e.description, read_json_string(r));
        case 7: return set_field(e.source, read_json_string(r));
        case 8: return set_field(e.lastConnected, read_json_string(r));
        case 9: return set_field(e.connections, read_u32(r));
        case 10: return set_field(e.newer, read_optional_address(r));
        default: return set_field(e.override_, read_bbs_override(r));
    }
}

JsonResult<void> read_entry_field_value(Entry& e, std::size_t field, JsonValue&& v) {
    switch (field) {
        case 0: return set_field(e.id, read_string_value(std::move(v)));
        case 1: return set_field(e.name, read_string_value(std::move(v)));
        case 2: return set_field(e.protocol, read_string_value(std::move(v)));
        case 3: return set_field(e.host, read_string_value(std::move(v)));
        case 4: return set_field(e.port, read_u16_value(std::move(v)));
        case 5: return set_field(e.username, read_string_value(std::move(v)));
        case 6: return set_field(e.description, read_string_value(std::move(v)));
        case 7: return set_field(e.source, read_string_value(std::move(v)));
        case 8: return set_field(e.lastConnected, read_string_value(std::move(v)));
        case 9: return set_field(e.connections, read_u32_value(std::move(v)));
        case 10: return set_field(e.newer, read_optional_value(std::move(v), read_bbs_address_value));
        default: return set_field(e.override_, read_bbs_override_value(std::move(v)));
    }
}

void put(JsonObject& o, std::string key, std::string_view text) { o.insert_or_assign(std::move(key), JsonValue(text)); }

}  // namespace

JsonResult<ListSource> read_bbs_list_source(JsonReader& reader) {
    ListSource l;
    auto r = read_record(reader, kList, [&](std::size_t field, JsonReader& rd) -> JsonResult<void> {
        std::string* target[] = {&l.name, &l.url, &l.etag, &l.lastModified, &l.updated};
        return set_field(*target[field], read_json_string(rd));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return l;
}

JsonResult<Address> read_bbs_address(JsonReader& reader) {
    Address a;
    auto r = read_record(reader, kAddress, [&](std::size_t field, JsonReader& rd) -> JsonResult<void> {
        if (field == 0) return set_field(a.protocol, read_json_string(rd));
        if (field == 1) return set_field(a.host, read_json_string(rd));
        return set_field(a.port, read_u16(rd));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return a;
}

JsonResult<Override> read_bbs_override(JsonReader& reader) {
    Override o;
    auto r = read_record(reader, kOverride, [&](std::size_t field, JsonReader& rd) -> JsonResult<void> {
        if (field == 0) return set_field(o.protocol, read_optional_string(rd));
        if (field == 1) return set_field(o.port, read_optional_u16(rd));
        return set_field(o.username, read_optional_string(rd));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return o;
}

JsonResult<Entry> read_bbs_entry(JsonReader& reader) {
    Entry e;
    auto r = read_record(reader, kEntry,
                         [&](std::size_t field, JsonReader& rd) { return read_entry_field(e, field, rd); });
    if (!r) return std::unexpected(std::move(r.error()));
    return e;
}

JsonResult<FileData> read_bbs_file_data(JsonReader& reader) {
    FileData f;
    auto r = read_record(reader, kFile, [&](std::size_t field, JsonReader& rd) -> JsonResult<void> {
        if (field == 0) return set_field(f.schema, read_u32(rd));
        if (field == 1) return set_field(f.lists, read_list(rd, read_bbs_list_source));
        return set_field(f.entries, read_list(rd, read_bbs_entry));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return f;
}

JsonResult<FileData> bbs_file_data_from_text(std::string_view text) {
    return read_whole_text(text, read_bbs_file_data);
}

JsonResult<Address> read_bbs_address_value(JsonValue&& value) {
    Address a;
    auto r = read_record_value(std::move(value), kAddress, [&](std::size_t field, JsonValue&& v) -> JsonResult<void> {
        if (field == 0) return set_field(a.protocol, read_string_value(std::move(v)));
        if (field == 1) return set_field(a.host, read_string_value(std::move(v)));
        return set_field(a.port, read_u16_value(std::move(v)));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return a;
}

JsonResult<Override> read_bbs_override_value(JsonValue&& value) {
    Override o;
    auto r = read_record_value(std::move(value), kOverride, [&](std::size_t field, JsonValue&& v) -> JsonResult<void> {
        if (field == 0) return set_field(o.protocol, read_optional_value(std::move(v), read_string_value));
        if (field == 1) return set_field(o.port, read_optional_value(std::move(v), read_u16_value));
        return set_field(o.username, read_optional_value(std::move(v), read_string_value));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return o;
}

JsonResult<Entry> read_bbs_entry_value(JsonValue&& value) {
    Entry e;
    auto r = read_record_value(std::move(value), kEntry, [&](std::size_t field, JsonValue&& v) {
        return read_entry_field_value(e, field, std::move(v));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return e;
}

JsonValue write_bbs_list_source(const ListSource& l) {
    JsonObject o;
    put(o, "name", l.name);
    put(o, "url", l.url);
    if (!l.etag.empty()) put(o, "etag", l.etag);
    if (!l.lastModified.empty()) put(o, "lastModified", l.lastModified);
    if (!l.updated.empty()) put(o, "updated", l.updated);
    return o;
}

JsonValue write_bbs_address(const Address& a) {
    JsonObject o;
    put(o, "protocol", a.protocol);
    put(o, "host", a.host);
    o.insert_or_assign("port", JsonValue::from_u64(a.port));
    return o;
}

JsonValue write_bbs_override(const Override& ov) {
    JsonObject o;
    if (ov.protocol) put(o, "protocol", *ov.protocol);
    if (ov.port) o.insert_or_assign("port", JsonValue::from_u64(*ov.port));
    if (ov.username) put(o, "username", *ov.username);
    return o;
}

JsonValue write_bbs_entry(const Entry& e) {
    JsonObject o;
    put(o, "id", e.id);
    put(o, "name", e.name);
    put(o, "protocol", e.protocol);
    put(o, "host", e.host);
    o.insert_or_assign("port", JsonValue::from_u64(e.port));
    put(o, "username", e.username);
    put(o, "description", e.description);
    put(o, "source", e.source);
    if (!e.lastConnected.empty()) put(o, "lastConnected", e.lastConnected);
    if (e.connections != 0) o.insert_or_assign("connections", JsonValue::from_u64(e.connections));
    if (e.newer) o.insert_or_assign("newer", write_bbs_address(*e.newer));
    if (!e.override_.empty()) o.insert_or_assign("override", write_bbs_override(e.override_));
    return o;
}

std::string bbs_file_text(const std::vector<ListSource>& lists, const std::vector<Entry>& entries) {
    JsonArray list_values;
    list_values.reserve(lists.size());
    for (const auto& l : lists) list_values.push_back(write_bbs_list_source(l));
    JsonArray entry_values;
    entry_values.reserve(entries.size());
    for (const auto& e : entries) entry_values.push_back(write_bbs_entry(e));
    JsonObject top;
    top.insert_or_assign("schema", JsonValue::from_u64(1));
    top.insert_or_assign("lists", JsonValue(std::move(list_values)));
    top.insert_or_assign("entries", JsonValue(std::move(entry_values)));
    return to_json_pretty(JsonValue(std::move(top)));
}

}  // namespace kv
