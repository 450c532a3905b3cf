// Any bytes as a sync file: no crash in the merge, and the merged set written
// as a sync file reads back as the same items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/items.hpp"
#include "sync/merge.hpp"
#include "sync/sync_run.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = kv::parse_sync_file(text);
    if (!file) return 0;
    const kv::SyncSource source = kv::sync_source_from_file(*file);
    constexpr std::uint64_t now = 1'800'000'000'000ULL;
    const kv::SyncSource sources[] = {source, source};
    const kv::SyncMerge merge = kv::merge_sync_items(sources, now);
    auto again = kv::parse_sync_file(kv::sync_file_text(merge, now));
    require(again.has_value());
    const kv::SyncSource back = kv::sync_source_from_file(*again);
    require(back.defaults == merge.defaults);
    require(back.sessions == merge.sessions);
    require(back.credentials == merge.credentials);
    require(back.button_bars == merge.button_bars);
    require(back.tombstones == merge.tombstones);
    return 0;
}
