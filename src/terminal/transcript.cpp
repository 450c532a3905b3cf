#include "terminal/transcript.hpp"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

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

}  // namespace

void append_transcript(Transcript& transcript, std::string_view text, std::uint64_t units, std::uint64_t limit) {
    transcript.text.append(text);
    grow_transcript(transcript, units, limit);
}

void grow_transcript(Transcript& transcript, std::uint64_t units, std::uint64_t limit) {
    transcript.units += units;
    if (transcript.units <= limit) return;
    Prefix cut = prefix_of_units(transcript.text, transcript.units / 2);
    transcript.text.erase(0, cut.bytes);
    transcript.units -= cut.units;
    transcript.dropped += cut.units;
}

StreamedText transcript_since(const Transcript& transcript, std::uint64_t position) {
    if (position < transcript.dropped) return {transcript.text, transcript.dropped, true};
    Prefix skip = prefix_of_units(transcript.text, position - transcript.dropped);
    return {transcript.text.substr(skip.bytes), std::min(transcript.end_position(), position), false};
}

}  // namespace kv
