/*
 * Collects, for each registered font atlas, the drawn characters its interface fonts lack, and
 * decides when the atlas is built again. `note_ui_text` leaves new characters in a notepad shared
 * under one mutex; `after_frame` takes them out, has faces looked up and spaces the builds. Text
 * for an atlas without a registered UiGlyphs is dropped.
 */
#include "gui/ui_glyphs.hpp"

#include <algorithm>
#include <bitset>
#include <memory>
#include <mutex>
#include <vector>

#include "core/unicode.hpp"
#include "gui/font_atlas.hpp"

namespace kv {

namespace {

using Characters = std::bitset<0x10000>;

// The characters the interface fonts are built with: never noted.
const Characters& interface_characters() {
    static const Characters known = [] {
        Characters set;
        // The ranges are inclusive pairs ended by a zero. The counter is wider than 16 bits, so a
        // range ending at 0xFFFF still ends the loop.
        for (const ImWchar* r = ui_glyph_ranges(); r[0]; r += 2)
            for (unsigned c = r[0]; c <= r[1]; ++c) set.set(c);
        for (unsigned c = 0; c < 0x80; ++c) set.set(c);
        return set;
    }();
    return known;
}

// What has been noted for one atlas: each character once.
struct Notes {
    const ImFontAtlas* atlas = nullptr;
    // Starting from a copy of the known characters lets one test reject both those and the ones
    // already noted.
    Characters seen = interface_characters();
    std::vector<char32_t> fresh;
};

struct Notepad {
    std::mutex mutex;
    std::vector<std::unique_ptr<Notes>> atlases;
    // The caller holds the mutex, also while it uses the result.
    Notes* find(const ImFontAtlas* atlas) {
        for (auto& notes : atlases)
            if (notes->atlas == atlas) return notes.get();
        return nullptr;
    }
};

Notepad& notepad() {
    // Left allocated, so destructors running at exit can still use it.
    static Notepad* const pad = new Notepad;
    return *pad;
}

bool all_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

}  // namespace

void note_ui_text(std::string_view text) {
    if (all_ascii(text) || !ImGui::GetCurrentContext()) return;
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    Notepad& pad = notepad();
    std::lock_guard lock(pad.mutex);
    Notes* notes = pad.find(atlas);
    if (!notes) return;  // nobody builds this atlas with more faces
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        // The size check comes first: the set ends at 0xFFFF, and `test` throws beyond it.
        if (cp > 0xFFFF || notes->seen.test(cp)) continue;
        notes->seen.set(cp);
        notes->fresh.push_back(cp);
    }
}

UiGlyphs::UiGlyphs(const ImFontAtlas* atlas) : atlas_(atlas) {
    Notepad& pad = notepad();
    std::lock_guard lock(pad.mutex);
    if (!pad.find(atlas)) {
        auto notes = std::make_unique<Notes>();
        notes->atlas = atlas;
        pad.atlases.push_back(std::move(notes));
    }
}

UiGlyphs::~UiGlyphs() {
    Notepad& pad = notepad();
    std::lock_guard lock(pad.mutex);
    std::erase_if(pad.atlases, [&](const std::unique_ptr<Notes>& n) { return n->atlas == atlas_; });
}

UiGlyphs::Step UiGlyphs::after_frame(std::chrono::steady_clock::time_point now) {
    std::vector<char32_t> fresh;
    {
        Notepad& pad = notepad();
        std::lock_guard lock(pad.mutex);
        // The swap keeps the lock short: the face lookup below runs without holding up threads
        // that note text.
        if (Notes* notes = pad.find(atlas_)) fresh.swap(notes->fresh);
    }
    if (!fresh.empty() && faces_.add(fresh)) waiting_ = true;
    if (!waiting_) return {};
    // The first build goes at once. A call 150 ms after a build answers 250 ms, rounded up so the
    // next call is not early; `waiting_` stays set until then.
    if (last_build_ && now - *last_build_ < kGatherTime)
        return {false, std::chrono::ceil<std::chrono::milliseconds>(kGatherTime - (now - *last_build_))};
    last_build_ = now;
    waiting_ = false;
    return {true, std::nullopt};
}

}  // namespace kv
