// Files built into the executable: the interface and fallback fonts, the icon
// pictures and the window icon. The bytes are read-only and live for the whole
// process; hand them out as spans, never copy them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

// The embedded file under its asset name ("fonts/Inter-Regular.otf",
// "icons/plug-32-dark.png", "window-icon.png"), or an empty span.
std::span<const std::uint8_t> embedded_asset(std::string_view name);

// The picture the windows show as their icon: a 256 x 256 RGBA PNG.
std::span<const std::uint8_t> window_icon_png();

// Where the embedded pictures and fonts come from, for the About window.
struct AssetCredit {
    std::string_view what;
    std::string_view source;
    std::string_view author;
    std::string_view licence;
};

inline constexpr AssetCredit kAssetCredits[] = {
    {"Icons", "Lucide icon set (lucide-static)", "Lucide Icons and Contributors; Cole Bemis (Feather)",
     "ISC License; MIT License for the icons derived from Feather"},
    {"Interface font", "Inter", "The Inter Project Authors", "SIL Open Font License 1.1"},
    {"Fallback and monospace fonts", "DejaVu Sans, DejaVu Sans Mono", "DejaVu fonts team; Bitstream",
     "Bitstream Vera Fonts License with DejaVu changes in the public domain"},
    {"Window icon", "drawn for Kelvaran", "The Kelvaran developers", "Same licence as Kelvaran"},
};

}  // namespace kv
