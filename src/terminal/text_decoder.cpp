#include "terminal/text_decoder.hpp"

#include <algorithm>
#include <cstring>

#include "core/unicode.hpp"

namespace kv {

namespace {

// Whether 32 bytes hold only ASCII.
bool ascii_block(const char* p) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    return ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0;
}

// Walks complete UTF-8 input and counts its UTF-16 units. Each malformed
// sequence, as the byte range [start, end), goes to on_bad, which returns false
// to stop the walk (the result is then nullopt).
template <typename OnBad>
std::optional<std::uint64_t> walk_utf8(std::string_view in, OnBad&& on_bad) {
    std::uint64_t units = 0;
    std::size_t pos = 0;
    const std::size_t n = in.size();
    while (pos < n) {
        while (pos + 32 <= n && ascii_block(in.data() + pos)) {
            pos += 32;
            units += 32;
        }
        if (pos >= n) break;
        if (static_cast<std::uint8_t>(in[pos]) < 0x80) {
            ++pos;
            ++units;
            continue;
        }
        std::size_t start = pos;
        char32_t cp = next_code_point(in, pos);
        if (cp == kReplacementChar && !(pos - start == 3 && in.compare(start, 3, "\xEF\xBF\xBD") == 0)) {
            if (!on_bad(start, pos)) return std::nullopt;
        }
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

// Lossy UTF-8 text of complete input, appended to out; returns its UTF-16 length.
std::uint64_t append_utf8_lossy(std::string_view in, std::string& out) {
    std::size_t run_start = 0;
    const std::uint64_t units = *walk_utf8(in, [&](std::size_t start, std::size_t end) {
        out.append(in.substr(run_start, start - run_start));
        out.append("\xEF\xBF\xBD");
        run_start = end;
        return true;
    });
    out.append(in.substr(run_start));
    return units;
}

}  // namespace

std::uint64_t utf16_units(std::string_view text) {
    std::uint64_t units = 0;
    for (char c : text) {
        auto b = static_cast<std::uint8_t>(c);
        if ((b & 0xC0) != 0x80) ++units;
        if (b >= 0xF0) ++units;
    }
    return units;
}

TextDecoder make_text_decoder(const SessionCharset& charset) {
    TextDecoder decoder;
    decoder.charset = charset;
    if (charset.kind == CharsetKind::Named) decoder.named = NamedDecoder(charset.name);
    return decoder;
}

std::size_t finish_utf8_carry(TextDecoder& decoder, std::string_view chunk, std::string& out, std::uint64_t& units) {
    if (decoder.carry.empty()) return 0;
    std::string joined(decoder.carry.begin(), decoder.carry.end());
    std::size_t take = std::min<std::size_t>(chunk.size(), 4 - joined.size());
    joined.append(chunk.substr(0, take));
    decoder.carry.clear();
    std::size_t tail = incomplete_utf8_tail(joined);
    if (tail == joined.size()) {
        decoder.carry.assign(joined.begin(), joined.end());
        return take;
    }
    // Decode the first character of the joined bytes only; the rest of the
    // chunk follows.
    std::size_t pos = 0;
    next_code_point(joined, pos);
    units += append_utf8_lossy(std::string_view(joined).substr(0, pos), out);
    return pos - (joined.size() - take);
}

std::optional<std::uint64_t> valid_utf8_units(std::string_view in) {
    return walk_utf8(in, [](std::size_t, std::size_t) { return false; });
}

std::uint64_t decode_received(TextDecoder& decoder, std::span<const std::uint8_t> bytes, std::string& out) {
    std::size_t before = out.size();
    switch (decoder.charset.kind) {
        case CharsetKind::Utf8: {
            std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            std::uint64_t units = 0;
            chunk.remove_prefix(finish_utf8_carry(decoder, chunk, out, units));
            // A carried character still cut off took the whole chunk.
            if (!decoder.carry.empty()) return units;
            std::size_t tail = incomplete_utf8_tail(chunk);
            units += append_utf8_lossy(chunk.substr(0, chunk.size() - tail), out);
            decoder.carry.assign(chunk.end() - static_cast<std::ptrdiff_t>(tail), chunk.end());
            return units;
        }
        case CharsetKind::Cp437: decode_cp437(bytes, out); break;
        case CharsetKind::Latin1: decode_latin1(bytes, out); break;
        case CharsetKind::Named: decoder.named.decode(bytes, out); break;
    }
    return utf16_units(std::string_view(out).substr(before));
}

}  // namespace kv
