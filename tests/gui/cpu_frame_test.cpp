// A frame worked out on the CPU from the toolkit's lists (the main window's
// first frame, shown before the GL exists): what each shape covers, how it
// blends, its clip rectangle, and the textures it samples.
#include "gui/cpu_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gui/headless.hpp"

namespace kv {
namespace {

constexpr int kWidth = 120, kHeight = 60;
// Blue-first pixels, as the window keeps them.
constexpr std::uint32_t kBlack = 0xFF000000U, kRed = 0xFFFF0000U, kGreen = 0xFF00FF00U;

struct Drawn {
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * kWidth + x]; }
};

// The shapes `draw` adds to the foreground list, worked out over black.
Drawn draw_on_cpu(const std::function<void(ImDrawList&)>& draw) {
    auto ui = HeadlessUi::create([&] { draw(*ImGui::GetForegroundDrawList()); }, kWidth, kHeight);
    EXPECT_TRUE(ui);
    if (!ui) return {};
    (*ui)->frame();
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext((*ui)->context());
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    unsigned char* alpha = nullptr;
    int width = 0, height = 0;
    atlas->GetTexDataAsAlpha8(&alpha, &width, &height);
    const ImTextureID atlas_id = atlas->TexID;
    ImGui::SetCurrentContext(previous);
    Drawn out;
    draw_frame_on_cpu(
        (*ui)->draw_data(), kWidth, kHeight, IM_COL32(0, 0, 0, 255),
        [&](ImTextureID id) -> std::optional<CpuTextureView> {
            if (id != atlas_id) return std::nullopt;
            return CpuTextureView{alpha, width, height, CpuTextureView::Layout::Alpha, true};
        },
        out.pixels);
    return out;
}

TEST(CpuFrame, ARectangleCoversThePixelsWhoseCentresItHolds) {
    const Drawn d = draw_on_cpu([](ImDrawList& l) { l.AddRectFilled({10, 10}, {30, 20}, IM_COL32(255, 0, 0, 255)); });
    ASSERT_EQ(d.pixels.size(), std::size_t{kWidth} * kHeight);
    EXPECT_EQ(d.at(10, 10), kRed);
    EXPECT_EQ(d.at(29, 19), kRed);
    EXPECT_EQ(d.at(9, 15), kBlack);
    EXPECT_EQ(d.at(30, 15), kBlack);
    EXPECT_EQ(d.at(20, 20), kBlack);
}

// Two triangles make a rectangle: a translucent one is blended once at every
// pixel, its diagonal too.
TEST(CpuFrame, ATranslucentShapeIsBlendedOnceOverWhatLiesBelow) {
    const Drawn d = draw_on_cpu([](ImDrawList& l) {
        l.AddRectFilled({40, 10}, {60, 30}, IM_COL32(0, 0, 255, 128));
        l.AddRectFilled({70, 10}, {80, 20}, IM_COL32(255, 0, 0, 255));
        l.AddRectFilled({70, 10}, {80, 20}, IM_COL32(0, 255, 0, 64));
    });
    const std::uint32_t half_blue = 0xFF000080U;
    for (int y = 10; y < 30; ++y)
        for (int x = 40; x < 60; ++x) ASSERT_EQ(d.at(x, y), half_blue) << x << "," << y;
    // A quarter green over red.
    EXPECT_EQ(d.at(75, 15), 0xFFBF4000U);
}

TEST(CpuFrame, AShapeStaysInsideItsClipRectangle) {
    const Drawn d = draw_on_cpu([](ImDrawList& l) {
        l.PushClipRect({20, 10}, {25, 40});
        l.AddRectFilled({0, 0}, {kWidth, kHeight}, IM_COL32(0, 255, 0, 255));
        l.PopClipRect();
    });
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            ASSERT_EQ(d.at(x, y), x >= 20 && x < 25 && y >= 10 && y < 40 ? kGreen : kBlack) << x << "," << y;
}

// Text samples the atlas's coverage: its glyphs land within its line, in
// shades of its colour, and round shapes fade out at their edges.
TEST(CpuFrame, TextAndRoundShapesTakeTheirCoverageFromTheAtlasAndTheirEdges) {
    const Drawn d = draw_on_cpu([](ImDrawList& l) {
        l.AddText({4, 4}, IM_COL32(255, 255, 255, 255), "Kelvaran");
        l.AddCircleFilled({90, 40}, 12, IM_COL32(255, 0, 0, 255));
    });
    std::size_t bright = 0, grey = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < 70; ++x) {
            const std::uint32_t p = d.at(x, y);
            if (p == kBlack) continue;
            EXPECT_TRUE((p & 0xFF) == ((p >> 8) & 0xFF) && (p & 0xFF) == ((p >> 16) & 0xFF)) << x << "," << y;
            EXPECT_LT(y, 24) << x << "," << y;
            ((p & 0xFF) >= 0xC0 ? bright : grey) += 1;
        }
    EXPECT_GT(bright, 20U);
    EXPECT_GT(grey, 20U);
    EXPECT_EQ(d.at(90, 40), kRed);
    const std::uint32_t edge = d.at(90, 28);  // on the circle's rim
    EXPECT_NE(edge, kRed);
    EXPECT_EQ(d.at(90, 20), kBlack);
}

}  // namespace
}  // namespace kv
