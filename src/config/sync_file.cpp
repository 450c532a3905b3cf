#include "config/sync_file.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kv {

namespace {

// The reader at the start of `key`'s value in a canonical text, or false
// when the object lacks the key. Keys come in ascending byte order, so the
// search ends at the first larger key.
bool seek_key(JsonReader& reader, std::string_view key) {
    if (reader.peek() != '{' || !reader.enter()) return false;
    std::string scratch;
    for (bool first = true;;) {
        auto more = reader.next_member(first);
        if (!more || !*more) return false;
        auto name = reader.read_string(scratch);
        if (!name || !reader.read_colon()) return false;
        if (*name == key) return true;
        if (*name > key || !reader.skip_value()) return false;
    }
}

}  // namespace

SyncFields::SyncFields(const JsonObject& object) {
    text_.clear();
    JsonWriter w(text_, JsonStyle::Compact);
    w.begin_object();
    for (const JsonMember& member : object) {
        w.key(member.key);
        w.write_value(member.value);
    }
    w.end_object();
    // Thousands of items are kept: without the room the text grew into.
    text_.shrink_to_fit();
}

JsonObject SyncFields::object() const {
    auto tree = parse_json(text_);
    if (!tree || !tree->is_object()) return {};
    return tree->take_object();
}

std::optional<JsonValue> SyncFields::find(std::string_view key) const {
    JsonReader reader(text_);
    if (!seek_key(reader, key)) return std::nullopt;
    auto value = reader.read_value();
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<std::string> SyncFields::find_string(std::string_view key) const {
    JsonReader reader(text_);
    if (!seek_key(reader, key) || reader.peek() != '"') return std::nullopt;
    auto text = reader.read_owned_string();
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace kv
