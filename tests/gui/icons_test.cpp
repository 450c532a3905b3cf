/*
 * Checks the icon pictures, the rules that pick a picture or a toolbar look, and the cache that
 * turns picture bytes into textures, without opening a window. The icon tests go from the table
 * through the PNG decoder to sizes and colours, then check which picture and address belong to a
 * resolution and a light or dark theme. The toolbar tests compare the results of plain functions
 * with palette values. The cache test puts its own texture host in place of the shared one and has
 * to put the former one back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "gui/image_cache.hpp"
#include "gui/icons.hpp"

namespace kv {
namespace {

// The colour of the most opaque pixel.
Rgba stroke_colour(std::span<const std::uint8_t> png) {
    auto image = decode_image(png);
    EXPECT_TRUE(image.has_value());
    // The failure is already recorded; returning a blank colour avoids reading an image that is
    // not there.
    if (!image) return {};
    // Index of an alpha byte, starting with that of the first pixel. The colour is in the three
    // bytes before it: a best of 7 is the second pixel, with its colour in bytes 4 to 6.
    std::size_t best = 3;
    for (std::size_t i = 3; i < image->rgba.size(); i += 4)
        if (image->rgba[i] > image->rgba[best]) best = i;
    // The strongest pixel has to be more than half opaque, otherwise it would be a faint edge and
    // say little about the stroke. Alpha is then returned as 255, so callers compare the colour
    // alone.
    EXPECT_GT(image->rgba[best], 128);
    return {image->rgba[best - 3], image->rgba[best - 2], image->rgba[best - 1], 255};
}

TEST(Icons, EveryIconHasOneRowWithFourSquareRgbaPictures) {
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < kIconCount; ++i) {
        // The cast relies on the enumerators running from 0 to kIconCount - 1 without gaps.
        const Icon icon = static_cast<Icon>(i);
        const IconRow& row = icon_row(icon);
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(row.name, icon_name(icon));
        names.insert(row.name);
        const std::pair<std::span<const std::uint8_t>, std::uint32_t> pictures[] = {
            {row.light16, 16}, {row.light32, 32}, {row.dark16, 16}, {row.dark32, 32}};
        for (const auto& [png, size] : pictures) {
            ASSERT_FALSE(png.empty());
            // Colour type 6 (RGBA) at 8 bits in the PNG header.
            EXPECT_EQ(png[24], 8);
            // In a PNG the signature takes 8 bytes, the length and type of the first chunk 8 more,
            // and width and height another 8, which puts the bit depth at byte 24 and the colour
            // type at 25.
            EXPECT_EQ(png[25], 6);
            auto image = decode_image(png);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->width, size);
            EXPECT_EQ(image->height, size);
        }
        // Only these two icons have pictures of their own for dark themes. The others have to
        // point to the very same bytes as the light ones, hence the comparison of addresses and
        // not of contents.
        const bool own_dark = row.name == "plug" || row.name == "unplug";
        EXPECT_EQ(row.dark16.data() == row.light16.data(), !own_dark);
        EXPECT_EQ(row.dark32.data() == row.light32.data(), !own_dark);
    }
    // The set drops duplicates, so a full count proves that no two icons share a name.
    EXPECT_EQ(names.size(), kIconCount);
}

TEST(Icons, PlugIsBlackOnLightAndWhiteOnDark) {
    const IconRow& plug = icon_row(Icon::Plug);
    EXPECT_EQ(stroke_colour(plug.light32), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(stroke_colour(plug.dark32), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(stroke_colour(icon_row(Icon::Unplug).dark16), (Rgba{255, 255, 255, 255}));
}

TEST(Icons, ResolutionThresholdAndAddresses) {
    struct Case {
        float ppp, width;
        bool high;
    };
    // The cases follow the product of the two numbers, with the limit at 17: 1.0625 x 16 = 17
    // still takes the small picture, 1.07 x 16 = 17.12 the large one, and 2 x 8 = 16 the small one
    // again.
    for (const Case& c : {Case{1.0F, 16, false}, Case{1.0625F, 16, false}, Case{1.07F, 16, true},
                          Case{1.25F, 16, true}, Case{1.0F, 26, true}, Case{2.0F, 8, false}}) {
        SCOPED_TRACE(testing::Message() << c.ppp << " x " << c.width);
        EXPECT_EQ(icon_is_high_resolution(c.ppp, c.width), c.high);
    }
    EXPECT_EQ(icon_image_for(Icon::Plug, false, false).address, "bytes://kelvaran/icons/plug.png");
    EXPECT_EQ(icon_image_for(Icon::Plug, false, true).address, "bytes://kelvaran/icons/plug@2x.png");
    EXPECT_EQ(icon_image_for(Icon::Plug, true, false).address, "bytes://kelvaran/icons/plug@dark.png");
    EXPECT_EQ(icon_image_for(Icon::NotebookTabs, true, true).address,
              "bytes://kelvaran/icons/notebook-tabs@dark@2x.png");
    // Compares pointers, so the lookup has to hand out the table's own bytes rather than a copy.
    EXPECT_EQ(icon_image_for(Icon::Plug, true, true).png.data(), icon_row(Icon::Plug).dark32.data());
    EXPECT_EQ(icon_image_for(Icon::Copy, false, false).png.data(), icon_row(Icon::Copy).light16.data());
}

TEST(Toolbar, LooksFollowThePaletteAndDisabledButtonsShowNothing) {
    const ThemePalette& p = theme_palette(ThemeChoice::HighContrast);
    const ToolbarLook on = toolbar_look(p, true);
    EXPECT_EQ(on.radius, 2);
    EXPECT_EQ(on.normal, ToolbarStateLook{});
    EXPECT_EQ(on.hovered, (ToolbarStateLook{1, p.border, p.hover}));
    EXPECT_EQ(on.pressed, (ToolbarStateLook{1, p.accent_border, p.pressed}));
    EXPECT_EQ(on.selected, (ToolbarStateLook{1, p.accent_border, p.accent_fill}));
    EXPECT_EQ(on.focus_width, 1);
    EXPECT_EQ(on.focus, p.accent);

    const ToolbarLook off = toolbar_look(theme_palette(ThemeChoice::Light), false);
    EXPECT_EQ(off.radius, 6);
    // Even the selected look stays blank on a disabled button, so it shows neither fill nor border
    // in any of the four states.
    for (ToolbarState s : {ToolbarState::Normal, ToolbarState::Hovered, ToolbarState::Pressed, ToolbarState::Selected})
        EXPECT_EQ(off.look(s), ToolbarStateLook{});
    EXPECT_EQ(off.focus_width, 0);
}

TEST(Toolbar, StateChoice) {
    struct Case {
        bool selected, held, hovered, enabled;
        ToolbarState state;
    };
    // Selected wins over all else. Being held counts as pressed only on an enabled button: the
    // disabled one that is held and hovered is merely hovered, and without hover it is normal.
    const Case cases[] = {
        {true, true, true, true, ToolbarState::Selected},    {false, true, true, true, ToolbarState::Pressed},
        {false, true, true, false, ToolbarState::Hovered},   {false, false, true, true, ToolbarState::Hovered},
        {false, false, false, true, ToolbarState::Normal},   {false, true, false, false, ToolbarState::Normal},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toolbar_state(c.selected, c.held, c.hovered, c.enabled), c.state)
            << c.selected << c.held << c.hovered << c.enabled;
}

TEST(Toolbar, ButtonSizesOutsideTheUsableRangeAreRefused) {
    EXPECT_TRUE(icon_button_size_valid(30, 28));
    EXPECT_TRUE(icon_button_size_valid(4096, 4096));
    // 4096 itself is allowed and 4096.5 is not. NaN is listed because each ordered comparison with
    // it is false, so a check that only looked for values too small or too large would let it
    // through.
    for (auto [w, h] : {std::pair{0.0F, 28.0F}, {30.0F, 0.0F}, {-1.0F, 5.0F}, {4096.5F, 10.0F}, {NAN, 10.0F},
                        {10.0F, INFINITY}})
        EXPECT_FALSE(icon_button_size_valid(w, h)) << w << " x " << h;
}

TEST(ImageCache, FirstRegistrationWinsAndBadBytesFailOnce) {
    // A cache of its own, so the counts below are not affected by icons registered in the shared
    // one.
    ImageCache cache;
    const std::uint8_t junk[] = {1, 2, 3, 4};
    const auto good = icon_row(Icon::X).light16;
    EXPECT_TRUE(cache.register_bytes("a", good));
    EXPECT_FALSE(cache.register_bytes("a", junk));
    // Junk is accepted here because registering does not decode. It fails only when a texture is
    // asked for.
    EXPECT_TRUE(cache.register_bytes("b", junk));
    EXPECT_EQ(cache.size(), 2u);

    // Stands in for the renderer and records the size of each texture requested. The handle is the
    // number of textures so far, so the first one is 1 and never 0.
    struct Counting final : TextureHost {
        TextureHandle create_texture(std::uint32_t w, std::uint32_t h, const std::uint8_t*, bool) override {
            sizes.emplace_back(w, h);
            return sizes.size();
        }
        void update_texture(TextureHandle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            const std::uint8_t*, std::uint32_t) override {}
        void destroy_texture(TextureHandle) override {}
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    } host;
    TextureHost* before = texture_host();
    set_texture_host(&host);
    const auto a = cache.texture("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->width, 16u);
    EXPECT_EQ(cache.texture("a")->handle, a->handle);  // decoded once
    EXPECT_FALSE(cache.texture("b"));
    // Asked twice on purpose: bad bytes have to go on failing without reaching the host, so the
    // count below stays at the single texture made for "a".
    EXPECT_FALSE(cache.texture("b"));
    EXPECT_FALSE(cache.texture("unknown"));
    EXPECT_EQ(host.sizes.size(), 1u);
    // The host is a local object, so the shared pointer must not go on referring to it after the
    // test returns.
    set_texture_host(before);
}

}  // namespace
}  // namespace kv
