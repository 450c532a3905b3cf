// The per-session settings of the incoming-byte filter, taken from a profile.
#pragma once

#include <string>

#include "config/session_profile.hpp"
#include "core/text.hpp"
#include "termio/charset.hpp"

namespace kv {

struct FilterOptions {
    SessionCharset charset;
    Bytes answerback;           // sent back for ENQ; empty: no answerback
    std::string terminal_type;  // compared byte for byte
    bool ansi_bbs = false;
    bool translate_cr = false;
    bool strip_high_bit = false;
    bool ignore_title = false;
    bool allow_osc52 = false;
    bool allow_alternate = true;
    bool line_wrap = true;
};

// The filter settings of a session: its encoding as a character set, its
// answerback with the escapes of texts to send decoded (a trailing "\c" has no
// meaning here), its terminal type and its seven filter flags.
FilterOptions filter_options_from_profile(const SessionProfile& profile);

}  // namespace kv
