// The decoded text a tab received, kept for scripts. Positions count UTF-16
// code units from the start of the session's output: the units dropped from
// the front so far plus an offset into the kept text. When the kept text
// passes its limit the older half is dropped in one step.
//
// The text is kept as a queue of blocks of whole characters. A large received
// buffer that is valid UTF-8 as it stands becomes a block itself, without a
// copy; smaller texts are copied into the newest block. Dropping the older half
// frees whole blocks and moves the start of the first one, so no kept text
// is ever moved. Blocks are shared, so that a view of the text taken for a
// script's answer stays valid while the tab goes on receiving.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_text.hpp"
#include "core/text.hpp"

namespace kv {

inline constexpr std::uint64_t kTranscriptLimit = 4'000'000;  // UTF-16 units

struct TranscriptBlock {
    // Never null. Its bytes in [begin, end) never change while the block
    // can grow no more (it was taken, or is full, or another block follows).
    std::shared_ptr<Bytes> bytes;
    std::size_t begin = 0;  // the kept text is bytes[begin, end)
    std::size_t end = 0;
    std::uint64_t units = 0;  // UTF-16 length of the kept text
    bool taken = false;       // a received buffer taken as it was: nothing is appended to it

    std::string_view text() const {
        return {reinterpret_cast<const char*>(bytes->data()) + begin, end - begin};
    }
};

struct Transcript {
    std::deque<TranscriptBlock> blocks;
    std::uint64_t units = 0;    // length of the kept text in UTF-16 units
    std::uint64_t dropped = 0;  // units dropped from the front so far

    std::uint64_t end_position() const { return dropped + units; }
};

// Appends decoded text of the given UTF-16 length, then drops the older half
// when the limit is passed.
void append_transcript(Transcript& transcript, std::string_view text, std::uint64_t units,
                       std::uint64_t limit = kTranscriptLimit);
// The same for bytes[begin, end) of a buffer holding valid UTF-8 text of the
// given UTF-16 length: the buffer is taken over without a copy.
void take_into_transcript(Transcript& transcript, Bytes&& bytes, std::size_t begin, std::size_t end,
                          std::uint64_t units, std::uint64_t limit = kTranscriptLimit);

// The whole kept text.
std::string transcript_text(const Transcript& transcript);

struct StreamedText {
    std::string text;
    std::uint64_t start = 0;  // the position of the text's first character
    bool lost = false;        // the asked-for position was already dropped
};

// The text from a position on. A position already dropped gives the whole
// kept text with the loss flagged; a position inside a character of two
// units skips that character whole.
StreamedText transcript_since(const Transcript& transcript, std::uint64_t position);

// The same text as views of the kept blocks, in order, each of whole
// characters. They stay valid and unchanged however the transcript goes on
// (the one block that may still grow is copied, at most a block's size), so
// they can be read on another thread without the tab.
struct TranscriptPieces {
    std::vector<SharedText> pieces;
    std::size_t bytes = 0;    // of all the pieces together
    std::uint64_t start = 0;  // as StreamedText
    bool lost = false;
};
TranscriptPieces transcript_pieces_since(const Transcript& transcript, std::uint64_t position);
// The bytes that text takes, found without copying any of it.
std::size_t transcript_bytes_since(const Transcript& transcript, std::uint64_t position);

// What the text between two positions holds after its last line feed (the
// part a terminal shows on the row it ended on), at most `limit` bytes of it
// and whole characters; and whether a line feed was there. Positions already
// dropped count from the kept text's start.
struct TranscriptRowText {
    std::string text;
    bool line_feed = false;
};
TranscriptRowText transcript_row_text(const Transcript& transcript, std::uint64_t from, std::uint64_t to,
                                      std::size_t limit = 4096);

}  // namespace kv
