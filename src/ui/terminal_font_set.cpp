#include "ui/terminal_font_set.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <imgui_freetype.h>

#include "gui/font_atlas.hpp"
#include "gui/fonts.hpp"

namespace kv {

namespace {

void face_name(std::size_t index, char (&out)[40]) { std::snprintf(out, sizeof out, "kvterm:%zu", index); }

// Adds the monospace family's fonts; merged into the font before it when
// merge is set.
bool add_monospace(ImFontAtlas& atlas, float pixels, bool merge, std::size_t index, const ImWchar* ranges) {
    static const FontDefinitions definitions = default_font_definitions();
    const auto family = definitions.families.find(kMonospaceFamily);
    if (family == definitions.families.end()) return false;
    bool first = !merge;
    for (const std::string& name : family->second) {
        const auto data = definitions.font_data.find(name);
        if (data == definitions.font_data.end() || data->second.empty()) continue;
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        config.MergeMode = !first;
        config.PixelSnapH = true;
        face_name(index, config.Name);
        if (!atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data->second.data()),
                                        static_cast<int>(data->second.size()), pixels, &config, ranges))
            return false;
        first = false;
    }
    return !first;
}

}  // namespace

std::optional<std::chrono::milliseconds> TerminalFontSet::add_missing_glyphs(
    std::chrono::steady_clock::time_point now) {
    const std::vector<char32_t> fresh = missing_.take();
    if (!rebuild_) return std::nullopt;
    if (fallbacks_.add(fresh)) extra_waiting_ = true;
    if (!extra_waiting_ || faces_.empty()) return std::nullopt;
    if (last_extra_rebuild_ && now - *last_extra_rebuild_ < kGatherTime)
        return std::chrono::ceil<std::chrono::milliseconds>(kGatherTime - (now - *last_extra_rebuild_));
    last_extra_rebuild_ = now;
    extra_waiting_ = false;
    rebuild_(adder());
    return std::nullopt;
}

bool TerminalFontSet::add_family(const std::string& family, std::vector<std::uint8_t> bytes) {
    if (family.empty() || bytes.empty()) return false;
    // A file the font builder refuses would make the whole shared atlas
    // fail to build: try it alone first.
    ImFontAtlas trial;
    trial.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    const ImWchar ascii[] = {0x0020, 0x007E, 0};
    if (!trial.AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()), 13.0F, &config, ascii) ||
        !trial.Build())
        return false;
    data_[family] = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return true;
}

ImFont* TerminalFontSet::font(const std::string& family, float size_points) {
    if (!rebuild_ || !ImGui::GetCurrentContext()) return nullptr;
    if (!family.empty() && !data_.contains(family)) return nullptr;
    // Sizes in half points: a session's size typed as 13.99 needs no font of its own.
    const float size = std::clamp(std::round(size_points * 2) / 2, 4.0F, 96.0F);
    std::size_t index = faces_.size();
    for (std::size_t i = 0; i < faces_.size(); ++i)
        if (faces_[i].family == family && faces_[i].size_points == size) index = i;
    if (index == faces_.size()) {
        faces_.push_back({family, size});
        extra_waiting_ = false;  // the new face's rebuild takes them along
        rebuild_(adder());
        return nullptr;
    }
    char wanted[40];
    face_name(index, wanted);
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts)
        if (font->ConfigData && std::strcmp(font->ConfigData->Name, wanted) == 0) return font;
    return nullptr;  // the rebuild has not happened yet
}

TerminalFontSet::FontAdder TerminalFontSet::adder() const {
    struct Entry {
        std::shared_ptr<const std::vector<std::uint8_t>> data;  // null: monospace alone
        float size_points;
    };
    std::vector<Entry> entries;
    for (const Face& face : faces_)
        entries.push_back({face.family.empty() ? nullptr : data_.at(face.family), face.size_points});
    // The terminal's own fonts are asked for the characters found in
    // installed fonts too: they draw those they have themselves.
    std::vector<ImWchar> ranges = glyph_ranges_with(ui_glyph_ranges(), fallbacks_.characters());
    std::vector<ImWchar> plain_ranges = glyph_ranges_with(ui_glyph_ranges(), {});
    const std::size_t extra_count = fallbacks_.characters().size();
    std::vector<FallbackGlyphFaces::Face> extras = fallbacks_.faces();
    // The adder owns the bytes and ranges: the atlas reads them on every later rebuild.
    return [entries = std::move(entries), ranges = std::move(ranges), plain_ranges = std::move(plain_ranges),
            extras = std::move(extras), extra_count](ImFontAtlas& atlas, float pixels_per_point) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const float pixels = entries[i].size_points * pixels_per_point;
            // Found characters take atlas room by their size squared: a face
            // too large for them all keeps them as boxes rather than make a
            // texture larger than graphics drivers take.
            constexpr double kRoom = 4096.0 * 4096.0 / 2;
            const bool with_extras = static_cast<double>(extra_count) * pixels * pixels <=
                                     kRoom / static_cast<double>(entries.size());
            const std::vector<ImWchar>& face_ranges = with_extras ? ranges : plain_ranges;
            bool merge = false;
            if (entries[i].data) {
                ImFontConfig config;
                config.FontDataOwnedByAtlas = false;
                config.PixelSnapH = true;
                face_name(i, config.Name);
                auto* bytes = const_cast<std::uint8_t*>(entries[i].data->data());
                merge = atlas.AddFontFromMemoryTTF(bytes, static_cast<int>(entries[i].data->size()), pixels, &config,
                                                   face_ranges.data()) != nullptr;
            }
            if (!add_monospace(atlas, pixels, merge, i, face_ranges.data()) && !merge) continue;
            if (!with_extras) continue;
            char name[40];
            face_name(i, name);
            FallbackGlyphFaces::merge_faces(atlas, extras, pixels, name, true);
        }
    };
}

}  // namespace kv
