/*
 * Offers a literal search over decoded characters and a PCRE2 search over raw bytes. find_text
 * compares code points and converts the match position to UTF-16 units. regex_find turns a
 * Lua-style start into a byte offset, takes the compiled expression from cached_regex and converts
 * the result to one-based positions. The regex cache and the match context exist once per thread,
 * so they need no locking.
 */
#include "scripting/text_search.hpp"

// Must be defined before pcre2.h is included, as it selects the 8-bit functions behind the
// unsuffixed names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <span>
#include <unordered_map>

#include "core/escape_sequences.hpp"
#include "core/unicode.hpp"
#include "termio/charset.hpp"

namespace kv {

// Sole owner of a compiled pattern. Copying is deleted because two owners would free the same code
// twice; sharing goes through shared_ptr instead.
class CompiledRegex {
public:
    explicit CompiledRegex(pcre2_code* code) : code_(code) {}
    ~CompiledRegex() { pcre2_code_free(code_); }
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;
    pcre2_code* code() const { return code_; }

private:
    pcre2_code* code_;
};

namespace {

// Backtracking steps one search may take, and how deep its backtracking may nest.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 250'000;
constexpr std::uint32_t kParensNestLimit = 250;

// Maps one code point to one code point, so folded text keeps the same indexes as the original.
// Below 0xC0 just A to Z change, such as 0x41 to 0x61.
char32_t fold(char32_t c) {
    if (c < 0xC0) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return simple_lower(c);
}

std::int64_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    // A negative length means the engine has no text for the code or the buffer was too small, so
    // the bare number is reported.
    if (length < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// If creation fails the context stays null, which pcre2_match accepts and answers with its default
// limits.
struct MatchContext {
    pcre2_match_context* context = nullptr;
    MatchContext() {
        context = pcre2_match_context_create(nullptr);
        if (context != nullptr) {
            pcre2_set_match_limit(context, kMatchLimit);
            pcre2_set_depth_limit(context, kDepthLimit);
        }
    }
    ~MatchContext() { pcre2_match_context_free(context); }
};

struct RegexCache {
    std::unordered_map<std::string, std::shared_ptr<const CompiledRegex>> entries;
};

RegexCache& thread_cache() {
    thread_local RegexCache cache;
    return cache;
}

}  // namespace

TextFound find_text(std::string_view text, std::string_view pattern, bool ignore_case) {
    // The decoded text with the byte offset and code point of each character.
    std::string decoded;
    // Offsets index the decoded copy, not the input: an invalid byte replaced by U+FFFD takes
    // three bytes there.
    std::vector<std::size_t> offsets;
    std::u32string chars;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = next_code_point(text, pos);
        offsets.push_back(decoded.size());
        chars.push_back(c);
        append_utf8(decoded, c);
    }
    std::u32string wanted = to_u32(pattern);
    // Without the empty check, an empty pattern would match at index 0, and with empty text
    // offsets[0] would not exist.
    if (wanted.empty() || wanted.size() > chars.size()) return {};
    std::u32string folded = chars;
    if (ignore_case) {
        for (char32_t& c : folded) c = fold(c);
        for (char32_t& c : wanted) c = fold(c);
    }
    for (std::size_t s = 0; s + wanted.size() <= folded.size(); ++s) {
        if (std::u32string_view(folded).substr(s, wanted.size()) != wanted) continue;
        TextFound found;
        found.before = decoded.substr(0, offsets[s]);
        found.start = 0;
        // Counted on the unfolded characters. For "b" in "a", U+1F600, "b" the match is at index
        // 2, giving start 1 + 2 = 3 and end 4.
        for (std::size_t i = 0; i < s; ++i) found.start += utf16_units(chars[i]);
        found.end = found.start;
        for (std::size_t i = s; i < s + wanted.size(); ++i) found.end += utf16_units(chars[i]);
        return found;
    }
    return {};
}

std::string strip_escape_sequences(std::string_view text) { return without_escape_sequences(utf8_lossy(text)); }

std::string latin1_to_string(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_latin1(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
    return out;
}

std::expected<std::shared_ptr<const CompiledRegex>, std::string> cached_regex(std::string_view expression) {
    RegexCache& cache = thread_cache();
    if (auto hit = cache.entries.find(std::string(expression)); hit != cache.entries.end()) return hit->second;

    // The engine works on bytes, each byte one character judged as its
    // Latin-1 character (PCRE2_UCP without UTF), which is the Latin-1 view of
    // both the expression and the subject with positions in bytes.
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (context != nullptr) pcre2_set_parens_nest_limit(context, kParensNestLimit);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), PCRE2_UCP,
                                     &error, &offset, context);
    pcre2_compile_context_free(context);
    if (code == nullptr)
        return std::unexpected("bad regex " + utf8_lossy(expression) + ": " + pcre2_message(error) + " at offset " +
                               std::to_string(offset));
    auto compiled = std::make_shared<const CompiledRegex>(code);
    // Tested before the insertion, so the cache can reach 513 entries; the next new expression
    // empties it and leaves 1. Expressions still held by callers survive through their shared_ptr.
    // Failed compilations are not stored.
    if (cache.entries.size() > kRegexCacheLimit) cache.entries.clear();
    cache.entries.emplace(std::string(expression), compiled);
    return compiled;
}

std::size_t regex_cache_size() { return thread_cache().entries.size(); }

std::expected<std::optional<RegexFound>, std::string> regex_find(std::string_view subject,
                                                                 std::string_view expression,
                                                                 std::int64_t init) {
    const auto n = static_cast<std::int64_t>(subject.size());
    std::int64_t start;
    // For a subject of 5 bytes, init 1 gives offset 0, 6 gives 5 (an empty match at the end is
    // still possible), 7 finds nothing, -2 gives 3, -9 gives 0 and 0 gives 5. An init beyond the
    // end returns before the expression is compiled, so a bad one goes unreported then.
    if (init >= 1) {
        start = init - 1;
        if (start > n) return std::nullopt;
    } else if (init < 0) {
        start = init < -n ? 0 : n + init;
    } else {
        start = n;
    }

    auto compiled = cached_regex(expression);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    pcre2_code* code = (*compiled)->code();

    static thread_local MatchContext match_context;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    if (!data) return std::unexpected("regex error: out of memory");
    // The whole subject is passed with an offset rather than cut, so lookbehind can see the bytes
    // before the start and ^ does not match at the offset merely because the search begins there.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         static_cast<PCRE2_SIZE>(start), 0, data.get(), match_context.context);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) return std::unexpected("regex error: " + pcre2_message(rc));

    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    RegexFound found;
    // The engine's end offset is exclusive and zero-based, which equals the one-based last byte.
    // "cd" in "abcde" has offsets 2 and 4, so first is 3 and last is 4.
    found.first = ovector[0] + 1;
    found.last = ovector[1];
    // With (a)|(b), a match on "a" gives rc 2, so group 2 lies past it; a match on "b" gives rc 3
    // with group 1 marked PCRE2_UNSET. Both become empty captures, keeping the list as long as the
    // group count.
    for (std::uint32_t g = 1; g <= groups; ++g) {
        // rc counts only up to the highest group that took part.
        if (static_cast<int>(g) >= rc || ovector[2 * g] == PCRE2_UNSET) {
            found.captures.emplace_back(std::nullopt);
        } else {
            found.captures.emplace_back(std::string(subject.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g])));
        }
    }
    return found;
}

}  // namespace kv
