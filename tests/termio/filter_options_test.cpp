/*
 * Converts two session profiles into filter options, one with its fields set away from their
 * defaults and one left as constructed, so a field that is not carried over fails in at least one
 * of the two checks.
 */
#include "termio/filter_options.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(FilterOptions, TakenFromTheProfile) {
    SessionProfile profile;
    profile.encoding = "cp437";
    // The doubled backslashes put the escapes into the profile as text: the conversion turns \x41
    // into A and \r into one carriage return, while \c adds no byte.
    profile.answerback = "kv\\x41\\r\\c";
    profile.terminal_type = "VT220";
    profile.ansi_bbs = true;
    profile.translate_cr = true;
    profile.strip_high_bit = true;
    profile.ignore_title = true;
    profile.allow_osc52 = true;
    profile.allow_alternate = false;
    profile.line_wrap = false;
    FilterOptions o = filter_options_from_profile(profile);
    EXPECT_EQ(o.charset.kind, CharsetKind::Cp437);
    EXPECT_EQ(std::string(o.answerback.begin(), o.answerback.end()), "kvA\r");
    EXPECT_EQ(o.terminal_type, "VT220");
    EXPECT_TRUE(o.ansi_bbs && o.translate_cr && o.strip_high_bit && o.ignore_title && o.allow_osc52);
    EXPECT_FALSE(o.allow_alternate || o.line_wrap);

    FilterOptions defaults = filter_options_from_profile(SessionProfile{});
    EXPECT_EQ(defaults.charset.kind, CharsetKind::Utf8);
    EXPECT_TRUE(defaults.answerback.empty());
    EXPECT_EQ(defaults.terminal_type, "xterm-256color");
    EXPECT_FALSE(defaults.ansi_bbs || defaults.translate_cr || defaults.strip_high_bit || defaults.ignore_title ||
                 defaults.allow_osc52);
    EXPECT_TRUE(defaults.allow_alternate && defaults.line_wrap);
}

}  // namespace
}  // namespace kv
