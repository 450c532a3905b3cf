// The decoded text a tab received, kept for scripts. Positions count UTF-16
// code units from the start of the session's output: the units dropped from
// the front so far plus an offset into the kept text. When the kept text
// passes its limit the older half is dropped in one step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::uint64_t kTranscriptLimit = 4'000'000;  // UTF-16 units

struct Transcript {
    std::string text;
    std::uint64_t units = 0;    // length of text in UTF-16 units
    std::uint64_t dropped = 0;  // units dropped from the front so far

    std::uint64_t end_position() const { return dropped + units; }
};

// Appends decoded text of the given UTF-16 length, then drops the older half
// when the limit is passed.
void append_transcript(Transcript& transcript, std::string_view text, std::uint64_t units,
                       std::uint64_t limit = kTranscriptLimit);
// The same for text the caller has already appended to `text` (decoding
// straight into it saves a copy).
void grow_transcript(Transcript& transcript, std::uint64_t units, std::uint64_t limit = kTranscriptLimit);

struct StreamedText {
    std::string text;
    std::uint64_t start = 0;  // the position of the text's first character
    bool lost = false;        // the asked-for position was already dropped
};

// The text from a position on. A position already dropped gives the whole
// kept text with the loss flagged; a position inside a character of two
// units skips that character whole.
StreamedText transcript_since(const Transcript& transcript, std::uint64_t position);

}  // namespace kv
