#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "gui/frame_damage.hpp"
#include "toolkit_frame_context.hpp"

namespace kv {
namespace {

// A toolkit context of its own that draws filled rectangles into the
// background list of a 320 x 160 frame.
class Frames : public testing::Test {
protected:
    void SetUp() override {
        context_ = test::make_toolkit_frame_context().context;
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    struct Box {
        float x0, y0, x1, y1;
        ImU32 colour;
    };
    std::vector<DamageRect> frame(const std::vector<Box>& boxes, std::uint64_t salt = 0, float scale = 1.0F) {
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(scale, scale);
        ImGui::NewFrame();
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        for (const Box& b : boxes) list->AddRectFilled(ImVec2(b.x0, b.y0), ImVec2(b.x1, b.y1), b.colour);
        ImGui::Render();
        return damage_.update(ImGui::GetDrawData(), static_cast<int>(320 * scale), static_cast<int>(160 * scale),
                              salt);
    }

    ImGuiContext* context_ = nullptr;
    FrameDamage damage_;
};

constexpr ImU32 kGrey = IM_COL32(40, 40, 40, 255);
constexpr ImU32 kRed = IM_COL32(200, 0, 0, 255);
constexpr ImU32 kBlue = IM_COL32(0, 0, 200, 255);

TEST_F(Frames, OnlyTheTilesWhosePixelsChangeAreDamaged) {
    const Box back{0, 0, 320, 160, kGrey};
    const DamageRect whole{0, 0, 320, 160};
    EXPECT_EQ(frame({back, {40, 20, 48, 36, kRed}}), std::vector{whole});
    EXPECT_TRUE(frame({back, {40, 20, 48, 36, kRed}}).empty());

    // The "cursor" changes colour: one tile column, one tile row and the next
    // (it ends on a tile boundary at 36 > 32).
    EXPECT_EQ(frame({back, {40, 20, 48, 36, kBlue}}), (std::vector{DamageRect{32, 16, 64, 48}}));
    // It disappears: the same tiles again; nothing when it stays away.
    EXPECT_EQ(frame({back}), (std::vector{DamageRect{32, 16, 64, 48}}));
    EXPECT_TRUE(frame({back}).empty());

    // Two changes far apart make two rectangles, one per row band.
    EXPECT_EQ(frame({back, {2, 2, 6, 6, kRed}, {300, 140, 310, 150, kRed}}),
              (std::vector{DamageRect{0, 0, 32, 16}, DamageRect{288, 128, 320, 160}}));
    // A shape moved along a row: its old and new places in one band.
    EXPECT_EQ(frame({back, {2, 2, 6, 6, kRed}, {200, 140, 210, 150, kRed}}),
              (std::vector{DamageRect{192, 128, 320, 160}}));

    // What decides pixels besides the lists (textures, the clear colour), a
    // new pixel density, or being told: everything again.
    EXPECT_EQ(frame({back}, 7), std::vector{whole});
    EXPECT_EQ(frame({back}, 7, 2.0F), std::vector{(DamageRect{0, 0, 640, 320})});
    EXPECT_EQ(frame({back}, 7, 2.0F), std::vector<DamageRect>{});
    damage_.invalidate();
    EXPECT_EQ(frame({back}, 7, 2.0F), std::vector{(DamageRect{0, 0, 640, 320})});

    // Pixels changed behind its back (a cursor blinked over the kept frame):
    // the tiles under them, and only those, are drawn by the next frame.
    damage_.forget(DamageRect{40, 20, 48, 36});
    EXPECT_EQ(frame({back}, 7, 2.0F), (std::vector{DamageRect{32, 16, 64, 48}}));
    EXPECT_TRUE(frame({back}, 7, 2.0F).empty());
}

TEST_F(Frames, DrawingOrderAndClippingCount) {
    const Box back{0, 0, 320, 160, kGrey};
    (void)frame({back, {100, 50, 120, 60, kRed}, {110, 50, 130, 60, kBlue}});
    // The same two shapes in the other order overlap differently; the tile
    // right of 128 holds only the blue one either way.
    EXPECT_EQ(frame({back, {110, 50, 130, 60, kBlue}, {100, 50, 120, 60, kRed}}),
              (std::vector{DamageRect{96, 48, 128, 64}}));

    // A change outside the clip rectangle draws nothing and damages nothing.
    auto clipped = [&](ImU32 outside) {
        ImGui::NewFrame();
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        list->AddRectFilled(ImVec2(0, 0), ImVec2(320, 160), kGrey);
        list->PushClipRect(ImVec2(0, 0), ImVec2(64, 32));
        list->AddRectFilled(ImVec2(10, 10), ImVec2(20, 20), kRed);
        list->AddRectFilled(ImVec2(100, 100), ImVec2(120, 120), outside);
        list->PopClipRect();
        ImGui::Render();
        return damage_.update(ImGui::GetDrawData(), 320, 160, 0);
    };
    EXPECT_FALSE(clipped(kRed).empty());
    EXPECT_TRUE(clipped(kBlue).empty());
}

TEST_F(Frames, AChangedTextureDamagesWhereItsChangedTexelsShow) {
    // A 100 x 50 picture shown twice as large at (40, 20), over a fill.
    const ImTextureID picture = reinterpret_cast<ImTextureID>(std::uintptr_t{7});
    auto draw = [&](std::vector<TextureChange> changes) {
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(1, 1);
        ImGui::NewFrame();
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        list->AddRectFilled(ImVec2(0, 0), ImVec2(320, 160), kGrey);
        list->AddImage(picture, ImVec2(40, 20), ImVec2(240, 120));
        ImGui::Render();
        return damage_.update(ImGui::GetDrawData(), 320, 160, 0, {}, changes);
    };
    (void)draw({});
    EXPECT_TRUE(draw({}).empty());
    auto part = [&](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
        return TextureChange{.texture = 7, .whole = false, .x = x, .y = y, .width = w, .height = h,
                             .texture_width = 100, .texture_height = 50};
    };
    // Texels 10..15 x 10..15: pixels 60..72, one texel and one pixel more
    // all round for the smoothing.
    EXPECT_EQ(draw({part(10, 10, 5, 5)}), std::vector{(DamageRect{57, 37, 73, 53})});
    // Two parts: two regions; the picture's edge bounds them.
    EXPECT_EQ(draw({part(0, 0, 2, 2), part(98, 48, 2, 2)}),
              (std::vector{DamageRect{40, 20, 47, 27}, DamageRect{233, 113, 240, 120}}));
    // All of it (made again), and a texture that is not drawn.
    EXPECT_EQ(draw({TextureChange{.texture = 7}}), std::vector{(DamageRect{40, 20, 240, 120})});
    EXPECT_TRUE(draw({TextureChange{.texture = 8}}).empty());
}

// Lines of "text" in an area that scrolls: line n is a row of cells whose
// colours follow n, 17 pixels high, below a fixed band.
class Scrolling : public Frames {
protected:
    static constexpr int kLine = 17;
    static constexpr DamageRect kArea{0, 20, 320, 156};

    std::vector<DamageRect> lines(int first, std::vector<Box> extra = {}) {
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(1, 1);
        ImGui::NewFrame();
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        list->AddRectFilled(ImVec2(0, 0), ImVec2(320, 160), kGrey);
        list->PushClipRect(ImVec2(kArea.x0, kArea.y0), ImVec2(kArea.x1, kArea.y1));
        for (int row = 0; row * kLine < kArea.y1 - kArea.y0; ++row) {
            const int n = first + row;
            const float top = static_cast<float>(kArea.y0 + row * kLine);
            for (int cell = 0; cell < 20; ++cell)
                if ((n * 7 + cell) % 3 != 0)
                    list->AddRectFilled(ImVec2(cell * 8.0F + 1, top + 2), ImVec2(cell * 8.0F + 6, top + 14),
                                        IM_COL32(n * 40 % 256, cell * 6, 90, 255));
            const std::string text = "line " + std::to_string(n) + (n % 2 ? " odd" : " even");
            list->AddText(ImVec2(170, top + 1.5F), IM_COL32(230, 230, 230, 255), text.c_str());
        }
        for (const Box& b : extra) list->AddRectFilled(ImVec2(b.x0, b.y0), ImVec2(b.x1, b.y1), b.colour);
        list->PopClipRect();
        ImGui::Render();
        const int dy = (first - shown_) * kLine;
        shown_ = first;
        const ScrolledArea area{kArea, dy};
        return damage_.update(ImGui::GetDrawData(), 320, 160, 0, std::span(&area, 1));
    }

    int shown_ = 0;
};

TEST_F(Scrolling, AScrollDrawsOnlyTheNewLinesOverTheMovedPixels) {
    EXPECT_EQ(lines(0), std::vector{(DamageRect{0, 0, 320, 160})});
    EXPECT_TRUE(lines(0).empty());
    EXPECT_TRUE(damage_.moves().empty());

    // Two lines up: the pixels move, the lines that came in are drawn (the
    // tiles they reach into, and the partly shown tiles at the edges).
    const std::vector<DamageRect> regions = lines(2);
    EXPECT_EQ(damage_.moves(), std::vector{(ScrolledArea{kArea, 2 * kLine})});
    ASSERT_FALSE(regions.empty());
    int drawn = 0;
    for (const DamageRect& r : regions) {
        EXPECT_GE(r.y0, kArea.y0);
        EXPECT_LE(r.y1, kArea.y1);
        drawn += (r.x1 - r.x0) * (r.y1 - r.y0);
    }
    EXPECT_LE(drawn, 320 * (2 * kLine + 2 * FrameDamage::kTileHeight));
}

// Two panes side by side whose moving areas start inside a row of tiles,
// and a field drawn over both and the gap between them (a dialog's text
// field over split panes): every pixel the field covers is drawn again, the
// gap's as well.
TEST_F(Frames, WhatCoversTheGapBetweenTwoMovingAreasIsDrawn) {
    const DamageRect left{0, 20, 100, 156}, right{140, 20, 320, 156};
    auto panes = [&](std::vector<Box> over) {
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(1, 1);
        ImGui::NewFrame();
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        list->AddRectFilled(ImVec2(0, 0), ImVec2(320, 160), kGrey);
        list->AddRectFilled(ImVec2(100, 20), ImVec2(104, 156), kBlue);  // a scrollbar in the gap
        for (const DamageRect& pane : {left, right})
            for (int y = pane.y0 + 2; y + 10 < pane.y1; y += 17)
                list->AddRectFilled(ImVec2(static_cast<float>(pane.x0 + 4), static_cast<float>(y)),
                                    ImVec2(static_cast<float>(pane.x1 - 4), static_cast<float>(y + 10)), kRed);
        for (const Box& b : over) list->AddRectFilled(ImVec2(b.x0, b.y0), ImVec2(b.x1, b.y1), b.colour);
        ImGui::Render();
        const ScrolledArea areas[] = {{left, 0}, {right, 0}};
        return damage_.update(ImGui::GetDrawData(), 320, 160, 0, areas);
    };
    (void)panes({});
    EXPECT_TRUE(panes({}).empty());
    const Box field{40, 22, 300, 36, IM_COL32(250, 250, 250, 255)};
    const std::vector<DamageRect> regions = panes({field});
    std::size_t missed = 0;
    for (int y = 22; y < 36; ++y)
        for (int x = 40; x < 300; ++x)
            missed += std::none_of(regions.begin(), regions.end(), [&](const DamageRect& r) {
                return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
            });
    EXPECT_EQ(missed, 0U);
}

// A change inside the scrolling area is reported in the area's own tiles,
// which follow its content rather than the window's grid: what the window
// shows of it ahead of the frame's end (tiles_around) holds each region the
// frame then reports, so nothing is shown twice.
TEST_F(Scrolling, TheTilesAroundAChangeHoldWhatTheNextFrameReports) {
    (void)lines(0);
    (void)lines(3);  // the area's tiles now start 3 lines into its content
    ASSERT_TRUE(lines(3).empty());
    for (const Box& change : {Box{41, 60, 47, 70, kRed}, Box{5, 21, 300, 24, kBlue}, Box{150, 140, 160, 159, kRed}}) {
        const DamageRect at{static_cast<int>(change.x0), static_cast<int>(change.y0), static_cast<int>(change.x1),
                            static_cast<int>(change.y1)};
        const std::vector<DamageRect> around = damage_.tiles_around(at);
        const std::vector<DamageRect> regions = lines(3, {change});
        ASSERT_FALSE(regions.empty());
        for (const DamageRect& r : regions)
            EXPECT_TRUE(std::any_of(around.begin(), around.end(),
                                    [&](const DamageRect& t) { return intersection(t, r) == r; }))
                << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
        (void)lines(3);
    }
}

TEST(DamageRectTouch, BoundsRoundOutwards) {
    const DamageRect r{10, 10, 20, 20};
    EXPECT_TRUE(touches(r, 19.5F, 19.5F, 25, 25));
    EXPECT_TRUE(touches(r, 0, 0, 10.2F, 10.2F));
    EXPECT_FALSE(touches(r, 0, 0, 10.0F, 30));
    EXPECT_FALSE(touches(r, 20.0F, 0, 30, 30));
}

}  // namespace
}  // namespace kv
