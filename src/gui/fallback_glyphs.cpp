/*
 * Finds installed font faces for characters a set of fonts lacks and merges them into an ImGui
 * atlas. add passes each new character to the lookup, reads the chosen face's file the first time
 * and tries it in a throwaway atlas, then files the character under that face and rebuilds the
 * face's ranges with glyph_ranges_with. merge_faces later gives the atlas a pointer to those
 * ranges, so an add between it and the atlas's build could leave that pointer dangling.
 */
#include "gui/fallback_glyphs.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <imgui_freetype.h>

namespace kv {

namespace {

std::shared_ptr<const std::vector<std::uint8_t>> read_font_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // The size must fit the int that AddFontFromMemoryTTF takes; an empty file counts as unusable,
    // like one that does not open.
    if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return nullptr;
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Whether the face of the bytes loads and draws the character: a face the
// font builder refuses would make the whole shared atlas fail to build.
bool face_draws(const std::vector<std::uint8_t>& bytes, int index, ImWchar character) {
    ImFontAtlas trial;
    trial.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.FontNo = index;
    const ImWchar ranges[] = {character, character, 0};
    ImFont* font = trial.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                              13.0F, &config, ranges);
    // FindGlyphNoFallback gives null for a missing character, where FindGlyph would give the
    // replacement glyph and so pass a face that lacks it.
    return font && trial.Build() && font->FindGlyphNoFallback(character) != nullptr;
}

}  // namespace

std::vector<ImWchar> glyph_ranges_with(const ImWchar* base, const std::vector<ImWchar>& characters) {
    std::vector<ImWchar> ranges;
    for (const ImWchar* r = base; r && r[0]; r += 2) {
        ranges.push_back(r[0]);
        ranges.push_back(r[1]);
    }
    for (std::size_t i = 0; i < characters.size();) {
        std::size_t j = i;
        while (j + 1 < characters.size() && characters[j + 1] == characters[j] + 1) ++j;
        // The characters 0x41, 0x42, 0x43, 0x50 give the pairs 0x41-0x43 and 0x50-0x50.
        ranges.push_back(characters[i]);
        ranges.push_back(characters[j]);
        i = j + 1;
    }
    ranges.push_back(0);
    return ranges;
}

FallbackGlyphFaces::FallbackGlyphFaces(std::string preferred_family)
    : preferred_family_(std::move(preferred_family)) {}

FallbackGlyphFaces::~FallbackGlyphFaces() = default;

bool FallbackGlyphFaces::add(std::span<const char32_t> characters) {
    bool found = false;
    for (const char32_t c : characters) {
        // A 0 would end a range list early, and the cast to ImWchar would turn 0x1F600 into
        // 0xF600.
        if (c == 0 || c > 0xFFFF) continue;
        const auto at = std::lower_bound(looked_up_.begin(), looked_up_.end(), c);
        if (at != looked_up_.end() && *at == c) continue;
        // Noted before the lookup, so a character no face has is not asked about again.
        looked_up_.insert(at, c);
        if (!lookup_) {
            // fontconfig's list is read only when a character first needs it.
            installed_ = std::make_unique<FallbackFonts>(preferred_family_);
            // The raw pointer stays good because installed_ owns the object and this class cannot
            // be copied or moved.
            lookup_ = [fonts = installed_.get()](char32_t ch) { return fonts->face_for(ch); };
        }
        const std::optional<FontFace> face = lookup_(c);
        if (!face) continue;
        const auto character = static_cast<ImWchar>(c);
        auto it = std::find_if(faces_.begin(), faces_.end(), [&](const Face& f) { return f.face == *face; });
        if (it == faces_.end()) {
            auto bytes = read_font_file(face->file);
            if (bytes && !face_draws(*bytes, face->index, character)) bytes.reset();
            // An unusable face is stored too, with null bytes, so later characters that choose it
            // neither read nor try the file again.
            faces_.push_back({*face, std::move(bytes), {}, {}});
            it = std::prev(faces_.end());
        }
        if (!it->bytes) continue;  // a file that cannot be used leaves its characters as boxes
        it->characters.insert(std::upper_bound(it->characters.begin(), it->characters.end(), character), character);
        it->ranges = glyph_ranges_with(nullptr, it->characters);
        characters_.insert(std::upper_bound(characters_.begin(), characters_.end(), character), character);
        found = true;
    }
    return found;
}

void FallbackGlyphFaces::merge_faces(ImFontAtlas& atlas, std::span<const Face> faces, float pixels, const char* name,
                                     bool pixel_snap) {
    for (const Face& face : faces) {
        // A face without characters has an empty range vector, whose data may be null, and ImGui
        // takes null ranges as its default ones.
        if (!face.bytes || face.characters.empty()) continue;
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        config.MergeMode = true;
        config.PixelSnapH = pixel_snap;
        config.FontNo = face.face.index;
        std::snprintf(config.Name, sizeof config.Name, "%s", name);
        atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(face.bytes->data()), static_cast<int>(face.bytes->size()),
                                   pixels, &config, face.ranges.data());
    }
}

}  // namespace kv
