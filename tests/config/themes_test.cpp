#include "config/themes.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(ThemeChoice, TableNamesAndDarkFlags) {
    const bool dark[] = {false, true, true, true, true, true, true, false, false, true};
    for (unsigned n = 0; n < 10; ++n) {
        ThemeChoice t = theme_from_number(n);
        EXPECT_EQ(theme_number(t), n);
        EXPECT_EQ(theme_is_dark(t), dark[n]) << n;
        EXPECT_EQ(theme_from_saved_name(theme_saved_name(t)), t);
    }
    EXPECT_EQ(theme_from_number(13), ThemeChoice::Espresso);  // folded modulo 10
    EXPECT_EQ(theme_display_name(ThemeChoice::HighContrast), "Midnight (high contrast)");
    EXPECT_FALSE(theme_from_saved_name("dark"));  // saved names are exact
    EXPECT_FALSE(theme_from_saved_name("highcontrast"));
}

}  // namespace
}  // namespace kv
