#include "store/sync_identity.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "config/record_writers.hpp"
#include "core/text.hpp"
#include "platform/random.hpp"

namespace kv {

namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Only when the kernel gives no random bytes: unique within and across
// processes by time, process number and a counter.
std::string fallback_uid() {
    static std::atomic<std::uint64_t> counter{0};
    auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::uint64_t n = counter.fetch_add(1);
    std::uint64_t a = mix(now ^ (static_cast<std::uint64_t>(getpid()) << 32) ^ n);
    std::uint64_t b = mix(a ^ n ^ 0x5DEECE66DULL);
    std::uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(a >> (8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
    }
    return hex_encode(bytes);
}

// A valid uid's 32 characters mixed into one word.
std::uint64_t uid_hash(std::string_view uid) {
    std::uint64_t words[4];
    std::memcpy(words, uid.data(), sizeof words);
    return mix(words[0] ^ mix(words[1] ^ mix(words[2] ^ mix(words[3]))));
}

// Whether every item has a valid uid and no two the same: the case of every
// file this program wrote. Told from sorted hashes, which costs a fraction
// of a set of the texts with hundreds of thousands of sessions; equal hashes
// leave the answer to the texts themselves.
template <class Item>
bool uids_valid_and_unique(const std::vector<Item>& items) {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(items.size());
    for (const auto& item : items) {
        if (!is_valid_uid(item.uid)) return false;
        hashes.push_back(uid_hash(item.uid));
    }
    std::sort(hashes.begin(), hashes.end());
    return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
}

// The uids seen point into the items, which stay where they are meanwhile.
template <class Item>
void renew_uids(std::vector<Item>& items) {
    if (uids_valid_and_unique(items)) return;
    std::unordered_set<std::string_view> seen;
    seen.reserve(items.size());
    for (auto& item : items) {
        if (is_valid_uid(item.uid) && seen.insert(item.uid).second) continue;
        do item.uid = new_item_uid();
        while (!seen.insert(item.uid).second);
        item.modified = 0;
    }
}

JsonObject without_identity(JsonValue value) {
    JsonObject* object = value.if_object();
    if (!object) return {};
    object->erase("uid");
    object->erase("modified");
    return std::move(*object);
}

}  // namespace

JsonObject session_fingerprint(const SessionProfile& session) {
    return without_identity(session_profile_to_value(session));
}
JsonObject credential_fingerprint(const Credential& credential) {
    return without_identity(credential_to_value(credential));
}
JsonObject button_bar_fingerprint(const ButtonBar& bar) { return without_identity(button_bar_to_value(bar)); }

SyncItem sync_item(const SessionProfile& session) {
    return {session.uid, session.modified, session_fingerprint(session)};
}
SyncItem sync_item(const Credential& credential) {
    return {credential.uid, credential.modified, credential_fingerprint(credential)};
}
SyncItem sync_item(const ButtonBar& bar) { return {bar.uid, bar.modified, button_bar_fingerprint(bar)}; }

std::string new_item_uid() {
    if (auto hex = random_hex(16)) return *hex;
    return fallback_uid();
}

bool is_valid_uid(std::string_view uid) {
    if (uid.size() != 32) return false;
    for (char c : uid)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

void ensure_unique_uids(Settings& settings) {
    renew_uids(settings.sessions);
    renew_uids(settings.credentials);
    renew_uids(settings.button_bars);
    settings.default_session.uid.clear();
}

std::vector<std::pair<std::string, Tombstone>> tombstone_entries(std::span<const Tombstone> tombstones) {
    std::vector<std::pair<std::string, Tombstone>> entries;
    for (const auto& t : tombstones)
        if (!t.uid.empty()) entries.emplace_back(t.uid, t);
    return entries;
}

}  // namespace kv
