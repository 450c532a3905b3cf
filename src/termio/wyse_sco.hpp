// Translation of WYSE 50/60 and SCO console control codes into the ANSI
// sequences the emulator interprets. It runs on the raw received bytes, before
// the incoming-byte filter, and keeps its state between chunks so a code split
// across two reads is translated as if it had arrived whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace kv {

enum class ScoState : std::uint8_t { ScoGround, ScoEscape, ScoCollecting };

enum class WyseState : std::uint8_t {
    WyseGround,
    WyseEscape,
    AddressRow,
    AddressColumn,
    DecimalAddress,
    Attribute,
    CursorVisibility,
    GraphicCharacter,
    SkipBytes,
    SkipToCr,
    FeatureSelect,   // ESC c and its selector byte
    DisplayControl,  // ESC d and its one byte
    SkipToDel,       // ESC Z: a function-key definition up to DEL
    SkipToCrOrDel,   // ESC z: a key label up to CR, or a key definition up to DEL
};

// Which WYSE graphics character set is shown, if any.
enum class WyseGraphics : std::uint8_t { Off, Wy50, Wy60 };

struct WyseScoTranslator {
    bool is_sco = false;
    // SCO: set by SGR 12, cleared by SGR 10 and 11.
    bool alternate_font = false;
    // SCO: the session's character set is UTF-8 (set by the tab).
    bool utf8_session = false;

    ScoState sco_state = ScoState::ScoGround;
    std::string sco_params;  // at most 128 bytes

    WyseState wyse_state = WyseState::WyseGround;
    std::uint8_t row_byte = 0;
    int countdown = 0;
    std::string address;  // decimal cursor address text, at most 8 bytes
    // Line-drawing mode of the terminal and whether the emulator was switched to
    // its DEC graphics set for it.
    WyseGraphics graphics = WyseGraphics::Off;
    bool dec_graphics = false;
    // ESC ` 6 makes the write-protect attribute reverse video, ESC ` 7 dim.
    bool protect_reverse = false;
};

// The translator for a terminal type (ASCII case ignored): SCO for "sco",
// "scoansi", "sco-ansi"; WYSE for "wy50", "wy60", "wyse", "wyse50", "wyse60";
// none for every other type.
std::optional<WyseScoTranslator> emulation_for_terminal_type(std::string_view terminal_type,
                                                             bool utf8_session = false);

// The translated bytes of one received chunk.
Bytes translate_wyse_sco(WyseScoTranslator& translator, std::span<const std::uint8_t> bytes);

}  // namespace kv
