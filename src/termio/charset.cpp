#include "termio/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "core/unicode.hpp"

namespace kv {

namespace detail {

enum class EncodingFamily : std::uint8_t { Utf8, SingleByte, MultiByte, Utf16, Replacement, UserDefined };

struct ByteFix {
    std::uint8_t byte;
    char32_t cp;
};

struct EncodingInfo {
    std::string_view name;
    EncodingFamily family;
    const char* iconv_decode;  // iconv's name for decoding (and for building a byte table)
    const char* iconv_encode;  // iconv's name for encoding
    // Single-byte tables: bytes 0x80..0x9F iconv leaves undefined are the C1
    // code point of the same value, as the standard's index has them.
    bool c1_fill = false;
    // Bytes where the standard's index and iconv's table differ.
    std::span<const ByteFix> fixes = {};
    // The standard's encoder writes U+00A5 as 0x5C and U+203E as 0x7E.
    bool yen_overline_ascii = false;
    // A lone 0x80 is the euro sign.
    bool gb_euro = false;
};

}  // namespace detail

namespace {

using detail::ByteFix;
using detail::EncodingFamily;
using detail::EncodingInfo;

constexpr ByteFix kWindows1255Fixes[] = {{0xCA, 0x05BA}};
constexpr ByteFix kKoi8uFixes[] = {{0xAE, 0x045E}, {0xBE, 0x040E}};
constexpr ByteFix kMacintoshFixes[] = {{0xC6, 0x2206}, {0xF0, 0xF8FF}};
constexpr ByteFix kMacCyrillicFixes[] = {{0xFF, 0x20AC}};

constexpr auto S = EncodingFamily::SingleByte;
constexpr auto M = EncodingFamily::MultiByte;

// Every encoding of the Encoding Standard, by its canonical name.
const EncodingInfo kEncodings[] = {
    {"UTF-8", EncodingFamily::Utf8, "UTF-8", "UTF-8"},
    {"IBM866", S, "IBM866", "IBM866"},
    {"ISO-8859-2", S, "ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", S, "ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", S, "ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", S, "ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", S, "ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", S, "ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", S, "ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", S, "ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-10", S, "ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", S, "ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", S, "ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", S, "ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", S, "ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", S, "KOI8-R", "KOI8-R"},
    {"KOI8-U", S, "KOI8-U", "KOI8-U", false, kKoi8uFixes},
    {"macintosh", S, "MACINTOSH", "MACINTOSH", false, kMacintoshFixes},
    {"windows-874", S, "CP874", "CP874", true},
    {"windows-1250", S, "CP1250", "CP1250", true},
    {"windows-1251", S, "CP1251", "CP1251", true},
    {"windows-1252", S, "CP1252", "CP1252", true},
    {"windows-1253", S, "CP1253", "CP1253", true},
    {"windows-1254", S, "CP1254", "CP1254", true},
    {"windows-1255", S, "CP1255", "CP1255", true, kWindows1255Fixes},
    {"windows-1256", S, "CP1256", "CP1256", true},
    {"windows-1257", S, "CP1257", "CP1257", true},
    {"windows-1258", S, "CP1258", "CP1258", true},
    {"x-mac-cyrillic", S, "MAC-CYRILLIC", "MAC-CYRILLIC", false, kMacCyrillicFixes},
    {"GBK", M, "GB18030", "GBK", false, {}, false, true},
    {"gb18030", M, "GB18030", "GB18030", false, {}, false, true},
    {"Big5", M, "BIG5-HKSCS", "BIG5"},
    {"EUC-JP", M, "EUC-JP", "EUC-JP", false, {}, true},
    {"ISO-2022-JP", M, "ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", M, "WINDOWS-31J", "WINDOWS-31J", false, {}, true},
    {"EUC-KR", M, "CP949", "CP949"},
    {"replacement", EncodingFamily::Replacement, nullptr, nullptr},
    {"UTF-16BE", EncodingFamily::Utf16, "UTF-16BE", nullptr},
    {"UTF-16LE", EncodingFamily::Utf16, "UTF-16LE", nullptr},
    {"x-user-defined", EncodingFamily::UserDefined, nullptr, nullptr},
};

constexpr std::size_t kEncodingCount = std::size(kEncodings);

struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The labels of the Encoding Standard.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"},
    {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"}, {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"}, {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"}, {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

const EncodingInfo* find_encoding(std::string_view name) {
    for (const auto& e : kEncodings)
        if (e.name == name) return &e;
    return nullptr;
}

std::size_t encoding_index(const EncodingInfo& info) { return static_cast<std::size_t>(&info - kEncodings); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

iconv_t open_iconv(const char* to, const char* from) { return iconv_open(to, from); }
bool iconv_ok(iconv_t cd) { return cd != reinterpret_cast<iconv_t>(-1); }

// ---- single-byte tables -------------------------------------------------

struct SingleByteTable {
    std::array<char32_t, 128> chars{};  // 0: the byte is not defined
    std::vector<std::pair<char32_t, std::uint8_t>> reverse;  // sorted by character
};

// The character iconv gives for one byte on its own, or 0.
char32_t iconv_single_byte(iconv_t cd, std::uint8_t byte) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {static_cast<char>(byte)};
    char out_buf[32];
    char* in_ptr = in;
    std::size_t in_left = 1;
    char* out_ptr = out_buf;
    std::size_t out_left = sizeof out_buf;
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) return 0;
    // Some converters hold a base character back to combine it; flush it.
    iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    std::size_t produced = sizeof out_buf - out_left;
    if (produced != 4) return 0;
    auto* u = reinterpret_cast<unsigned char*>(out_buf);
    return static_cast<char32_t>(u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<char32_t>(u[3]) << 24));
}

SingleByteTable build_single_byte_table(const EncodingInfo& info) {
    SingleByteTable table;
    iconv_t cd = open_iconv("UTF-32LE", info.iconv_decode);
    if (iconv_ok(cd)) {
        for (int b = 0x80; b <= 0xFF; ++b) table.chars[b - 0x80] = iconv_single_byte(cd, static_cast<std::uint8_t>(b));
        iconv_close(cd);
    }
    if (info.c1_fill)
        for (int b = 0x80; b <= 0x9F; ++b)
            if (table.chars[b - 0x80] == 0) table.chars[b - 0x80] = static_cast<char32_t>(b);
    for (const auto& fix : info.fixes) table.chars[fix.byte - 0x80] = fix.cp;
    for (int i = 0; i < 128; ++i)
        if (table.chars[i] != 0) table.reverse.emplace_back(table.chars[i], static_cast<std::uint8_t>(0x80 + i));
    // The first byte of a character wins when two bytes share it.
    std::stable_sort(table.reverse.begin(), table.reverse.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return table;
}

const SingleByteTable& single_byte_table(const EncodingInfo& info) {
    static std::array<std::once_flag, kEncodingCount> once;
    static std::array<SingleByteTable, kEncodingCount> tables;
    std::size_t i = encoding_index(info);
    std::call_once(once[i], [&] { tables[i] = build_single_byte_table(info); });
    return tables[i];
}

std::optional<std::uint8_t> single_byte_for_char(const SingleByteTable& table, char32_t cp) {
    if (cp < 0x80) return static_cast<std::uint8_t>(cp);
    auto it = std::lower_bound(table.reverse.begin(), table.reverse.end(), cp,
                               [](const auto& entry, char32_t c) { return entry.first < c; });
    if (it != table.reverse.end() && it->first == cp) return it->second;
    return std::nullopt;
}

// ---- code page 437 --------------------------------------------------------

constexpr std::array<char16_t, 128> kCp437Upper = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr std::array<char16_t, 32> kCp437Controls = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

constexpr char32_t kHouse = 0x2302;

// Characters of text one at a time (invalid UTF-8 as U+FFFD).
template <class F>
void for_each_char(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) f(next_code_point(text, pos));
}

void append_ncr(Bytes& out, char32_t cp) {
    std::string ref = "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ";";
    out.insert(out.end(), ref.begin(), ref.end());
}

Bytes utf8_bytes(std::string_view text) {
    // Lossy, so that what is sent is always valid UTF-8.
    std::string valid = utf8_lossy(text);
    return Bytes(valid.begin(), valid.end());
}

// Where glibc's converters accept what the standard's encoders do not, or
// take another road: the character the standard's encoder writes instead (a
// half-width katakana in ISO-2022-JP becomes the full-width one), none for
// one it refuses, which is then written as a numeric reference.
constexpr char32_t kIso2022JpKatakana[63] = {
    0x3002, 0x300C, 0x300D, 0x3001, 0x30FB, 0x30F2, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30E3, 0x30E5,
    0x30E7, 0x30C3, 0x30FC, 0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3,
    0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD, 0x30BF, 0x30C1, 0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC,
    0x30CD, 0x30CE, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB, 0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2, 0x30E4,
    0x30E6, 0x30E8, 0x30E9, 0x30EA, 0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3, 0x309B, 0x309C,
};

struct EncoderChoice {
    std::optional<char32_t> write;  // none: refused
    char32_t reference = 0;        // the code point the reference names when refused
};

EncoderChoice standard_encoder_choice(const EncodingInfo& info, char32_t cp) {
    if ((info.name == "gb18030" || info.name == "GBK") && cp == 0xE5E5) return {std::nullopt, cp};
    if (info.name == "ISO-2022-JP") {
        // The shift and escape controls would switch the host's decoder.
        if (cp == 0x0E || cp == 0x0F || cp == 0x1B) return {std::nullopt, kReplacementChar};
        if (cp >= 0xFF61 && cp <= 0xFF9F) return {kIso2022JpKatakana[cp - 0xFF61], 0};
    }
    // The standard writes the full-width hyphen-minus as JIS X 0208's minus
    // sign, which glibc knows only as U+2212.
    if ((info.name == "ISO-2022-JP" || info.name == "EUC-JP") && cp == 0xFF0D) return {char32_t{0x2212}, 0};
    return {cp, 0};
}

Bytes encode_with_iconv(const EncodingInfo& info, std::string_view text) {
    Bytes out;
    iconv_t cd = open_iconv(info.iconv_encode, "UTF-8");
    if (!iconv_ok(cd)) {
        // No converter on this system: ASCII as itself, the rest as references.
        for_each_char(text, [&](char32_t cp) {
            if (cp < 0x80) out.push_back(static_cast<std::uint8_t>(cp));
            else append_ncr(out, cp);
        });
        return out;
    }
    // What goes through the converter: the text with the standard's own
    // choices made first; a refused character becomes its reference, which
    // the converter writes after returning to ASCII.
    std::string input;
    {
        std::string valid = utf8_lossy(text);
        input.reserve(valid.size());
        for (std::size_t pos = 0; pos < valid.size();) {
            char32_t cp = next_code_point(valid, pos);
            EncoderChoice choice = standard_encoder_choice(info, cp);
            if (choice.write) append_utf8(input, *choice.write);
            else input += "&#" + std::to_string(static_cast<std::uint32_t>(choice.reference)) + ";";
        }
    }
    std::string buffer(input.size() * 4 + 32, '\0');
    std::size_t used = 0;
    auto run = [&](char** in_ptr, std::size_t* in_left) {
        for (;;) {
            char* out_ptr = buffer.data() + used;
            std::size_t out_left = buffer.size() - used;
            std::size_t r = iconv(cd, in_ptr, in_left, &out_ptr, &out_left);
            int error = errno;
            used = static_cast<std::size_t>(out_ptr - buffer.data());
            if (r != static_cast<std::size_t>(-1)) return 0;
            if (error == E2BIG) {
                buffer.resize(buffer.size() * 2 + 64);
                continue;
            }
            return error;
        }
    };
    char* in_ptr = input.data();
    std::size_t in_left = input.size();
    while (in_left > 0) {
        if (run(&in_ptr, &in_left) == 0) break;
        // A character the encoding lacks (or, never for lossy input, a broken one).
        std::string_view rest(in_ptr, in_left);
        std::size_t pos = 0;
        char32_t cp = next_code_point(rest, pos);
        in_ptr += pos;
        in_left -= pos;
        std::string replacement;
        if (info.yen_overline_ascii && cp == 0xA5) replacement = "\\";
        else if (info.yen_overline_ascii && cp == 0x203E) replacement = "~";
        else replacement = "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ";";
        // Through the converter, so that a shifting encoding returns to ASCII first.
        char* r_ptr = replacement.data();
        std::size_t r_left = replacement.size();
        run(&r_ptr, &r_left);
    }
    char* out_ptr = buffer.data() + used;
    std::size_t out_left = buffer.size() - used;
    if (iconv(cd, nullptr, nullptr, &out_ptr, &out_left) != static_cast<std::size_t>(-1))
        used = static_cast<std::size_t>(out_ptr - buffer.data());
    iconv_close(cd);
    out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    return out;
}

Bytes encode_named(const EncodingInfo& info, std::string_view text) {
    Bytes out;
    switch (info.family) {
        case EncodingFamily::Utf8:
        case EncodingFamily::Utf16:
        case EncodingFamily::Replacement:
            return utf8_bytes(text);
        case EncodingFamily::SingleByte: {
            const auto& table = single_byte_table(info);
            out.reserve(text.size());
            for_each_char(text, [&](char32_t cp) {
                if (auto b = single_byte_for_char(table, cp)) out.push_back(*b);
                else append_ncr(out, cp);
            });
            return out;
        }
        case EncodingFamily::UserDefined:
            for_each_char(text, [&](char32_t cp) {
                if (cp < 0x80) out.push_back(static_cast<std::uint8_t>(cp));
                else if (cp >= 0xF780 && cp <= 0xF7FF) out.push_back(static_cast<std::uint8_t>(cp - 0xF780 + 0x80));
                else append_ncr(out, cp);
            });
            return out;
        case EncodingFamily::MultiByte:
            return encode_with_iconv(info, text);
    }
    return out;
}

}  // namespace

std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label) {
    std::string key = ascii_lower(trim_ascii(label));
    for (const auto& l : kLabels)
        if (l.label == key) return l.encoding;
    return std::nullopt;
}

SessionCharset charset_from_name(std::string_view name) {
    // The built-in names match exactly (ASCII case aside); every other name
    // goes to the label table, which ignores surrounding white space itself,
    // so " latin1" is the standard's windows-1252 and "unicode-1-1-utf-8" its
    // UTF-8.
    std::string upper = ascii_upper(name);
    if (upper == "UTF8" || upper == "UTF-8") return {CharsetKind::Utf8, {}};
    if (upper == "CP437" || upper == "IBM437") return {CharsetKind::Cp437, {}};
    if (upper == "LATIN1" || upper == "ISO-8859-1") return {CharsetKind::Latin1, {}};
    auto encoding = whatwg_encoding_for_label(name);
    if (!encoding) return {CharsetKind::Utf8, {}};
    return {CharsetKind::Named, *encoding};
}

int charset_class(const SessionCharset& charset) {
    switch (charset.kind) {
        case CharsetKind::Utf8:
            return 2;
        case CharsetKind::Latin1:
            return 1;
        case CharsetKind::Cp437:
            return 0;
        case CharsetKind::Named:
            return charset.name.size() >= 9 && charset.name.starts_with("ISO-8859-") ? 1 : 0;
    }
    return 0;
}

char32_t cp437_char(std::uint8_t byte) { return byte < 0x80 ? byte : kCp437Upper[byte - 0x80]; }

char32_t cp437_control_glyph(std::uint8_t byte) {
    if (byte == 0x7F) return kHouse;
    return byte < 0x20 ? kCp437Controls[byte] : byte;
}

void decode_cp437(std::span<const std::uint8_t> bytes, std::string& out) {
    for (std::uint8_t b : bytes) {
        if (b < 0x80) out.push_back(static_cast<char>(b));
        else append_utf8(out, kCp437Upper[b - 0x80]);
    }
}

void decode_latin1(std::span<const std::uint8_t> bytes, std::string& out) {
    for (std::uint8_t b : bytes) {
        if (b < 0x80) out.push_back(static_cast<char>(b));
        else append_utf8(out, b);
    }
}

std::optional<std::uint8_t> cp437_byte_for_char(char32_t cp) {
    if (cp < 0x80) return static_cast<std::uint8_t>(cp);
    for (std::size_t i = 0; i < kCp437Upper.size(); ++i)
        if (kCp437Upper[i] == cp) return static_cast<std::uint8_t>(0x80 + i);
    for (std::size_t i = 1; i < kCp437Controls.size(); ++i)
        if (kCp437Controls[i] == cp) return static_cast<std::uint8_t>(i);
    if (cp == kHouse) return std::uint8_t{0x7F};
    return std::nullopt;
}

Bytes encode_cp437(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    for_each_char(text, [&](char32_t cp) { out.push_back(cp437_byte_for_char(cp).value_or('?')); });
    return out;
}

Bytes encode_latin1(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    for_each_char(text, [&](char32_t cp) { out.push_back(cp < 0x100 ? static_cast<std::uint8_t>(cp) : '?'); });
    return out;
}

Bytes encode_outgoing_text(const SessionCharset& charset, std::string_view text) {
    switch (charset.kind) {
        case CharsetKind::Utf8:
            return Bytes(text.begin(), text.end());
        case CharsetKind::Cp437:
            return encode_cp437(text);
        case CharsetKind::Latin1:
            return encode_latin1(text);
        case CharsetKind::Named:
            if (const auto* info = find_encoding(charset.name)) return encode_named(*info, text);
            return utf8_bytes(text);
    }
    return {};
}

// ---- NamedDecoder -------------------------------------------------------------

NamedDecoder::NamedDecoder(std::string_view encoding_name) : info_(find_encoding(encoding_name)) {
    if (!info_) return;
    if (info_->family == EncodingFamily::SingleByte) {
        single_byte_table(*info_);  // built now rather than on the first byte
    } else if (info_->family == EncodingFamily::MultiByte || info_->family == EncodingFamily::Utf16 ||
               info_->family == EncodingFamily::Utf8) {
        iconv_t cd = open_iconv("UTF-8", info_->iconv_decode);
        if (iconv_ok(cd)) converter_ = cd;
    }
}

NamedDecoder::NamedDecoder(NamedDecoder&& other) noexcept
    : info_(std::exchange(other.info_, nullptr)),
      converter_(std::exchange(other.converter_, nullptr)),
      carry_(std::move(other.carry_)),
      replaced_(std::exchange(other.replaced_, false)) {}

NamedDecoder& NamedDecoder::operator=(NamedDecoder&& other) noexcept {
    if (this != &other) {
        close();
        info_ = std::exchange(other.info_, nullptr);
        converter_ = std::exchange(other.converter_, nullptr);
        carry_ = std::move(other.carry_);
        replaced_ = std::exchange(other.replaced_, false);
    }
    return *this;
}

NamedDecoder::~NamedDecoder() { close(); }

void NamedDecoder::close() {
    if (converter_) iconv_close(static_cast<iconv_t>(converter_));
    converter_ = nullptr;
}

std::size_t NamedDecoder::max_output_size(std::size_t n) const { return 4 * (n + carry_.size()) + 16; }

void NamedDecoder::decode(std::span<const std::uint8_t> bytes, std::string& out) {
    if (bytes.empty()) return;
    if (!info_) {
        for (std::size_t i = 0; i < bytes.size(); ++i) append_utf8(out, kReplacementChar);
        return;
    }
    switch (info_->family) {
        case EncodingFamily::SingleByte: {
            const auto& table = single_byte_table(*info_);
            for (std::uint8_t b : bytes) {
                if (b < 0x80) out.push_back(static_cast<char>(b));
                else append_utf8(out, table.chars[b - 0x80] ? table.chars[b - 0x80] : kReplacementChar);
            }
            return;
        }
        case EncodingFamily::UserDefined:
            for (std::uint8_t b : bytes) {
                if (b < 0x80) out.push_back(static_cast<char>(b));
                else append_utf8(out, 0xF780 + (b - 0x80));
            }
            return;
        case EncodingFamily::Replacement:
            // The whole stream is one error.
            if (!replaced_) append_utf8(out, kReplacementChar);
            replaced_ = true;
            return;
        case EncodingFamily::Utf8:
        case EncodingFamily::MultiByte:
        case EncodingFamily::Utf16:
            decode_with_iconv(bytes, out);
            return;
    }
}

void NamedDecoder::decode_with_iconv(std::span<const std::uint8_t> bytes, std::string& out) {
    if (!converter_) {
        for (std::uint8_t b : bytes) {
            if (b < 0x80) out.push_back(static_cast<char>(b));
            else append_utf8(out, kReplacementChar);
        }
        return;
    }
    auto cd = static_cast<iconv_t>(converter_);
    std::string input = std::move(carry_);
    carry_.clear();
    input.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t unit = info_->family == EncodingFamily::Utf16 ? 2 : 1;

    std::size_t start = out.size();
    out.resize(start + max_output_size(input.size()));
    std::size_t used = start;
    char* in_ptr = input.data();
    std::size_t in_left = input.size();
    while (in_left > 0) {
        char* out_ptr = out.data() + used;
        std::size_t out_left = out.size() - used;
        std::size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        int error = errno;
        used = static_cast<std::size_t>(out_ptr - out.data());
        if (r != static_cast<std::size_t>(-1)) break;
        if (error == E2BIG) {
            out.resize(out.size() * 2 + 64);
            continue;
        }
        if (error == EINVAL) {
            // A character cut off by the end of the input: completed by the next call.
            carry_.assign(in_ptr, in_left);
            break;
        }
        // A malformed sequence: one replacement character, then go on after one unit.
        std::size_t skip = std::min(unit, in_left);
        char32_t cp = info_->gb_euro && static_cast<unsigned char>(*in_ptr) == 0x80 ? 0x20AC : kReplacementChar;
        std::string utf8 = to_utf8(cp);
        if (out.size() - used < utf8.size()) out.resize(out.size() * 2 + 64);
        std::copy(utf8.begin(), utf8.end(), out.begin() + static_cast<std::ptrdiff_t>(used));
        used += utf8.size();
        in_ptr += skip;
        in_left -= skip;
    }
    out.resize(used);
}

}  // namespace kv
