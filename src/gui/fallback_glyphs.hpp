// Installed font faces for the characters a set of fonts lacks. Each
// character is looked up once among the installed fonts (fontconfig's
// fall-back families for a kind of text, unless the lookup is replaced); a
// face is read the first time it is chosen and kept, and a face the font
// builder cannot use leaves its characters as replacement boxes. The faces
// are merged into an atlas's fonts behind their own, so each draws only what
// the fonts before it lack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "platform/font_lookup.hpp"

namespace kv {

class FallbackGlyphFaces {
public:
    struct Face {
        FontFace face;
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // null: the file cannot be used
        std::vector<ImWchar> characters;                         // sorted
        std::vector<ImWchar> ranges;                             // the characters as toolkit ranges, 0-ended
    };
    // Which installed face has a character.
    using FaceLookup = std::function<std::optional<FontFace>(char32_t)>;

    // `preferred_family` is the kind of text whose fall-backs are asked
    // ("monospace", "sans-serif").
    explicit FallbackGlyphFaces(std::string preferred_family);
    ~FallbackGlyphFaces();
    FallbackGlyphFaces(const FallbackGlyphFaces&) = delete;
    FallbackGlyphFaces& operator=(const FallbackGlyphFaces&) = delete;

    void set_face_lookup(FaceLookup lookup) { lookup_ = std::move(lookup); }

    // Looks up the characters not found before (above U+FFFF: none, as the
    // toolkit keeps 16-bit characters); true when an installed face has some.
    bool add(std::span<const char32_t> characters);

    // Every character found, sorted.
    const std::vector<ImWchar>& characters() const { return characters_; }
    // The faces in the order they were chosen, those that cannot be used among them.
    const std::vector<Face>& faces() const { return faces_; }

    // Merges the usable faces into the font last added to the atlas (named
    // `name`), at its size. The faces' bytes and ranges must stay as they
    // are until the atlas is built.
    static void merge_faces(ImFontAtlas& atlas, std::span<const Face> faces, float pixels, const char* name,
                            bool pixel_snap);

private:
    std::string preferred_family_;
    FaceLookup lookup_;
    std::unique_ptr<FallbackFonts> installed_;
    std::vector<Face> faces_;
    std::vector<ImWchar> characters_;
    std::vector<char32_t> looked_up_;  // sorted: characters asked about, found or not
};

// The toolkit ranges of `base` (0-ended, may be null) followed by the
// characters (sorted), consecutive ones joined, ended by 0.
std::vector<ImWchar> glyph_ranges_with(const ImWchar* base, const std::vector<ImWchar>& characters);

}  // namespace kv
