// Reading the saved records back, from JSON text and from value trees.
//
// Both flavours follow one rule set: a record is an object of its keys or an
// array of its values in key order; keys outside the record are passed over;
// a missing key (or a short array's missing tail) takes its value when
// missing; only the JSON kind and the range of each value are checked. From
// text a key given twice fails ("duplicate field `k`") and failures carry
// line and column; a tree holds each key once and failures carry no position.
//
// Values when missing: a session profile's come from default_session_profile()
// (its transfer folders from the environment at the time of reading); the
// settings' from default_settings(), except `version`, which reads 0; every
// other record's are zero, false, none or empty. A sync item requires "uid".
//
//   JsonResult<Settings> s = settings_from_text(file_bytes);
//   if (!s) report(s.error().text());          // "... at line 3 column 7"
//   JsonResult<SessionProfile> p = read_session_profile_value(std::move(tree));
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "config/enum_json.hpp"
#include "config/session_profile.hpp"
#include "config/settings.hpp"
#include "config/sync_file.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace kv {

// Whole texts: only white space may follow the record.
JsonResult<Settings> settings_from_text(std::string_view text);
JsonResult<SyncFile> sync_file_from_text(std::string_view text);

// One record at the reader's position; the reader is left just after it.
JsonResult<SessionProfile> read_session_profile(JsonReader& reader);
JsonResult<Settings> read_settings(JsonReader& reader);
JsonResult<WindowState> read_window_state(JsonReader& reader);
JsonResult<SyncSettings> read_sync_settings(JsonReader& reader);
JsonResult<Credential> read_credential(JsonReader& reader);
JsonResult<BarButton> read_bar_button(JsonReader& reader);
JsonResult<ButtonBar> read_button_bar(JsonReader& reader);
JsonResult<Tombstone> read_tombstone(JsonReader& reader);
JsonResult<SyncFile> read_sync_file(JsonReader& reader);
// How a long list of sessions is read: cut into parts of at least
// part_bytes of text, each read on a thread of its own, as many as `parts`
// (0: one for each processor the process may use, at most 8).
struct SessionListParts {
    std::size_t part_bytes = std::size_t{4} << 20;
    unsigned parts = 0;
};
// A list of sessions with the outcome read_list(reader, read_session_profile)
// has, failures included; the reader is left where it leaves it. Parts are
// cut where the text's layout shows a session starting (as this program
// writes the settings file), and a part is taken only once the reading
// before it has ended exactly there.
JsonResult<std::vector<SessionProfile>> read_session_list(JsonReader& reader, const SessionListParts& how = {});
// A sync item: an object only, "uid" required, other keys kept whole.
JsonResult<SyncItem> read_sync_entry(JsonReader& reader);

// One record from a tree, which is consumed (texts are moved out).
JsonResult<SessionProfile> read_session_profile_value(JsonValue&& value);
JsonResult<Settings> read_settings_value(JsonValue&& value);
JsonResult<WindowState> read_window_state_value(JsonValue&& value);
JsonResult<SyncSettings> read_sync_settings_value(JsonValue&& value);
JsonResult<Credential> read_credential_value(JsonValue&& value);
JsonResult<BarButton> read_bar_button_value(JsonValue&& value);
JsonResult<ButtonBar> read_button_bar_value(JsonValue&& value);
JsonResult<Tombstone> read_tombstone_value(JsonValue&& value);

}  // namespace kv
