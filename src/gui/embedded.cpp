/*
 * Builds a table of embedded files by including one asset list twice with different meanings of
 * KV_ASSET, and looks files up in it by name.
 */
#include "gui/embedded.hpp"

#include <array>

extern "C" {
// First pass: declares the begin and end symbols of each asset, which the table below refers to.
#define KV_ASSET(index, name) \
    extern const std::uint8_t kv_asset_##index[]; \
    extern const std::uint8_t kv_asset_##index##_end[];
#include "embedded_assets.inc"
#undef KV_ASSET
}

namespace kv {

namespace {

struct EmbeddedFile {
    std::string_view name;
    const std::uint8_t* begin;
    const std::uint8_t* end;
};

const EmbeddedFile kEmbeddedFiles[] = {
#define KV_ASSET(index, name) {name, kv_asset_##index, kv_asset_##index##_end},
#include "embedded_assets.inc"
#undef KV_ASSET
};

}  // namespace

std::span<const std::uint8_t> embedded_asset(std::string_view name) {
    // A linear search for the exact name; the span's length is the distance between the two
    // symbols.
    for (const EmbeddedFile& file : kEmbeddedFiles)
        if (file.name == name) return {file.begin, file.end};
    return {};
}

std::span<const std::uint8_t> window_icon_png() { return embedded_asset("window-icon.png"); }

}  // namespace kv
