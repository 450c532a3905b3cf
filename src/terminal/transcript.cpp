#include "terminal/transcript.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kv {

namespace {

// Copied text is collected in blocks of about this size.
constexpr std::size_t kBlockBytes = 64 * 1024;

// Length in bytes and UTF-16 units of one UTF-8 character by its lead byte.
// The text is valid UTF-8 (the decoders replace what is not).
std::size_t char_bytes(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

struct Prefix {
    std::size_t bytes = 0;
    std::uint64_t units = 0;
};

bool ascii_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return (w & 0x8080808080808080ULL) == 0;
}

// The shortest prefix of whole characters holding at least `units` UTF-16 units.
Prefix prefix_of_units(std::string_view text, std::uint64_t units) {
    Prefix p;
    while (p.units < units && p.bytes < text.size()) {
        if (units - p.units >= 8 && p.bytes + 8 <= text.size() && ascii_word(text.data() + p.bytes)) {
            p.bytes += 8;
            p.units += 8;
            continue;
        }
        std::size_t n = char_bytes(static_cast<unsigned char>(text[p.bytes]));
        p.units += n == 4 ? 2 : 1;
        p.bytes = std::min(text.size(), p.bytes + n);
    }
    return p;
}

// Drops the shortest prefix of whole characters holding at least `want`
// units: whole blocks by their counts, then the start of one block. Blocks
// end between characters, so this is the prefix of the whole text.
std::uint64_t drop_front(Transcript& t, std::uint64_t want) {
    std::uint64_t cut = 0;
    while (cut < want && !t.blocks.empty()) {
        TranscriptBlock& b = t.blocks.front();
        if (b.units <= want - cut) {
            cut += b.units;
            t.blocks.pop_front();
            continue;
        }
        Prefix p = prefix_of_units(b.text(), want - cut);
        b.begin += p.bytes;
        b.units -= p.units;
        cut += p.units;
        if (b.begin >= b.end) t.blocks.pop_front();
    }
    return cut;
}

void keep_within(Transcript& t, std::uint64_t limit) {
    if (t.units <= limit) return;
    std::uint64_t cut = drop_front(t, t.units / 2);
    t.units -= cut;
    t.dropped += cut;
}

// Whether copied text of `more` bytes goes on at the end of the block. Only
// the last block grows, and only while it is a copied one under the block
// size: every other block's bytes stay as they are.
bool may_grow(const TranscriptBlock& b, std::size_t more) {
    return !b.taken && b.bytes->size() + more <= kBlockBytes;
}

// Where a position that is not dropped lies: the block and the offset in
// bytes into its kept text (the blocks' count when it lies at or past the end).
struct Place {
    std::size_t block = 0;
    std::size_t offset = 0;
};
Place place_of(const Transcript& transcript, std::uint64_t position) {
    std::uint64_t skip = position - transcript.dropped;
    const auto& blocks = transcript.blocks;
    std::size_t i = 0;
    while (i < blocks.size() && blocks[i].units <= skip) skip -= blocks[i++].units;
    if (i == blocks.size()) return {i, 0};
    return {i, prefix_of_units(blocks[i].text(), skip).bytes};
}

}  // namespace

void append_transcript(Transcript& transcript, std::string_view text, std::uint64_t units, std::uint64_t limit) {
    if (!text.empty()) {
        auto& blocks = transcript.blocks;
        if (blocks.empty() || !may_grow(blocks.back(), text.size())) {
            blocks.push_back(TranscriptBlock{std::make_shared<Bytes>()});
            blocks.back().bytes->reserve(std::max<std::size_t>(text.size(), 4096));
        }
        TranscriptBlock& b = blocks.back();
        b.bytes->insert(b.bytes->end(), text.begin(), text.end());
        b.end = b.bytes->size();
        b.units += units;
    }
    transcript.units += units;
    keep_within(transcript, limit);
}

void take_into_transcript(Transcript& transcript, Bytes&& bytes, std::size_t begin, std::size_t end,
                          std::uint64_t units, std::uint64_t limit) {
    if (begin < end) {
        transcript.blocks.push_back(
            TranscriptBlock{std::make_shared<Bytes>(std::move(bytes)), begin, end, units, true});
        transcript.units += units;
    }
    keep_within(transcript, limit);
}

std::string transcript_text(const Transcript& transcript) {
    std::size_t size = 0;
    for (const TranscriptBlock& b : transcript.blocks) size += b.end - b.begin;
    std::string text;
    text.reserve(size);
    for (const TranscriptBlock& b : transcript.blocks) text.append(b.text());
    return text;
}

StreamedText transcript_since(const Transcript& transcript, std::uint64_t position) {
    if (position < transcript.dropped) return {transcript_text(transcript), transcript.dropped, true};
    const auto& blocks = transcript.blocks;
    const Place at = place_of(transcript, position);
    std::string text;
    if (at.block < blocks.size()) {
        text.append(blocks[at.block].text().substr(at.offset));
        for (std::size_t i = at.block + 1; i < blocks.size(); ++i) text.append(blocks[i].text());
    }
    return {std::move(text), std::min(transcript.end_position(), position), false};
}

std::size_t transcript_bytes_since(const Transcript& transcript, std::uint64_t position) {
    const Place at = position < transcript.dropped ? Place{} : place_of(transcript, position);
    std::size_t bytes = 0;
    for (std::size_t i = at.block; i < transcript.blocks.size(); ++i) {
        const TranscriptBlock& b = transcript.blocks[i];
        bytes += b.end - b.begin;
    }
    return bytes - (at.block < transcript.blocks.size() ? at.offset : 0);
}

TranscriptPieces transcript_pieces_since(const Transcript& transcript, std::uint64_t position) {
    TranscriptPieces out;
    out.lost = position < transcript.dropped;
    out.start = out.lost ? transcript.dropped : std::min(transcript.end_position(), position);
    const Place at = out.lost ? Place{} : place_of(transcript, position);
    const auto& blocks = transcript.blocks;
    out.pieces.reserve(blocks.size() - std::min(at.block, blocks.size()));
    for (std::size_t i = at.block; i < blocks.size(); ++i) {
        const TranscriptBlock& b = blocks[i];
        const std::string_view text = b.text().substr(i == at.block ? at.offset : 0);
        if (text.empty()) continue;
        out.bytes += text.size();
        // The last block may still grow, and growing may move its bytes.
        if (i + 1 == blocks.size() && may_grow(b, 1))
            out.pieces.push_back(shared_text(std::string(text)));
        else
            out.pieces.push_back(SharedText{b.bytes, text});
    }
    return out;
}

TranscriptRowText transcript_row_text(const Transcript& transcript, std::uint64_t from, std::uint64_t to,
                                      std::size_t limit) {
    TranscriptRowText row;
    from = std::max(from, transcript.dropped);
    to = std::min(to, transcript.end_position());
    if (from >= to) return row;
    // The range's pieces, block by block, in order.
    std::vector<std::string_view> pieces;
    std::uint64_t at = transcript.dropped;
    for (const TranscriptBlock& b : transcript.blocks) {
        const std::uint64_t end = at + b.units;
        if (end > from && at < to) {
            std::string_view text = b.text();
            const std::size_t last = to < end ? prefix_of_units(text, to - at).bytes : text.size();
            const std::size_t first = from > at ? prefix_of_units(text, from - at).bytes : 0;
            pieces.push_back(text.substr(first, last - first));
        }
        if (end >= to) break;
        at = end;
    }
    // Back from the end to the last line feed, or as far as the limit.
    std::vector<std::string_view> tail;
    std::size_t taken = 0;
    for (auto piece = pieces.rbegin(); piece != pieces.rend() && taken < limit; ++piece) {
        std::string_view text = *piece;
        const std::size_t room = limit - taken;
        if (text.size() > room) text = text.substr(text.size() - room);
        const std::size_t feed = text.rfind('\n');
        if (feed != std::string_view::npos) {
            row.line_feed = true;
            tail.push_back(text.substr(feed + 1));
            break;
        }
        tail.push_back(text);
        taken += text.size();
    }
    for (auto piece = tail.rbegin(); piece != tail.rend(); ++piece) row.text.append(*piece);
    // A cut at the limit may fall inside a character.
    if (!row.line_feed) {
        std::size_t lead = 0;
        while (lead < row.text.size() && (static_cast<unsigned char>(row.text[lead]) & 0xC0) == 0x80) ++lead;
        row.text.erase(0, lead);
    }
    return row;
}

}  // namespace kv
