/*
 * Checks how received bytes become UTF-8 text and how the transcript stores that text within a
 * limit. Decoding must give the same text and the same count of UTF-16 units wherever the reads
 * are cut. Positions in the transcript count units from the start of the stream, so they stay
 * valid when the front is dropped; a reader asking for text already gone gets what is left, marked
 * as lost. The long test runs random appends against a simple one-string model and compares both
 * after every step.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/unicode.hpp"
#include "support.hpp"
#include "terminal/text_decoder.hpp"
#include "terminal/transcript.hpp"

namespace kv {
namespace {

using namespace test;

// Decodes the bytes in reads of `step` bytes; returns the text and its units.
std::pair<std::string, std::uint64_t> decode_in_steps(std::string_view charset, std::string_view bytes,
                                                      std::size_t step) {
    // One decoder serves all the reads, as it has to carry the first bytes of a character cut at
    // the end of a read over to the next.
    TextDecoder decoder = make_text_decoder(charset_from_name(charset));
    std::string out;
    std::uint64_t units = 0;
    for (std::size_t i = 0; i < bytes.size(); i += step) units += decode_received(decoder, bytes_of(bytes.substr(i, step)), out);
    return {out, units};
}

TEST(ReceivedText, DecodingIsTheSameHoweverTheReadsAreCut) {
    struct Case {
        std::string_view charset;
        std::string_view bytes;
        std::string_view text;
        std::uint64_t units;
    };
    // In the malformed case the cut-off \xe2\x82 gives one replacement character, while the five
    // bytes after "c" give one each: 5 units up to and including "c", then 5 more, makes 10.
    for (Case c : {
             Case{"UTF-8", "plain ascii text", "plain ascii text", 16},
             Case{"UTF-8", "\xe2\x82\xac\xf0\x9f\x98\x80!", "\xe2\x82\xac\xf0\x9f\x98\x80!", 4},
             // Malformed input: a lone continuation, a cut-off character
             // before ASCII, an overlong form, a surrogate.
             Case{"UTF-8", "a\x80" "b\xe2\x82" "c\xc0\xaf\xed\xa0\x80",
                  "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 10},
             Case{"UTF-8", "\xef\xbf\xbd", "\xef\xbf\xbd", 1},
             Case{"CP437", "\xb0\x82x", "\xe2\x96\x91\xc3\xa9x", 3},
             Case{"ISO-8859-1", "\xe9\x80", "\xc3\xa9\xc2\x80", 2},
             Case{"Shift_JIS", "\x82\xa0\x82\xa2", "\xe3\x81\x82\xe3\x81\x84", 2},
         }) {
        // Steps of 1 to 3 cut inside the multibyte characters; 100 is longer than any case here,
        // so it reads the input whole.
        for (std::size_t step : {1, 2, 3, 100}) {
            auto [text, units] = decode_in_steps(c.charset, c.bytes, step);
            EXPECT_EQ(text, c.text) << c.charset << " step " << step;
            EXPECT_EQ(units, c.units) << c.charset << " step " << step;
            EXPECT_EQ(utf16_units(text), c.units);
        }
    }
}

TEST(Transcript, DropsTheOlderHalfPastTheLimit) {
    Transcript t;
    const std::string big(kTranscriptLimit, 'a');
    // Exactly at the limit nothing is dropped; the cut comes only when the limit is passed.
    append_transcript(t, big, big.size());
    EXPECT_EQ(t.dropped, 0U);
    append_transcript(t, "b", 1);  // 4,000,001 units
    // Half of 4,000,001 rounds down, so 2,000,000 units go and 2,000,001 stay.
    EXPECT_EQ(t.dropped, 2'000'000U);
    EXPECT_EQ(t.units, 2'000'001U);
    EXPECT_EQ(transcript_text(t).size(), 2'000'001U);
    EXPECT_EQ(transcript_text(t).back(), 'b');

    StreamedText old = transcript_since(t, 10);
    EXPECT_TRUE(old.lost);
    EXPECT_EQ(old.start, 2'000'000U);
    EXPECT_EQ(old.text.size(), transcript_text(t).size());
    // The 4,000,000 letters before it hold positions 0 to 3,999,999, so this is the position of
    // the "b" although half of them are gone.
    StreamedText recent = transcript_since(t, 4'000'000);
    EXPECT_FALSE(recent.lost);
    EXPECT_EQ(recent.text, "b");
    EXPECT_EQ(recent.start, 4'000'000U);
}

TEST(Transcript, WholeCharactersAtEveryCut) {
    Transcript t;
    append_transcript(t, "a\xf0\x9f\x98\x80", 3, 3);
    append_transcript(t, "bc", 2, 3);  // 5 units: the emoji holds the half, so it goes too
    EXPECT_EQ(transcript_text(t), "bc");
    EXPECT_EQ(t.dropped, 3U);

    Transcript s;
    append_transcript(s, "x\xf0\x9f\x98\x80y", 4);
    struct Case {
        std::uint64_t position;
        std::string_view text;
        std::uint64_t start;
    };
    // The emoji holds positions 1 and 2. A request for 2 falls inside it and gives the text after
    // it, with start still the position asked for; a request past the end is brought back to 4.
    for (Case c : {Case{0, "x\xf0\x9f\x98\x80y", 0}, Case{1, "\xf0\x9f\x98\x80y", 1}, Case{2, "y", 2},
                   Case{3, "y", 3}, Case{4, "", 4}, Case{99, "", 4}}) {
        StreamedText got = transcript_since(s, c.position);
        EXPECT_EQ(got.text, c.text) << c.position;
        EXPECT_EQ(got.start, c.start) << c.position;
        EXPECT_FALSE(got.lost);
    }
}

// The transcript against one string trimmed the plain way, through copied
// texts and taken buffers (with text before and after the part taken), with
// characters of every length and a small limit so the front is dropped often.
TEST(Transcript, BlocksBehaveAsOneString) {
    struct Plain {
        std::string text;
        std::uint64_t units = 0;
        std::uint64_t dropped = 0;
        std::uint64_t limit;
        void add(std::string_view t, std::uint64_t u) {
            text += t;
            units += u;
            if (units <= limit) return;
            // Whole characters until half the units are gone.
            std::uint64_t want = units / 2, cut = 0;
            std::size_t pos = 0;
            while (cut < want && pos < text.size()) {
                std::size_t start = pos;
                next_code_point(text, pos);
                // A code point of four UTF-8 bytes takes a surrogate pair in UTF-16, hence two
                // units; shorter ones take one. The cut can therefore end one unit past the half.
                cut += pos - start == 4 ? 2 : 1;
            }
            text.erase(0, pos);
            units -= cut;
            dropped += cut;
        }
    };
    const char* pieces[] = {"a", "bc", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "xyz\r\n"};
    // Views taken of the text on the way, with the text they showed then.
    struct Taken {
        TranscriptPieces view;
        std::string text;
    };
    auto joined = [](const TranscriptPieces& view) {
        std::string text;
        for (const SharedText& piece : view.pieces) text.append(piece.text);
        return text;
    };
    // The small limits are passed again and again. The last is out of reach, as 300 steps of at
    // most 12 pieces of 5 units make 18,000, so it covers a transcript that only grows.
    for (std::uint64_t limit : {5u, 17u, 64u, 200'000u}) {
        // A fixed seed for each limit makes a failure repeat with the same texts and steps.
        std::mt19937 rng(static_cast<unsigned>(limit));
        Transcript t;
        Plain plain{.limit = limit};
        std::vector<Taken> taken;
        for (int step = 0; step < 300; ++step) {
            std::string text;
            for (int k = 1 + static_cast<int>(rng() % 12); k > 0; --k) text += pieces[rng() % 6];
            const std::uint64_t units = utf16_units(text);
            if (rng() % 2 == 0) {
                append_transcript(t, text, units, limit);
            } else {
                // The range passed below starts at 4, after "junk", and ends before the "!". If
                // either showed up in the transcript, the comparison with the model would fail.
                Bytes buffer{'j', 'u', 'n', 'k'};
                buffer.insert(buffer.end(), text.begin(), text.end());
                buffer.push_back('!');
                take_into_transcript(t, std::move(buffer), 4, 4 + text.size(), units, limit);
            }
            plain.add(text, units);
            ASSERT_EQ(transcript_text(t), plain.text) << limit << " step " << step;
            ASSERT_EQ(t.units, plain.units);
            ASSERT_EQ(t.dropped, plain.dropped);
            // The start, one unit in, the middle, the end and three units past it. The second and
            // third can fall inside a surrogate pair.
            for (std::uint64_t position : {plain.dropped, plain.dropped + 1, plain.dropped + plain.units / 2,
                                           plain.dropped + plain.units, plain.dropped + plain.units + 3}) {
                StreamedText got = transcript_since(t, position);
                // No position is below plain.dropped, so this unsigned subtraction cannot wrap
                // around.
                std::uint64_t skip = position - plain.dropped, passed = 0;
                std::size_t pos = 0;
                // Walks whole characters as the trimming does, so a position inside a pair moves
                // on to the next character, and one past the end stops at the end.
                while (passed < skip && pos < plain.text.size()) {
                    std::size_t start = pos;
                    next_code_point(plain.text, pos);
                    passed += pos - start == 4 ? 2 : 1;
                }
                EXPECT_EQ(got.text, plain.text.substr(pos)) << limit << " step " << step << " at " << position;
                EXPECT_EQ(got.start, std::min(position, plain.dropped + plain.units));
                // The same text as views of the blocks, and its size without a copy.
                TranscriptPieces view = transcript_pieces_since(t, position);
                EXPECT_EQ(joined(view), got.text);
                EXPECT_EQ(view.bytes, got.text.size());
                EXPECT_EQ(view.start, got.start);
                EXPECT_EQ(transcript_bytes_since(t, position), got.text.size());
                // Moves the view away, so the checks on it have to come first. Steps 0, 20 and so
                // on to 280 keep five views each, 75 for a limit.
                if (step % 20 == 0) taken.push_back({std::move(view), got.text});
            }
            // A view taken earlier must still show its old text after later appends and after the
            // front it points into has been dropped from the transcript.
            for (const Taken& earlier : taken)
                ASSERT_EQ(joined(earlier.view), earlier.text) << limit << " step " << step;
        }
    }
    // From a position already dropped: all of the kept text, the loss told.
    Transcript t;
    // Without a limit argument kTranscriptLimit applies, so the single "b" that follows makes the
    // front go and position 10 with it.
    append_transcript(t, std::string(kTranscriptLimit, 'a'), kTranscriptLimit);
    append_transcript(t, "b", 1);
    const TranscriptPieces view = transcript_pieces_since(t, 10);
    EXPECT_TRUE(view.lost);
    EXPECT_EQ(view.start, t.dropped);
    EXPECT_EQ(joined(view), transcript_text(t));
    EXPECT_EQ(transcript_bytes_since(t, 10), transcript_text(t).size());
}

}  // namespace
}  // namespace kv
