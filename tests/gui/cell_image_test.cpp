// A terminal's rows as one picture: which shapes it takes, which of its
// pixels a frame composes and uploads again, and what the window's damage
// tracking makes of it. That its pixels are the GL's own is shown against
// the real renderer by the terminal view's display tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui/cell_image.hpp"
#include "gui/frame_damage.hpp"
#include "toolkit_frame_context.hpp"

namespace kv {
namespace {

// Records what the picture asks of the texture host.
class RecordingHost final : public TextureHost {
public:
    struct Update {
        std::uint32_t y, height;
    };
    TextureHandle create_texture(std::uint32_t, std::uint32_t, const std::uint8_t*, bool) override {
        ++created;
        return ++last;
    }
    void update_texture(TextureHandle, std::uint32_t, std::uint32_t y, std::uint32_t, std::uint32_t height,
                        const std::uint8_t*, std::uint32_t) override {
        updates.push_back({y, height});
    }
    void destroy_texture(TextureHandle) override {}
    int created = 0;
    TextureHandle last = 100;
    std::vector<Update> updates;
};

constexpr DamageRect kArea{0, 0, 320, 160};
constexpr int kLine = 16;
constexpr ImU32 kBackground = IM_COL32(20, 20, 30, 255);

class Picture : public testing::Test {
protected:
    void SetUp() override {
        const test::ToolkitFrameContext made = test::make_toolkit_frame_context();
        context_ = made.context;
        ImGuiIO& io = ImGui::GetIO();
        atlas_.width = made.atlas_width;
        atlas_.height = made.atlas_height;
        atlas_.alpha = made.atlas;
        atlas_.texture = io.Fonts->TexID;
        atlas_.white_uv = io.Fonts->TexUvWhitePixel;
        set_texture_host(&host_);
        ImGui::NewFrame();
    }
    void TearDown() override {
        image_.reset();
        set_texture_host(nullptr);
        ImGui::EndFrame();
        ImGui::DestroyContext(context_);
    }

    // Lines first.. of numbered text over coloured cells, one row a line,
    // with `extra` drawn into the row it names.
    using Extra = std::function<void(ImDrawList&, int row, float top)>;
    bool compose(CellImage& image, int first, int scrolled = 0, const Extra& extra = {}) {
        ImDrawList list(ImGui::GetDrawListSharedData());
        list._ResetForNewFrame();
        list.PushClipRect(ImVec2(kArea.x0, kArea.y0), ImVec2(kArea.x1, kArea.y1));
        list.PushTextureID(atlas_.texture);
        std::vector<CellImageRow> rows;
        for (int row = 0; row * kLine < kArea.y1; ++row) {
            const int n = first + row;
            const float top = static_cast<float>(row * kLine);
            rows.push_back({list.IdxBuffer.Size, 0, row * kLine, (row + 1) * kLine});
            list.AddRectFilled(ImVec2(8.0F * (n % 5), top), ImVec2(8.0F * (n % 5) + 40, top + kLine),
                               IM_COL32(n * 40 % 256, 90, 60, 255));
            const std::string text = "line " + std::to_string(n);
            list.AddText(ImVec2(60, top + 1), IM_COL32(230, 230, 230, 255), text.c_str());
            list.AddRectFilled(ImVec2(60, top + 13.2F), ImVec2(100, top + 14.2F), IM_COL32(230, 0, 0, 160));
            if (extra) extra(list, row, top);
            rows.back().end_index = list.IdxBuffer.Size;
        }
        const bool composed =
            image.compose(list, rows, atlas_, kArea, kBackground, ImVec2(0, 0), ImVec2(1, 1), scrolled);
        image.upload();
        return composed;
    }
    // The picture as the window's damage tracking sees it.
    std::vector<DamageRect> damage(const CellImage& image, int dy = 0) {
        ImGui::EndFrame();
        ImGui::NewFrame();
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        const_cast<CellImage&>(image).add_to(list);
        ImGui::Render();
        const ScrolledArea area{kArea, dy};
        auto regions = damage_.update(ImGui::GetDrawData(), 320, 160, 0, std::span(&area, 1));
        ImGui::NewFrame();
        return regions;
    }
    // Every damaged pixel row lies in [y0, y1).
    static void expect_within(const std::vector<DamageRect>& regions, int y0, int y1) {
        EXPECT_FALSE(regions.empty());
        for (const DamageRect& r : regions) {
            EXPECT_GE(r.y0, y0);
            EXPECT_LE(r.y1, y1);
        }
    }

    ImGuiContext* context_ = nullptr;
    CellImageAtlas atlas_;
    RecordingHost host_;
    std::unique_ptr<CellImage> image_ = std::make_unique<CellImage>();
    FrameDamage damage_;
};

TEST_F(Picture, OnlyTheRowsThatChangedAreComposedUploadedAndDamaged) {
    ASSERT_TRUE(compose(*image_, 0));
    EXPECT_EQ(host_.created, 1);
    EXPECT_EQ(damage(*image_), std::vector{kArea});

    // The same rows: nothing to upload, nothing damaged.
    ASSERT_TRUE(compose(*image_, 0));
    EXPECT_TRUE(host_.updates.empty());
    EXPECT_TRUE(damage(*image_).empty());

    // One cell of row 3 changed colour: its rows of pixels only.
    const Extra mark = [](ImDrawList& list, int row, float top) {
        if (row == 3) list.AddRectFilled(ImVec2(200, top + 2), ImVec2(208, top + 12), IM_COL32(0, 200, 0, 255));
    };
    ASSERT_TRUE(compose(*image_, 0, 0, mark));
    ASSERT_EQ(host_.updates.size(), 1U);
    EXPECT_GE(host_.updates[0].y, 3U * kLine);
    EXPECT_LE(host_.updates[0].y + host_.updates[0].height, 4U * kLine);
    const std::vector<DamageRect> regions = damage(*image_);
    expect_within(regions, 3 * kLine, 4 * kLine);
    for (const DamageRect& r : regions) EXPECT_LE(r.x1 - r.x0, 2 * FrameDamage::kTileWidth);

    // The picture shows what a picture made afresh shows.
    CellImage fresh;
    ASSERT_TRUE(compose(fresh, 0, 0, mark));
    for (int y = 0; y < kArea.y1; ++y)
        for (int x = 0; x < kArea.x1; ++x) ASSERT_EQ(image_->pixel(x, y), fresh.pixel(x, y)) << x << "," << y;
}

TEST_F(Picture, AScrollComposesAndUploadsOnlyTheNewLines) {
    ASSERT_TRUE(compose(*image_, 0));
    (void)damage(*image_);
    // Two lines up: the rows that moved keep their pixels.
    ASSERT_TRUE(compose(*image_, 2, 2 * kLine));
    std::uint32_t uploaded = 0;
    for (const RecordingHost::Update& u : host_.updates) uploaded += u.height;
    EXPECT_EQ(uploaded, 2U * kLine);
    const std::vector<DamageRect> regions = damage(*image_, 2 * kLine);
    EXPECT_EQ(damage_.moves(), std::vector{(ScrolledArea{kArea, 2 * kLine})});
    expect_within(regions, kArea.y1 - 2 * kLine - FrameDamage::kTileHeight, kArea.y1);

    CellImage fresh;
    ASSERT_TRUE(compose(fresh, 2));
    for (int y = 0; y < kArea.y1; ++y)
        for (int x = 0; x < kArea.x1; ++x) ASSERT_EQ(image_->pixel(x, y), fresh.pixel(x, y)) << x << "," << y;

    // And back down by one line.
    host_.updates.clear();
    ASSERT_TRUE(compose(*image_, 1, -kLine));
    uploaded = 0;
    for (const RecordingHost::Update& u : host_.updates) uploaded += u.height;
    EXPECT_EQ(uploaded, std::uint32_t{kLine});
    CellImage back;
    ASSERT_TRUE(compose(back, 1));
    for (int y = 0; y < kArea.y1; ++y)
        for (int x = 0; x < kArea.x1; ++x) ASSERT_EQ(image_->pixel(x, y), back.pixel(x, y)) << x << "," << y;
}

// Rows named by a key of what they draw: a row the last picture holds with
// the same key is not painted again, and the picture still shows exactly
// what one made afresh shows, where a painted neighbour's pixels take in
// what a kept row reaches into them and after a scroll.
TEST_F(Picture, RowsKeptByTheirKeysShowWhatAFreshPictureShows) {
    // Line n's shapes; every third line reaches 3 pixels into the next, and
    // line `changed` (when not -1) has a green cell more.
    auto draw_line = [](ImDrawList& list, int n, float top, int changed) {
        list.AddRectFilled(ImVec2(8.0F * (n % 5), top), ImVec2(8.0F * (n % 5) + 40, top + kLine),
                           IM_COL32(n * 40 % 256, 90, 60, 255));
        const std::string text = "line " + std::to_string(n);
        list.AddText(ImVec2(60, top + 1), IM_COL32(230, 230, 230, 255), text.c_str());
        if (n % 3 == 0)
            list.AddRectFilled(ImVec2(120, top + 10), ImVec2(140, top + kLine + 3), IM_COL32(200, 200, 0, 200));
        if (n == changed) list.AddRectFilled(ImVec2(124, top + 2), ImVec2(150, top + 12), IM_COL32(0, 200, 0, 255));
    };
    int painted = 0;
    auto compose_keyed = [&](CellImage& image, int first, int scrolled, int changed, bool keep) {
        ImDrawList list(ImGui::GetDrawListSharedData());
        list._ResetForNewFrame();
        list.PushClipRect(ImVec2(kArea.x0, kArea.y0), ImVec2(kArea.x1, kArea.y1));
        list.PushTextureID(atlas_.texture);
        std::vector<CellImageRow> rows;
        painted = 0;
        for (int row = 0; row * kLine < kArea.y1; ++row) {
            const int n = first + row;
            const int top = row * kLine;
            CellImageRow r{list.IdxBuffer.Size, list.IdxBuffer.Size, top, top + kLine};
            r.key = static_cast<std::uint64_t>(n + 1) * 2 + (n == changed ? 1 : 0);
            r.kept = keep && image.holds_row(r.top, r.bottom, r.key, scrolled);
            if (!r.kept) {
                // As the terminal's painter tells it: of the rows it paints.
                r.reusable = true;
                draw_line(list, n, static_cast<float>(top), changed);
                ++painted;
            }
            r.end_index = list.IdxBuffer.Size;
            rows.push_back(r);
        }
        const bool composed =
            image.compose(list, rows, atlas_, kArea, kBackground, ImVec2(0, 0), ImVec2(1, 1), scrolled);
        image.upload();
        return composed;
    };
    auto same_as_fresh = [&](const CellImage& image, int first, int changed) {
        CellImage fresh;
        if (!compose_keyed(fresh, first, 0, changed, false)) return false;
        for (int y = 0; y < kArea.y1; ++y)
            for (int x = 0; x < kArea.x1; ++x)
                if (image.pixel(x, y) != fresh.pixel(x, y)) {
                    ADD_FAILURE() << "pixel " << x << "," << y;
                    return false;
                }
        return true;
    };
    const int rows = kArea.y1 / kLine;
    ASSERT_TRUE(compose_keyed(*image_, 0, 0, -1, true));
    EXPECT_EQ(painted, rows);
    (void)damage(*image_);

    // The same rows again: none painted, nothing uploaded or damaged.
    host_.updates.clear();
    ASSERT_TRUE(compose_keyed(*image_, 0, 0, -1, true));
    EXPECT_EQ(painted, 0);
    EXPECT_TRUE(host_.updates.empty());
    EXPECT_TRUE(damage(*image_).empty());

    // Line 4 changes under line 3, which reaches into it and is kept: the
    // one row is painted, its pixels only are composed and damaged.
    ASSERT_TRUE(compose_keyed(*image_, 0, 0, 4, true));
    EXPECT_EQ(painted, 1);
    expect_within(damage(*image_), 4 * kLine, 5 * kLine);
    EXPECT_TRUE(same_as_fresh(*image_, 0, 4));
    // And back.
    ASSERT_TRUE(compose_keyed(*image_, 0, 0, -1, true));
    EXPECT_EQ(painted, 1);
    EXPECT_TRUE(same_as_fresh(*image_, 0, -1));
    (void)damage(*image_);

    // Two lines up, with a line that came into view changed: only the new
    // lines are painted.
    ASSERT_TRUE(compose_keyed(*image_, 2, 2 * kLine, rows, true));
    EXPECT_EQ(painted, 2);
    EXPECT_TRUE(same_as_fresh(*image_, 2, rows));
    // The top row now shows line 2 (key 6); a key held in another place,
    // or one gone, holds no row here.
    EXPECT_TRUE(image_->holds_row(0, kLine, 6, 0));
    EXPECT_FALSE(image_->holds_row(kLine, 2 * kLine, 6, 0));
    EXPECT_FALSE(image_->holds_row(0, kLine, 2, 0));
    EXPECT_FALSE(image_->holds_row(0, kLine, 0, 0));
}

TEST_F(Picture, ALastFrameOfAPictureThatIsGoneIsNeitherDrawnNorTrusted) {
    ASSERT_TRUE(compose(*image_, 0));
    (void)damage(*image_);
    EXPECT_TRUE(damage(*image_).empty());
    // The lists of a frame name the picture, which goes before they are
    // looked at again (a window draws its last frame again to blink a
    // cursor).
    ImGui::EndFrame();
    ImGui::NewFrame();
    image_->add_to(ImGui::GetBackgroundDrawList());
    ImGui::Render();
    image_.reset();
    const ImDrawList* list = ImGui::GetDrawData()->CmdLists[0];
    const auto named = std::find_if(list->CmdBuffer.begin(), list->CmdBuffer.end(),
                                    [](const ImDrawCmd& cmd) { return draws_cell_image(cmd); });
    ASSERT_NE(named, list->CmdBuffer.end());
    EXPECT_EQ(cell_image_of(*named), nullptr);
    const ScrolledArea area{kArea, 0};
    EXPECT_EQ(damage_.update(ImGui::GetDrawData(), 320, 160, 0, std::span(&area, 1)), std::vector{kArea});
    ImGui::NewFrame();
}

// A row with a shape the picture cannot show exactly is left out of it
// whole, for the toolkit to draw over it; the rest stays in the picture
// while no row below touches what the row left out draws.
TEST_F(Picture, RowsWithShapesItCannotShowExactlyAreLeftToTheToolkit) {
    struct Case {
        const char* name;
        Extra draw;
    };
    ImFont* font = ImGui::GetFont();
    const Case cases[] = {
        {"a scaled glyph",
         [font](ImDrawList& list, int, float top) {
             list.AddText(font, font->FontSize * 1.5F, ImVec2(200, top), IM_COL32_WHITE, "W");
         }},
        {"a glyph off whole pixels",
         [font](ImDrawList& list, int, float top) {
             ImFontGlyph const* g = font->FindGlyph('W');
             list.PrimReserve(6, 4);
             list.PrimRectUV(ImVec2(200.5F, top), ImVec2(200.5F + g->X1 - g->X0, top + g->Y1 - g->Y0),
                             ImVec2(g->U0, g->V0), ImVec2(g->U1, g->V1), IM_COL32_WHITE);
         }},
        {"a triangle",
         [](ImDrawList& list, int, float top) {
             list.AddTriangleFilled(ImVec2(200, top), ImVec2(210, top), ImVec2(205, top + 8), IM_COL32_WHITE);
         }},
        {"another texture",
         [](ImDrawList& list, int, float top) {
             list.AddImage(reinterpret_cast<ImTextureID>(std::uintptr_t{7}), ImVec2(200, top), ImVec2(208, top + 8));
         }},
        {"another clip rectangle",
         [](ImDrawList& list, int, float top) {
             list.PushClipRect(ImVec2(0, top), ImVec2(100, top + kLine), true);
             list.AddRectFilled(ImVec2(200, top), ImVec2(208, top + 8), IM_COL32_WHITE);
             list.PopClipRect();
         }},
    };
    // Row n's first cell is a fill of n * 40 % 256, 90, 60 from x = 8 (n % 5).
    const int y3 = 3 * kLine + 8, y4 = 4 * kLine + 8;
    const std::uint32_t row3 = IM_COL32(120, 90, 60, 255), behind = kBackground;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CellImage image;
        ASSERT_TRUE(compose(image, 0, 0, [&](ImDrawList& list, int row, float top) {
            if (row == 4) c.draw(list, row, top);
        }));
        EXPECT_TRUE(image.drawable());
        EXPECT_EQ(image.left_out_rows(), std::vector{4});
        EXPECT_EQ(image.pixel(30, y3), row3);
        EXPECT_EQ(image.pixel(40, y4), behind);
    }

    // A triangle of row 4 that reaches down into row 5's first cell: the
    // toolkit would draw that cell over it, so the picture gives way; one
    // that reaches down where row 5 draws nothing keeps it.
    CellImage image;
    EXPECT_FALSE(compose(image, 0, 0, [](ImDrawList& list, int row, float top) {
        if (row == 4) list.AddTriangleFilled(ImVec2(10, top), ImVec2(30, top), ImVec2(20, top + kLine + 6), IM_COL32_WHITE);
    }));
    EXPECT_FALSE(image.drawable());
    EXPECT_TRUE(compose(image, 0, 0, [](ImDrawList& list, int row, float top) {
        if (row == 4)
            list.AddTriangleFilled(ImVec2(200, top), ImVec2(220, top), ImVec2(210, top + kLine + 6), IM_COL32_WHITE);
    }));
    EXPECT_EQ(image.left_out_rows(), std::vector{4});
    // Every row left out: the toolkit draws them all.
    CellImage none;
    EXPECT_FALSE(compose(none, 0, 0, [](ImDrawList& list, int, float top) {
        list.AddTriangleFilled(ImVec2(200, top), ImVec2(210, top), ImVec2(205, top + 8), IM_COL32_WHITE);
    }));
}

}  // namespace
}  // namespace kv
