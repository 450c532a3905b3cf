// The sessions list of a settings file read in parts on several threads must
// give what reading it from start to end gives: the same sessions, the same
// failure at the same place, the reader left at the same place. Parts are
// made small here so that short texts are cut into several.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/record_readers.hpp"
#include "config/record_writers.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "random_records.hpp"

namespace kv {
namespace {

struct Outcome {
    std::optional<std::vector<SessionProfile>> sessions;
    std::string error;
    std::size_t end = 0;  // where the reader was left
};

Outcome outcome_of(JsonReader& reader, JsonResult<std::vector<SessionProfile>> read) {
    Outcome out;
    if (read)
        out.sessions = std::move(*read);
    else
        out.error = read.error().text();
    out.end = reader.position();
    return out;
}

// The list that starts at `list` (its "[") read in parts and read whole; both
// readers stand at the depth of the settings object's members.
void expect_same_as_whole(std::string_view text, std::size_t list, const SessionListParts& how) {
    JsonReader whole_reader = JsonReader(text).at(list);
    Outcome whole = outcome_of(whole_reader, read_list(whole_reader, read_session_profile));
    JsonReader parts_reader = JsonReader(text).at(list);
    Outcome parts = outcome_of(parts_reader, read_session_list(parts_reader, how));
    EXPECT_EQ(parts.error, whole.error);
    EXPECT_EQ(parts.end, whole.end);
    ASSERT_EQ(parts.sessions.has_value(), whole.sessions.has_value());
    if (whole.sessions) {
        ASSERT_EQ(parts.sessions->size(), whole.sessions->size());
        EXPECT_TRUE(*parts.sessions == *whole.sessions);
    }
}

std::size_t sessions_list_at(std::string_view text) {
    const std::string_view key = "\"sessions\": ";
    return text.find(key) + key.size();
}

// A settings text of random sessions (texts full of quotes, brackets, commas,
// escaped line breaks and non-ASCII characters) as this program writes it.
std::string random_settings_text(std::size_t sessions, std::size_t credentials = 0) {
    test::RandomRecords random(41);
    Settings settings = default_settings();
    settings.sessions.clear();
    for (std::size_t i = 0; i < sessions; ++i) settings.sessions.push_back(random.make<SessionProfile>());
    for (std::size_t i = 0; i < credentials; ++i) settings.credentials.push_back(random.make<Credential>());
    return settings_file_text(settings);
}

// The text with the n-th occurrence of `from` (counted from 0) replaced.
std::string replaced(std::string text, std::string_view from, std::string_view to, std::size_t n) {
    std::size_t at = text.find(from);
    for (std::size_t i = 0; i < n && at != std::string::npos; ++i) at = text.find(from, at + 1);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(SessionListParts, GiveTheWholeListsOutcome) {
    const std::string text = random_settings_text(40);
    const std::size_t list = sessions_list_at(text);
    for (unsigned parts : {1u, 2u, 3u, 5u, 8u}) {
        SCOPED_TRACE(parts);
        expect_same_as_whole(text, list, SessionListParts{256, parts});
    }
    // The other lists of one and no session, and a list written on one line.
    expect_same_as_whole(random_settings_text(1), list, SessionListParts{64, 4});
    const std::string none = "{\"sessions\": [], \"version\": 2}";
    expect_same_as_whole(none, sessions_list_at(none), SessionListParts{1, 4});
    const std::string compact = to_json_compact(settings_to_value(default_settings()));
    expect_same_as_whole(compact, compact.find("\"sessions\":") + 11, SessionListParts{16, 4});
}

TEST(SessionListParts, FailWhereTheWholeListFails) {
    const std::string text = random_settings_text(30);
    const std::size_t list = sessions_list_at(text);
    // Each fault once near the start, once in the middle and once in the last
    // session, so that it falls in the first, a later and the last part.
    struct Fault {
        std::string_view from, to;
    };
    const Fault faults[] = {
        {"\"port\": ", "\"port\": \"22\", \"x\": "},            // a value of the wrong kind
        {"\"name\": ", "\"name\": \"a\", \"name\": "},         // a key given twice
        {"\"folder\": ", "\"unknown\": [1, [2, {\"a\": [3,, 4]}]], \"folder\": "},  // a fault in a key passed over
        {"\n    },\n    {", "\n    }\n    {"},                 // no comma between two sessions
        {"\"id\": ", "\"id\": -"},                              // a number out of range
    };
    for (const Fault& fault : faults) {
        for (std::size_t n : {std::size_t{1}, std::size_t{14}, std::size_t{28}}) {
            SCOPED_TRACE(std::string(fault.from) + " #" + std::to_string(n));
            const std::string broken = replaced(text, fault.from, fault.to, n);
            expect_same_as_whole(broken, list, SessionListParts{512, 4});
        }
    }
    // The text ending inside the last session.
    const std::string cut = text.substr(0, text.rfind("\"download_dir\""));
    expect_same_as_whole(cut, list, SessionListParts{512, 4});
}

TEST(SessionListParts, LayoutsThatOnlyLookLikeASessionsStart) {
    // Each session ends with objects in a list of its own, written at the
    // sessions' indentation, so that a part seems to start inside a session.
    std::string text = random_settings_text(12);
    std::vector<std::size_t> ends;
    for (std::size_t at = text.find("\n    },\n    {"); at != std::string::npos; at = text.find("\n    },\n    {", at + 1))
        ends.push_back(at);
    for (auto end = ends.rbegin(); end != ends.rend(); ++end)
        text.insert(*end, ",\n      \"extra\": [\n    {},\n    {\n      \"name\": \"inner\"\n    },\n    {\n    }\n    ]");
    for (unsigned parts : {2u, 4u, 8u}) expect_same_as_whole(text, sessions_list_at(text), SessionListParts{256, parts});

    // Two sessions, then many credentials laid out as sessions are: every part
    // but the first would start in the credentials.
    const std::string credentials = random_settings_text(2, 200);
    expect_same_as_whole(credentials, sessions_list_at(credentials), SessionListParts{512, 6});
}

}  // namespace
}  // namespace kv
