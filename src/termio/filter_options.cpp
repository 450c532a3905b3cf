/*
 * Turns a session profile into the filter's settings, converting the encoding and answerback texts
 * and copying the rest unchanged.
 */
#include "termio/filter_options.hpp"

namespace kv {

FilterOptions filter_options_from_profile(const SessionProfile& profile) {
    FilterOptions options;
    // Cannot fail: an unrecognised encoding such as "foo" gives UTF-8, so no error check is needed
    // here.
    options.charset = charset_from_name(profile.encoding);
    options.answerback = decode_escapes(profile.answerback).bytes;
    options.terminal_type = profile.terminal_type;
    options.ansi_bbs = profile.ansi_bbs;
    options.translate_cr = profile.translate_cr;
    options.strip_high_bit = profile.strip_high_bit;
    options.ignore_title = profile.ignore_title;
    options.allow_osc52 = profile.allow_osc52;
    options.allow_alternate = profile.allow_alternate;
    options.line_wrap = profile.line_wrap;
    return options;
}

}  // namespace kv
