// The terminal fonts in the GUI's shared atlas: the families found for
// sessions (their file bytes, followed by the monospace fonts for the
// characters a file lacks) and the built-in monospace family, each at the
// sizes sessions draw with. A font asked for that is not in the atlas yet is
// added by a rebuild between frames; until then the caller draws with the
// default monospace font.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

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

private:
    struct Face {
        std::string family;
        float size_points = 0;
    };
    std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> data_;
    std::vector<Face> faces_;  // index n is the atlas font named "kvterm:n"
    Rebuild rebuild_;

    FontAdder adder() const;
};

}  // namespace kv
