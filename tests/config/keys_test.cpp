#include <gtest/gtest.h>

#include <string>

#include "config/field_index.hpp"
#include "profile_key_table.hpp"

namespace kv {
namespace {

std::string_view kind_word(FieldKind k) {
    switch (k) {
        case FieldKind::Text: return "text";
        case FieldKind::Flag: return "flag";
        case FieldKind::U8: return "u8";
        case FieldKind::U16: return "u16";
        case FieldKind::U32: return "u32";
        case FieldKind::U64: return "u64";
        case FieldKind::Usize: return "usize";
        case FieldKind::F32: return "f32";
        case FieldKind::Colour: return "colour";
        case FieldKind::OptionalColour: return "optional colour";
        case FieldKind::Enum: return "enum";
    }
    return "?";
}

TEST(ConfigKeys, ProfileKeysKindsAndPositions) {
    for (std::size_t i = 0; i < test::kProfileKeyTable.size(); ++i) {
        const auto& row = test::kProfileKeyTable[i];
        EXPECT_EQ(kSessionProfileKeys[i], row.key) << i;
        EXPECT_EQ(kind_word(kSessionProfileKinds[i]), row.kind) << row.key;
        EXPECT_EQ(session_profile_field_index(row.key), i) << row.key;
    }
}

TEST(ConfigKeys, LookupsAreExact) {
    struct Case {
        std::size_t (*lookup)(std::string_view);
        std::string_view key;
        std::size_t index;
    };
    const Case cases[] = {
        {session_profile_field_index, "id", 0},
        {session_profile_field_index, "logon_script", 65},
        {session_profile_field_index, "terminal_type", 66},
        {session_profile_field_index, "modem_packet", 134},
        {session_profile_field_index, "PORT", 135},
        {session_profile_field_index, " port", 135},
        {session_profile_field_index, "id2", 135},
        {session_profile_field_index, "", 135},
        {settings_field_index, "version", 0},
        {settings_field_index, "last_profile", 11},
        {settings_field_index, "tombstones", 26},
        {settings_field_index, "Version", 27},
        {window_state_field_index, "width", 0},
        {window_state_field_index, "y", 3},
        {window_state_field_index, "fullscreen", 6},
        {window_state_field_index, "X", 7},
        {sync_file_field_index, "format", 0},
        {sync_file_field_index, "written_at", 3},
        {sync_file_field_index, "tombstones", 8},
        {sync_file_field_index, "Format", 9},
        {button_bar_field_index, "id", 0},
        {button_bar_field_index, "modified", 4},
        {button_bar_field_index, "label", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(c.lookup(c.key), c.index) << c.key;
    for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) EXPECT_EQ(settings_field_index(kSettingsKeys[i]), i);
}

}  // namespace
}  // namespace kv
