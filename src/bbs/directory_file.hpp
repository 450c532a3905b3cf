// The records of the BBS directory file and their JSON forms.
//
// Every record reads from an object (keys matched exactly, unknown keys
// skipped, a known key twice fails) or from an array of its fields in
// declaration order. Nothing of a record that fails is kept, and one failing
// list or entry fails the whole file. Objects are written with their keys in
// ascending byte order; empty optional fields are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace kv {

struct ListSource {
    std::string name;
    std::string url;
    std::string etag;
    std::string lastModified;
    std::string updated;
    bool operator==(const ListSource&) const = default;
};

struct Address {
    std::string protocol;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Address&) const = default;
};

struct Override {
    std::optional<std::string> protocol;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    bool empty() const { return !protocol && !port && !username; }
    bool operator==(const Override&) const = default;
};

struct Entry {
    std::string id;
    std::string name;
    std::string protocol;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string description;
    std::string source;
    std::string lastConnected;
    std::uint32_t connections = 0;
    std::optional<Address> newer;
    Override override_;
    bool operator==(const Entry&) const = default;
};

struct FileData {
    std::uint32_t schema = 0;
    std::vector<ListSource> lists;
    std::vector<Entry> entries;
    bool operator==(const FileData&) const = default;
};

JsonResult<FileData> read_bbs_file_data(JsonReader& reader);
JsonResult<ListSource> read_bbs_list_source(JsonReader& reader);
JsonResult<Entry> read_bbs_entry(JsonReader& reader);
JsonResult<Address> read_bbs_address(JsonReader& reader);
JsonResult<Override> read_bbs_override(JsonReader& reader);

// The whole file: one FileData and nothing but white space after it.
JsonResult<FileData> bbs_file_data_from_text(std::string_view text);

JsonResult<Entry> read_bbs_entry_value(JsonValue&& value);
JsonResult<Address> read_bbs_address_value(JsonValue&& value);
JsonResult<Override> read_bbs_override_value(JsonValue&& value);

JsonValue write_bbs_list_source(const ListSource& list);
JsonValue write_bbs_address(const Address& address);
JsonValue write_bbs_override(const Override& override_);
JsonValue write_bbs_entry(const Entry& entry);

// The file's text: pretty JSON with schema 1, no line feed after the last brace.
std::string bbs_file_text(const std::vector<ListSource>& lists, const std::vector<Entry>& entries);

}  // namespace kv
