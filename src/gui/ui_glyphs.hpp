// Characters of the program's own windows that the interface fonts lack
// (CJK in a typed search, a session's name, a file name). Where such text is
// drawn or typed it is noted; after the frame the owner of the atlas looks
// each new character up once among the installed fonts (fontconfig's
// fall-backs for sans-serif text) and builds the atlas again with the faces
// found merged behind each text style's fonts. Nothing is looked up or
// loaded until a character needs it, so the start is as fast as before.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <imgui.h>

#include "gui/fallback_glyphs.hpp"

namespace kv {

// Notes the characters of a text shown in the current toolkit context that
// the interface fonts may lack; all but free for text they have.
void note_ui_text(std::string_view text);

// The found faces of one atlas, and when to build it with them.
class UiGlyphs {
public:
    explicit UiGlyphs(const ImFontAtlas* atlas);
    ~UiGlyphs();
    UiGlyphs(const UiGlyphs&) = delete;
    UiGlyphs& operator=(const UiGlyphs&) = delete;

    void set_face_lookup(FallbackGlyphFaces::FaceLookup lookup) { faces_.set_face_lookup(std::move(lookup)); }

    // After a frame: looks up the characters noted for the atlas since the
    // last call. Build: the atlas is to be built again now (with faces()).
    // While characters keep coming (a folder of Japanese file names
    // scrolled through), builds are at least kGatherTime apart: `again`
    // says when to call once more.
    struct Step {
        bool build = false;
        std::optional<std::chrono::milliseconds> again;
    };
    Step after_frame(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    static constexpr std::chrono::milliseconds kGatherTime{400};

    const FallbackGlyphFaces& faces() const { return faces_; }

private:
    const ImFontAtlas* atlas_;
    FallbackGlyphFaces faces_{"sans-serif"};
    bool waiting_ = false;  // found characters not built yet
    std::optional<std::chrono::steady_clock::time_point> last_build_;
};

}  // namespace kv
