/*
 * Turns logon text into pairs of prompt and reply and matches them against received text.
 * parse_expect_steps builds the list; advance_expect keeps its place between calls in the caller's
 * buffer and step index, which must stay with that same list.
 */
#include "terminal/logon_steps.hpp"

namespace kv {

std::vector<ExpectStep> parse_expect_steps(std::string_view text) {
    std::vector<ExpectStep> steps;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        start = lf == std::string_view::npos ? text.size() : lf + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Only the first TAB divides the line; later ones belong to the reply.
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) continue;
        DecodedEscapes reply = decode_escapes(line.substr(tab + 1));
        if (!reply.no_final_enter) reply.bytes.push_back('\r');
        steps.push_back({std::string(line.substr(0, tab)), std::move(reply.bytes)});
    }
    return steps;
}

// Example: the four bytes of "éab" with limit 3 are first cut at 1, which is the second byte of
// "é", so the cut moves to 2 and "ab" remains.
void keep_utf8_tail(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return;
    std::size_t cut = text.size() - limit;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
}

// The returned pointers refer into steps, so that list must outlive them.
std::vector<const ExpectStep*> advance_expect(std::span<const ExpectStep> steps, std::string& buffer,
                                              std::size_t& next_step, std::string_view text) {
    std::vector<const ExpectStep*> taken;
    buffer.append(text);
    keep_utf8_tail(buffer, kExpectBufferLimit);
    while (next_step < steps.size()) {
        const ExpectStep& step = steps[next_step];
        std::size_t at = buffer.find(step.expect);
        if (at == std::string::npos) break;
        buffer.erase(0, at + step.expect.size());
        ++next_step;
        taken.push_back(&step);
    }
    return taken;
}

}  // namespace kv
