// The filter every received byte of a terminal session passes on its way to
// the emulator. It frames escape sequences and control strings, answers the
// host's terminal queries (device attributes, status and cursor reports, mode
// requests), applies the session's settings to the stream, decodes printable
// text from the session's character set, turns OSC 52 clipboard writes into
// clipboard texts and collects the decoded text for the session log.
//
// The filter and the screen belong to one tab and are used by one thread at a
// time; the filter has no lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "emulator/screen.hpp"
#include "termio/charset.hpp"
#include "termio/filter_options.hpp"
#include "termio/wyse_sco.hpp"

namespace kv {

enum class FilterState : std::uint8_t { ControlString, OscString, Ground, Escape, EscapeIntermediate, Csi };

// What one call of the filter produced besides what it fed to the screen.
struct FilterOutput {
    Bytes replies;                              // to send back to the host
    std::vector<std::string> clipboard_writes;  // OSC 52 texts to put on the clipboard now
    std::string log_text;                       // decoded text for the session log and logon steps
    // Whether log_text is wanted; without a reader it is not built.
    bool collect_log_text = true;
    std::optional<std::string> offered_clipboard;  // OSC 52 text to offer when writes are not allowed
};

struct IncomingFilter {
    FilterOptions options;
    Bytes sequence;       // the escape sequence or control string being framed
    Bytes pending;        // printable bytes not yet decoded and fed
    std::string decoded;  // scratch for decoded text, capacity kept
    Bytes feed_buffer;    // bytes on their way to the emulator within one call
    NamedDecoder decoder;  // for a named character set
    FilterState state = FilterState::Ground;
    bool string_escape = false;        // an ESC was seen inside a control string
    bool after_translated_cr = false;  // the last ground byte was a translated CR
};

// A filter in its ground state with empty buffers.
IncomingFilter new_incoming_filter(FilterOptions options);

// Runs one received chunk through the filter into the screen and the output.
void filter_incoming_bytes(IncomingFilter& filter, std::span<const std::uint8_t> bytes, EmulatorScreen& screen,
                           FilterOutput& output);

// One received chunk on the whole road: WYSE or SCO translation when the
// session has a translator, then the filter.
void filter_received_chunk(std::optional<WyseScoTranslator>& translator, IncomingFilter& filter,
                           std::span<const std::uint8_t> bytes, EmulatorScreen& screen, FilterOutput& output);

// Turns auto-wrap off on a new screen when the session's line wrap is off.
void apply_line_wrap_setting(const IncomingFilter& filter, EmulatorScreen& screen);

}  // namespace kv
