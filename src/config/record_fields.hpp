// Internal to the record readers and writers: per record, an enumeration of its
// field positions and `with_field`, which calls a visitor on the field at a
// position; `for_each_field` visits every field in saved order with its key.
// All of it is generated from the records' field tables.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "config/session_profile.hpp"
#include "config/settings.hpp"
#include "config/sync_file.hpp"

namespace kv::record_fields {

#define KV_FIELD_ENUMERATOR(key, type, def) key,
#define KV_FIELD_CASE(key, type, def) \
    case Fields::key:                 \
        return visit(record.key, false);
#define KV_FIELD_VISIT(key, type, def) visit(std::string_view(#key), record.key);

// visit(field&, bool as_usize) for the field at `index`, which must lie
// inside the record.
#define KV_RECORD_FIELD_ACCESS(Type, FIELDS)                                      \
    namespace Type##_positions {                                                  \
    enum Fields : std::size_t { FIELDS(KV_FIELD_ENUMERATOR) };                    \
    }                                                                             \
    template <class R, class Visit>                                               \
        requires std::is_same_v<std::remove_const_t<R>, Type>                    \
    auto with_field(R& record, std::size_t index, Visit&& visit) {                \
        using Fields = Type##_positions::Fields;                                  \
        switch (index) {                                                          \
            FIELDS(KV_FIELD_CASE)                                                 \
            default:                                                              \
                std::unreachable();                                               \
        }                                                                         \
    }                                                                             \
    template <class R, class Visit>                                               \
        requires std::is_same_v<std::remove_const_t<R>, Type>                    \
    void for_each_field(R& record, Visit&& visit) {                               \
        FIELDS(KV_FIELD_VISIT)                                                    \
    }

KV_RECORD_FIELD_ACCESS(Credential, KV_CREDENTIAL_FIELDS)
KV_RECORD_FIELD_ACCESS(BarButton, KV_BAR_BUTTON_FIELDS)
KV_RECORD_FIELD_ACCESS(ButtonBar, KV_BUTTON_BAR_FIELDS)
KV_RECORD_FIELD_ACCESS(SyncSettings, KV_SYNC_SETTINGS_FIELDS)
KV_RECORD_FIELD_ACCESS(Tombstone, KV_TOMBSTONE_FIELDS)
KV_RECORD_FIELD_ACCESS(WindowState, KV_WINDOW_STATE_FIELDS)
KV_RECORD_FIELD_ACCESS(Settings, KV_SETTINGS_FIELDS)
KV_RECORD_FIELD_ACCESS(SyncFile, KV_SYNC_FILE_FIELDS)

// The session profile's table has a kind column; `scrollback` is read as a
// "usize".
#define KV_PROFILE_FIELD_ENUMERATOR(key, type, kind, def) key,
#define KV_PROFILE_FIELD_CASE(key, type, kind, def) \
    case Fields::key:                               \
        return visit(record.key, ::kv::FieldKind::kind == ::kv::FieldKind::Usize);
#define KV_PROFILE_FIELD_VISIT(key, type, kind, def) visit(std::string_view(#key), record.key);

namespace SessionProfile_positions {
enum Fields : std::size_t { KV_SESSION_PROFILE_FIELDS(KV_PROFILE_FIELD_ENUMERATOR) };
}

template <class R, class Visit>
    requires std::is_same_v<std::remove_const_t<R>, SessionProfile>
auto with_field(R& record, std::size_t index, Visit&& visit) {
    using Fields = SessionProfile_positions::Fields;
    switch (index) {
        KV_SESSION_PROFILE_FIELDS(KV_PROFILE_FIELD_CASE)
        default:
            std::unreachable();
    }
}

template <class R, class Visit>
    requires std::is_same_v<std::remove_const_t<R>, SessionProfile>
void for_each_field(R& record, Visit&& visit) {
    KV_SESSION_PROFILE_FIELDS(KV_PROFILE_FIELD_VISIT)
}

#undef KV_RECORD_FIELD_ACCESS
#undef KV_FIELD_ENUMERATOR
#undef KV_FIELD_CASE
#undef KV_FIELD_VISIT
#undef KV_PROFILE_FIELD_ENUMERATOR
#undef KV_PROFILE_FIELD_CASE
#undef KV_PROFILE_FIELD_VISIT

}  // namespace kv::record_fields
