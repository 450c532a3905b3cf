// The text a frame drew, read back from its draw lists: each glyph quad is
// found by its texture corners in the font atlas, and the glyphs one text
// call laid down one after another make one run. Blank glyphs (spaces) draw
// nothing, so runs hold the text without them.
#pragma once

#include <imgui.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::test {

struct DrawnText {
    std::string text;  // without spaces
    ImVec2 min;        // the first glyph's top left corner
    ImVec2 max;        // the last glyph's bottom right corner
    ImU32 colour = 0;  // the first glyph's
    std::vector<float> lefts;  // each glyph's left edge
};

inline void append_code_point(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The runs of text in the current context's last frame, in drawing order.
inline std::vector<DrawnText> drawn_texts(const ImDrawData* data) {
    std::vector<DrawnText> runs;
    if (!data) return runs;
    // Glyphs by the texture corner of their top left vertex.
    std::map<std::pair<float, float>, std::vector<const ImFontGlyph*>> glyphs;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts)
        for (const ImFontGlyph& g : font->Glyphs)
            if (g.Visible) glyphs[{g.U0, g.V0}].push_back(&g);
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        const ImVector<ImDrawVert>& v = list->VtxBuffer;
        int last_glyph = -100;
        float last_x = 0;
        for (int i = 0; i + 2 < v.Size; ++i) {
            const auto found = glyphs.find({v[i].uv.x, v[i].uv.y});
            if (found == glyphs.end()) continue;
            const ImFontGlyph* glyph = nullptr;
            for (const ImFontGlyph* g : found->second)
                if (v[i + 2].uv.x == g->U1 && v[i + 2].uv.y == g->V1) glyph = g;
            if (!glyph) continue;
            // A glyph that does not follow the last one (another text call:
            // back to the left, on a lower line, in another colour) starts a run.
            const bool follows = !runs.empty() && i == last_glyph + 4 && v[i].col == runs.back().colour &&
                                 v[i].pos.x >= last_x && v[i].pos.y < runs.back().max.y;
            if (!follows) runs.push_back({{}, v[i].pos, v[i + 2].pos, v[i].col});
            last_x = v[i].pos.x;
            append_code_point(runs.back().text, glyph->Codepoint);
            runs.back().lefts.push_back(v[i].pos.x);
            runs.back().max = v[i + 2].pos;
            last_glyph = i;
            i += 3;
        }
    }
    return runs;
}

// The runs that hold the text (spaces left out of it too).
inline std::vector<DrawnText> runs_with(const ImDrawData* data, std::string_view text) {
    std::string wanted;
    for (char c : text)
        if (c != ' ') wanted += c;
    std::vector<DrawnText> out;
    for (DrawnText& run : drawn_texts(data))
        if (run.text.find(wanted) != std::string::npos) out.push_back(std::move(run));
    return out;
}

}  // namespace kv::test
