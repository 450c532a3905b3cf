#include "terminal/transcript.hpp"

#include <algorithm>
#include <cstring>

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

}  // namespace

void append_transcript(Transcript& transcript, std::string_view text, std::uint64_t units, std::uint64_t limit) {
    if (!text.empty()) {
        auto& blocks = transcript.blocks;
        if (blocks.empty() || blocks.back().taken || blocks.back().bytes.size() + text.size() > kBlockBytes) {
            blocks.emplace_back();
            blocks.back().bytes.reserve(std::max<std::size_t>(text.size(), 4096));
        }
        TranscriptBlock& b = blocks.back();
        b.bytes.insert(b.bytes.end(), text.begin(), text.end());
        b.end = b.bytes.size();
        b.units += units;
    }
    transcript.units += units;
    keep_within(transcript, limit);
}

void take_into_transcript(Transcript& transcript, Bytes&& bytes, std::size_t begin, std::size_t end,
                          std::uint64_t units, std::uint64_t limit) {
    if (begin < end) {
        transcript.blocks.push_back(TranscriptBlock{std::move(bytes), begin, end, units, true});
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
    std::uint64_t skip = position - transcript.dropped;
    const auto& blocks = transcript.blocks;
    std::size_t i = 0;
    while (i < blocks.size() && blocks[i].units <= skip) skip -= blocks[i++].units;
    std::string text;
    if (i < blocks.size()) {
        std::string_view first = blocks[i].text();
        text.append(first.substr(prefix_of_units(first, skip).bytes));
        for (++i; i < blocks.size(); ++i) text.append(blocks[i].text());
    }
    return {std::move(text), std::min(transcript.end_position(), position), false};
}

}  // namespace kv
