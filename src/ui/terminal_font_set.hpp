// The terminal fonts in the GUI's shared atlas: the families found for
// sessions (their file bytes, followed by the monospace fonts for the
// characters a file lacks) and the built-in monospace family, each at the
// sizes sessions draw with. A font asked for that is not in the atlas yet is
// added by a rebuild between frames; until then the caller draws with the
// default monospace font. Characters none of those fonts has are noted while
// painting; after the frame each is looked up once among the installed fonts
// (fontconfig's fall-back families), and the faces found are merged behind
// the terminal fonts by one rebuild. A character no installed font has stays
// the replacement box, and is not looked up again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/fallback_glyphs.hpp"
#include "platform/font_lookup.hpp"
#include "ui/terminal_view/missing_glyphs.hpp"

namespace kv {

class TerminalFontSet {
public:
    using FontAdder = std::function<void(ImFontAtlas& atlas, float pixels_per_point)>;
    // Asks the GUI host to rebuild its atlas with the adder (between frames).
    using Rebuild = std::function<void(FontAdder)>;

    // Without a rebuild hook every lookup answers null (the default font).
    void set_rebuild(Rebuild rebuild) { rebuild_ = std::move(rebuild); }

    // Takes a font file's bytes for a family. False, keeping nothing, when
    // the bytes are not a font the atlas can use.
    bool add_family(const std::string& family, std::vector<std::uint8_t> bytes);
    bool has_family(const std::string& family) const { return data_.contains(family); }

    // The atlas font of the family (empty: the monospace family) at the
    // size in points, or null while it is not built yet; asking for a font
    // that is missing schedules one rebuild.
    ImFont* font(const std::string& family, float size_points);

    // The fonts the atlas holds or will hold after the pending rebuild.
    std::size_t face_count() const { return faces_.size(); }

    // Where painting notes the characters the terminal fonts lack.
    MissingGlyphs* missing_glyphs() { return &missing_; }
    // Looks up the characters noted since the last call and asks for one
    // rebuild when an installed font has some of them. Called after a
    // terminal is painted; the rebuild happens after the frame. A rebuild
    // redraws every glyph of the atlas, so while new characters keep coming
    // (a file of Japanese text scrolling by) they are gathered for a while:
    // the answer is then when to call again to add them.
    std::optional<std::chrono::milliseconds> add_missing_glyphs(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    static constexpr std::chrono::milliseconds kGatherTime{400};
    // Which installed face has a character (fontconfig unless replaced).
    using FaceLookup = FallbackGlyphFaces::FaceLookup;
    void set_face_lookup(FaceLookup lookup) { fallbacks_.set_face_lookup(std::move(lookup)); }
    // The characters found in installed fonts so far, in order.
    const std::vector<ImWchar>& fallback_characters() const { return fallbacks_.characters(); }

private:
    struct Face {
        std::string family;
        float size_points = 0;
    };
    std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> data_;
    std::vector<Face> faces_;  // index n is the atlas font named "kvterm:n"
    Rebuild rebuild_;

    MissingGlyphs missing_;
    FallbackGlyphFaces fallbacks_{"monospace"};
    bool extra_waiting_ = false;  // found characters not in a rebuild yet
    std::optional<std::chrono::steady_clock::time_point> last_extra_rebuild_;

    FontAdder adder() const;
};

}  // namespace kv
