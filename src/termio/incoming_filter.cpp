/*
 * Splits the received byte stream into printable text, single controls, escape sequences and
 * control strings, and passes each on to the emulator, answers it, rewrites it or drops it. A
 * Machine is built for each call and works on the IncomingFilter, whose state, sequence and
 * pending carry a half-received item over to the next chunk. Text gathers in pending and is
 * flushed before a control or sequence is fed, which keeps the order of the stream. Output for the
 * emulator gathers in feed_buffer, which has to be synced before the screen is read and once more
 * at the end of the call.
 */
#include "termio/incoming_filter.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <string_view>

#include "core/unicode.hpp"
#include "emulator/grid.hpp"
#include "termio/decimal.hpp"

namespace kv {

namespace {

constexpr std::uint8_t NUL = 0x00;
constexpr std::uint8_t ENQ = 0x05;
constexpr std::uint8_t BEL = 0x07;
constexpr std::uint8_t TAB = 0x09;
constexpr std::uint8_t LF = 0x0A;
constexpr std::uint8_t FF = 0x0C;
constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t SUB = 0x1A;
constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t DEL = 0x7F;

// This has to stay above kOsc52Limit. A string cut at 0x100000 bytes is then longer than the
// 0xFFFFF that handle_osc accepts, so a truncated clipboard text is rejected instead of being
// taken in part.
constexpr std::size_t kOscLimit = 0x100000;         // bytes of an OSC string held
constexpr std::size_t kOsc52Limit = 0xFFFFF;        // longest OSC 52 sequence accepted
constexpr std::size_t kControlStringPart = 0x10000;  // DCS/SOS/PM/APC bytes held before feeding
constexpr std::size_t kSequenceLimit = 512;          // CSI and ESC-intermediate bytes held
constexpr std::size_t kFeedBatch = 0x40000;          // bytes collected for the emulator at most
constexpr std::size_t kDirectFeed = 64;              // text at least this long is fed without collecting

constexpr std::string_view kClearAndHome = "\x1b[2J\x1b[H";

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// The 7-bit final of an 8-bit C1 control, or 0 for a byte without one.
std::uint8_t c1_final(std::uint8_t b) {
    // Each final is the control minus 0x40: 0x9B gives 0x5B, which is '['. The caller drops a
    // control for which 0 comes back.
    switch (b) {
        case 0x84: return 'D';
        case 0x85: return 'E';
        case 0x88: return 'H';
        case 0x8D: return 'M';
        case 0x8E: return 'N';
        case 0x8F: return 'O';
        case 0x90: return 'P';
        case 0x98: return 'X';
        case 0x9B: return '[';
        case 0x9C: return '\\';
        case 0x9D: return ']';
        case 0x9E: return '^';
        case 0x9F: return '_';
        default: return 0;
    }
}

// 1 set, 2 reset, 0 not recognised.
int private_mode_value(const EmulatorScreen& screen, unsigned mode) {
    auto flag = [](bool on) { return on ? 1 : 2; };
    switch (mode) {
        case 1: return flag(mode_set(screen, kModeAppCursor));
        case 3: return flag(screen.column_mode_132);
        case 5: return flag(screen.reverse_video);
        case 6: return flag(active_grid(screen).origin_mode);
        case 7: return flag(screen.autowrap);
        // mouse_mode holds a single value, so at most one of the modes 9, 1000, 1002 and 1003
        // reports as set at a time.
        case 9: return flag(screen.mouse_mode == kMouseX10);
        // The screen stores the opposite sense here, hidden instead of shown, so the flag is
        // inverted. Mode 80 below is inverted in the same way.
        case 25: return flag(!mode_set(screen, kModeCursorHidden));
        // The three alternate screen modes share one flag, so a screen switched through one of
        // them reports all three as set.
        case 47:
        case 1047:
        case 1049: return flag(mode_set(screen, kModeAltScreen));
        case 66: return flag(mode_set(screen, kModeAppKeypad));
        case 69: return flag(screen.left_right_margin_mode);
        case 80: return flag(!screen.sixel_scrolling);
        case 1000: return flag(screen.mouse_mode == kMousePressRelease);
        case 1002: return flag(screen.mouse_mode == kMouseButtonMotion);
        case 1003: return flag(screen.mouse_mode == kMouseAnyMotion);
        case 1005: return flag(screen.mouse_encoding == kMouseEncodingUtf8);
        case 1006: return flag(screen.mouse_encoding == kMouseEncodingSgr);
        case 2004: return flag(mode_set(screen, kModeBracketedPaste));
        default: return 0;
    }
}

// Returns the same codes as private_mode_value, for mode numbers sent without a leading '?'.
int ansi_mode_value(const EmulatorScreen& screen, unsigned mode) {
    switch (mode) {
        case 4: return screen.insert_mode ? 1 : 2;
        case 20: return screen.newline_mode ? 1 : 2;
        default: return 0;
    }
}

// Lives for one call and keeps nothing of its own between chunks: whatever must survive is in the
// IncomingFilter. The referenced filter, screen and output have to outlive it.
class Machine {
public:
    Machine(IncomingFilter& f, EmulatorScreen& screen, FilterOutput& out)
        : f_(f),
          screen_(screen),
          out_(out),
          c1_class_(charset_class(f.options.charset)),
          line_controls_join_(f.options.charset.kind == CharsetKind::Utf8) {}

    // Takes long stretches of text and CSI parameters in bulk and sends every other byte through
    // byte(). The bulk paths must give the same result as the byte path, since the point where a
    // read is cut decides which one a byte takes.
    void run(std::span<const std::uint8_t> bytes) {
        const bool strip = f_.options.strip_high_bit;
        std::size_t i = 0;
        while (i < bytes.size()) {
            // Bytes that still need their high bit removed cannot be copied as they are. After a
            // translated CR the next byte has to go through ground(), which swallows an LF and
            // resets the flag.
            if (!strip && f_.state == FilterState::Ground && !f_.after_translated_cr) {
                // A run of printable bytes goes to pending in one step.
                std::size_t j = i;
                // Starting from the last pending byte lets a C2 held from the previous read be
                // seen as the lead of a C1 control at the start of this one.
                std::uint8_t prev = f_.pending.empty() ? 0 : f_.pending.back();
                while (j < bytes.size()) {
                    std::size_t plain = plain_text_prefix(bytes.data() + j, bytes.size() - j);
                    if (plain > 0) {
                        j += plain;
                        prev = bytes[j - 1];
                        continue;
                    }
                    if (!is_text_byte(bytes[j], prev)) break;
                    prev = bytes[j++];
                }
                if (j > i) {
                    std::span<const std::uint8_t> run = bytes.subspan(i, j - i);
                    // The direct path needs an empty pending, or this run would overtake the text
                    // waiting there. A last byte below 0x80 shows that no multi-byte character is
                    // cut off at the end of the run.
                    if (line_controls_join_ && f_.pending.empty() && run.size() >= kDirectFeed && run.back() < 0x80) {
                        // A long run that ends a character goes on from the
                        // read buffer: what follows cannot change it.
                        feed_utf8_text(run);
                    } else {
                        f_.pending.insert(f_.pending.end(), run.begin(), run.end());
                    }
                    i = j;
                    continue;
                }
            }
            if (!strip && f_.state == FilterState::Csi) {
                // Parameter and intermediate bytes of a CSI sequence, in one step.
                std::size_t j = i;
                // With only ESC and '[' held, 510 more bytes fit. At the limit room is 0, so the
                // next byte goes to csi(), which notices the overflow and passes the sequence on.
                std::size_t room = kSequenceLimit - std::min(kSequenceLimit, f_.sequence.size());
                while (j < bytes.size() && j - i < room && bytes[j] >= 0x20 && bytes[j] <= 0x3F) ++j;
                if (j > i) {
                    f_.sequence.insert(f_.sequence.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(j));
                    i = j;
                    continue;
                }
            }
            std::uint8_t b = bytes[i++];
            // Removing the high bit comes before any interpretation, so 0x9B arrives as 0x1B and
            // starts an escape sequence.
            byte(strip ? static_cast<std::uint8_t>(b & 0x7F) : b);
        }
        end_of_chunk();
    }

    // Handles one byte according to the current state. It is also re-entered by c1_to_seven_bit
    // and string_byte to replay bytes, and the state they leave behind decides where those go.
    void byte(std::uint8_t b) {
        // With this class a raw C1 byte counts in every state, so 0x9C also ends a control string.
        // The replayed bytes are both below 0x80, so the recursion stops after one level.
        if (b >= 0x80 && b <= 0x9F && c1_class_ == 1) {
            c1_to_seven_bit(b);
            return;
        }
        switch (f_.state) {
            case FilterState::Ground: ground(b); break;
            case FilterState::Escape: escape(b); break;
            case FilterState::EscapeIntermediate: escape_intermediate(b); break;
            case FilterState::Csi: csi(b); break;
            case FilterState::OscString:
            case FilterState::ControlString: string_byte(b); break;
        }
    }

    // Flushes the text of this read as far as it is complete. This only moves it towards the
    // emulator; the caller still has to call sync_screen.
    void end_of_chunk() {
        if (f_.options.charset.kind == CharsetKind::Utf8) {
            // A character cut off by the end of the read waits for the rest,
            // so the log never shows it as two replacement characters and a
            // C2 | 9B control split across reads is still recognised.
            std::size_t tail = incomplete_utf8_tail(f_.pending);
            if (tail > 0) {
                Bytes held(f_.pending.end() - static_cast<std::ptrdiff_t>(tail), f_.pending.end());
                f_.pending.resize(f_.pending.size() - tail);
                // flush_pending empties pending, so the cut-off bytes are set aside first and put
                // back afterwards.
                flush_pending();
                f_.pending = std::move(held);
                return;
            }
        }
        flush_pending();
    }

private:
    // Whether a ground byte is text that only joins pending: printable, and not
    // a C1 control of the character set (raw, or after C2 in UTF-8). In UTF-8,
    // TAB, LF and CR (unless CR is translated) join too: they reach the
    // emulator and the log unchanged either way, and long runs keep the cost
    // per line down.
    bool is_text_byte(std::uint8_t b, std::uint8_t prev) const {
        if (b < 0x20) return line_controls_join_ && (b == TAB || b == LF || (b == CR && !f_.options.translate_cr));
        if (b == DEL) return false;
        if (b < 0x80 || b > 0x9F) return true;
        // prev matters only for class 2: 0x9B after C2 is a control, while 0x9B after E2 is part
        // of a longer character.
        return c1_class_ == 0 || (c1_class_ == 2 && prev != 0xC2);
    }

    // How many bytes from p on are text that joins pending whatever came
    // before: printable ASCII, and TAB, LF and CR where is_text_byte lets them
    // join. Looked at 16 bytes at a time; bytes from 0x80 on are left to
    // is_text_byte, which knows about C1 controls.
    std::size_t plain_text_prefix(const std::uint8_t* p, std::size_t n) const {
        const __m128i below_space = _mm_set1_epi8(0x1F);
        const __m128i del = _mm_set1_epi8(0x7F);
        // A control that may not join is replaced by 0x20. Space already passes the range test, so
        // that comparison then adds nothing.
        const __m128i tab = _mm_set1_epi8(line_controls_join_ ? TAB : 0x20);
        const __m128i lf = _mm_set1_epi8(line_controls_join_ ? LF : 0x20);
        const __m128i cr = _mm_set1_epi8(line_controls_join_ && !f_.options.translate_cr ? CR : 0x20);
        std::size_t i = 0;
        while (i + 16 <= n) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            // Signed: 0x20..0x7F are above 0x1F, bytes from 0x80 on are negative.
            __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi8(v, del), _mm_cmpgt_epi8(v, below_space));
            ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(v, tab),
                                               _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
            // The lowest zero bit marks the first byte that does not qualify: a mask of 0xFFF7
            // gives 3 more bytes. The mask fills only the low 16 bits and one of them is zero
            // here, so the argument of ctz is not zero.
            if (mask != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~mask));
            i += 16;
        }
        // Fewer than 16 bytes are left and have not been looked at. The result may be 0 even when
        // they are text; the loop in run() then tests them one by one.
        return i;
    }

    // ---- feeding -----------------------------------------------------------------

    // What goes to the emulator is collected and handed over in one call
    // before the screen is read and at the end of the chunk.
    void feed(std::span<const std::uint8_t> bytes) {
        // The bytes are copied, so the caller may reuse its buffer at once. They must not come
        // from feed_buffer itself, as a vector cannot insert a range of its own elements.
        f_.feed_buffer.insert(f_.feed_buffer.end(), bytes.begin(), bytes.end());
        if (f_.feed_buffer.size() >= kFeedBatch) sync_screen();
    }
    void feed(std::string_view bytes) {
        feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    void feed_byte(std::uint8_t b) { feed(std::span<const std::uint8_t>(&b, 1)); }

public:
    // Until this has run, the screen lags behind the stream. Whatever reads screen_ to build a
    // reply has to call it first. Clearing the buffer keeps its capacity for the next batch.
    void sync_screen() {
        if (f_.feed_buffer.empty()) return;
        feed_bytes(screen_, f_.feed_buffer);
        f_.feed_buffer.clear();
    }

private:

    // UTF-8 text to the emulator and the log.
    void feed_utf8_text(std::span<const std::uint8_t> bytes) {
        if (bytes.size() >= kDirectFeed) {
            // A long run goes to the emulator as it is, after what waits.
            sync_screen();
            // Skips feed_buffer and its copy. This is right only because the sync just before left
            // that buffer empty.
            feed_bytes(screen_, bytes);
        } else {
            feed(bytes);
        }
        if (out_.collect_log_text) {
            std::string_view text = as_text(bytes);
            bool ascii = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
            // The emulator gets the bytes as received, but the log has to stay valid UTF-8, so
            // malformed text is repaired for the log alone. Plain ASCII skips the validity check.
            if (ascii || is_valid_utf8(text)) out_.log_text.append(text);
            else out_.log_text += utf8_lossy(text);
        }
    }

    // Decodes the waiting text and sends it to the emulator and the log. Code that feeds a control
    // or sequence calls this first, or the text before it would show up after it. With nothing
    // pending it does nothing.
    void flush_pending() {
        if (f_.pending.empty()) return;
        const auto& charset = f_.options.charset;
        if (charset.kind == CharsetKind::Utf8) {
            feed_utf8_text(f_.pending);
        } else {
            f_.decoded.clear();
            switch (charset.kind) {
                case CharsetKind::Cp437: decode_cp437(f_.pending, f_.decoded); break;
                case CharsetKind::Latin1: decode_latin1(f_.pending, f_.decoded); break;
                case CharsetKind::Named:
                    // Reserving the decoder's upper bound first avoids regrowing the string while
                    // it decodes.
                    f_.decoded.reserve(f_.decoder.max_output_size(f_.pending.size()));
                    f_.decoder.decode(f_.pending, f_.decoded);
                    break;
                case CharsetKind::Utf8: break;
            }
            feed(f_.decoded);
            if (out_.collect_log_text) out_.log_text += f_.decoded;
            f_.decoded.clear();
        }
        f_.pending.clear();
    }

    // Shows a control byte as a visible glyph. The glyph is already Unicode, so it bypasses the
    // character set decoder and goes to the log as text.
    void feed_code_point(char32_t cp) {
        flush_pending();
        std::string utf8 = to_utf8(cp);
        feed(utf8);
        if (out_.collect_log_text) out_.log_text += utf8;
    }

    // Replays the control as ESC and its final, so 0x9B takes the same path as a received ESC '['.
    // A control without a final is dropped and leaves the state unchanged.
    void c1_to_seven_bit(std::uint8_t b) {
        std::uint8_t final_byte = c1_final(b);
        if (final_byte == 0) return;
        byte(ESC);
        byte(final_byte);
    }

    // ---- ground --------------------------------------------------------------------

    bool bbs_glyphs() const { return f_.options.ansi_bbs && f_.options.charset.kind == CharsetKind::Cp437; }

    void ground(std::uint8_t b) {
        const auto& o = f_.options;
        // The translation already fed the line feed, so CR LF from the host must not produce two.
        // The flag lives in the filter, so this also works when the LF arrives in the next read.
        // Any other byte clears it and is handled normally.
        if (f_.after_translated_cr) {
            f_.after_translated_cr = false;
            if (b == LF) return;
        }
        if (b >= 0x20 && b != DEL && !(b >= 0x80 && b <= 0x9F)) {
            f_.pending.push_back(b);
            return;
        }
        switch (b) {
            case NUL:
                if (o.ansi_bbs) return;
                flush_pending();
                feed_byte(NUL);
                return;
            case ENQ:
                flush_pending();
                // The ENQ itself is not fed. It is answered when an answerback is set, otherwise
                // drawn as a glyph in BBS mode, otherwise dropped.
                if (!o.answerback.empty()) out_.replies.insert(out_.replies.end(), o.answerback.begin(), o.answerback.end());
                else if (bbs_glyphs()) feed_code_point(cp437_control_glyph(ENQ));
                return;
            case FF:
                if (o.ansi_bbs) {
                    flush_pending();
                    // In this mode a form feed clears the screen and homes the cursor, and adds
                    // nothing to the log. Without it FF falls through to the general handling of
                    // controls below.
                    feed(kClearAndHome);
                    return;
                }
                break;
            case CR:
                if (o.translate_cr) {
                    flush_pending();
                    // The emulator needs both the return and the line feed, while the log gets a
                    // single '\n' for the line end.
                    feed("\r\n");
                    if (out_.collect_log_text) out_.log_text.push_back('\n');
                    f_.after_translated_cr = true;
                    return;
                }
                break;
            case ESC:
                // Because text is flushed when a sequence starts, pending is empty in all states
                // but Ground, and a reply built later in the sequence can take the earlier text
                // into account after a sync.
                flush_pending();
                f_.sequence.assign(1, ESC);
                f_.state = FilterState::Escape;
                return;
            case DEL:
                if (bbs_glyphs()) {
                    feed_code_point(cp437_control_glyph(DEL));
                } else {
                    flush_pending();
                    feed_byte(DEL);
                }
                return;
            default: break;
        }
        if (b < 0x20) {
            // BEL, backspace, TAB, LF and CR keep their function even in BBS mode; the other
            // controls that reach this point are drawn.
            if (bbs_glyphs() && !(b >= BEL && b <= LF) && b != CR) {
                feed_code_point(cp437_control_glyph(b));
                return;
            }
            flush_pending();
            feed_byte(b);
            // Of the controls fed here only these three belong in the log, since they shape its
            // text.
            if (out_.collect_log_text && (b == TAB || b == LF || b == CR)) out_.log_text.push_back(static_cast<char>(b));
            return;
        }
        // 0x80..0x9F: a C1 control in its UTF-8 form C2 80..C2 9F, or text.
        if (c1_class_ == 2 && !f_.pending.empty() && f_.pending.back() == 0xC2) {
            // The C2 is only the lead byte of the control. Left in pending, it would be decoded as
            // a broken character.
            f_.pending.pop_back();
            // The control ends whatever character came before it, also when
            // the control itself is dropped, so that character is not held
            // back as the start of one cut off by the end of the read.
            flush_pending();
            c1_to_seven_bit(b);
            return;
        }
        // Here the byte is text of the character set or a continuation byte such as the 0x80 in E2
        // 80 93. Raw C1 controls of class 1 were already taken out in byte().
        f_.pending.push_back(b);
    }

    // ---- escape sequences ------------------------------------------------------------

    void to_ground() {
        // Whatever is still held is discarded, so a sequence that should reach the emulator has to
        // be fed before this call.
        f_.sequence.clear();
        f_.state = FilterState::Ground;
    }

    void feed_sequence_and_ground() {
        feed(f_.sequence);
        to_ground();
    }

    // The introducer stays at the front of sequence: handle_osc skips those two bytes, and
    // string_byte uses the ESC to tell whether a part has already been fed.
    void enter_string(FilterState state) {
        f_.state = state;
        f_.string_escape = false;
    }

    void escape(std::uint8_t b) {
        // A second ESC starts over, and the first one is dropped without reaching the emulator.
        if (b == ESC) {
            f_.sequence.assign(1, ESC);
            return;
        }
        f_.sequence.push_back(b);
        switch (b) {
            case 'P':
            case 'X':
            case '^':
            case '_': enter_string(FilterState::ControlString); return;
            case '[': f_.state = FilterState::Csi; return;
            case ']': enter_string(FilterState::OscString); return;
            default: break;
        }
        // An intermediate means that more bytes follow: in ESC ( B the '(' leads to
        // EscapeIntermediate and 'B' ends the sequence. A byte outside this range completes a
        // two-byte sequence, which is fed at once.
        if (b >= 0x20 && b <= 0x2F) {
            f_.state = FilterState::EscapeIntermediate;
            return;
        }
        feed_sequence_and_ground();
    }

    void escape_intermediate(std::uint8_t b) {
        if (b == ESC) {
            f_.sequence.assign(1, ESC);
            f_.state = FilterState::Escape;
            return;
        }
        f_.sequence.push_back(b);
        // Ends at the first byte that is not an intermediate, or once more than kSequenceLimit
        // bytes are held, so that a stream of intermediates cannot grow the buffer without bound.
        if ((b >= 0x20 && b <= 0x2F) && f_.sequence.size() <= kSequenceLimit) return;
        feed_sequence_and_ground();
    }

    void csi(std::uint8_t b) {
        // These two cancel the sequence. Nothing of it has been fed yet, so the emulator need not
        // be told.
        if (b == CAN || b == SUB) {
            to_ground();
            return;
        }
        if (b == ESC) {
            f_.sequence.assign(1, ESC);
            f_.state = FilterState::Escape;
            return;
        }
        // Other control bytes inside the sequence are stored too. They keep its parameters from
        // matching in dispatch_csi, so the sequence goes to the emulator whole.
        f_.sequence.push_back(b);
        if (b >= 0x40 && b <= 0x7E) {
            Bytes seq;
            seq.swap(f_.sequence);
            f_.state = FilterState::Ground;
            dispatch_csi(seq);
            f_.sequence.swap(seq);  // keep the buffer's capacity
            f_.sequence.clear();
            return;
        }
        // Passed on without being interpreted at 513 bytes. The bytes that follow are then treated
        // as ground input.
        if (f_.sequence.size() > kSequenceLimit) feed_sequence_and_ground();
    }

    void reply(std::string_view s) { append(out_.replies, s); }

    // Decides what becomes of a complete CSI sequence: a return means it was answered, rewritten
    // or dropped, and a break leads to the end, where it is fed unchanged. Answered queries are
    // kept from the emulator.
    void dispatch_csi(const Bytes& seq) {
        std::uint8_t final_byte = seq.back();
        // Cuts off ESC, '[' and the final byte: ESC [ ? 2 5 h has 6 bytes and leaves the 3 bytes
        // "?25". The final is present whenever csi() calls this, so the size is at least 3 and the
        // subtraction cannot wrap.
        std::string_view params = as_text(std::span(seq).subspan(2, seq.size() - 3));
        if (!is_valid_utf8(params)) params = {};
        switch (final_byte) {
            case 'J':
                if (params == "2" && f_.options.ansi_bbs) {
                    feed(kClearAndHome);
                    return;
                }
                break;
            case 'c':
                if (params.empty() || params == "0") {
                    reply(primary_attributes());
                    return;
                }
                if (params == ">" || params == ">0") {
                    // The terminal type is compared exactly, including its case; a type other than
                    // "vt220" gets the second answer.
                    reply(f_.options.terminal_type == "vt220" ? "\x1b[>1;10;0c" : "\x1b[>0;10;1c");
                    return;
                }
                break;
            case 'h':
            case 'l':
                if (params.starts_with('?')) {
                    private_modes(params.substr(1), final_byte);
                    return;
                }
                break;
            case 'n':
                if (params == "5") {
                    reply("\x1b[0n");
                    return;
                }
                if (params == "6" || params == "?6") {
                    reply(cursor_report(params == "?6"));
                    return;
                }
                break;
            case 'p':
                if (!params.empty() && params.ends_with('$')) {
                    mode_request(params);
                    return;
                }
                break;
            default: break;
        }
        feed(seq);
    }

    std::string_view primary_attributes() const {
        const std::string& type = f_.options.terminal_type;
        if (type == "vt220") return "\x1b[?62;1;2;6;22c";
        // A prefix match, so "xterm-256color" gets this answer as well. Types not named here fall
        // back to the last line.
        if (type.size() >= 5 && type.starts_with("xterm")) return "\x1b[?62;4;22c";
        return "\x1b[?1;2c";
    }

    std::string cursor_report(bool private_form) {
        // Text and cursor moves from earlier in the same chunk may still wait in feed_buffer, and
        // the report has to include them.
        sync_screen();
        const Grid& grid = active_grid(screen_);
        unsigned row = grid.cursor.row;
        unsigned col = grid.cursor.col;
        // At a pending wrap the cursor sits past the line end; it is reported
        // on the last column, as terminals do. One column past the right
        // margin is also where a move beyond the margin can put the cursor,
        // which stands there: only printing makes it wait to wrap.
        const unsigned end = line_extent(grid).second;
        const bool moved_past_margin = margins_active(grid) && col == grid.right_margin + 1u &&
                                       end == col && !grid.wrap_waits_at_margin;
        // With an end of 80 and the cursor waiting at column 80, col becomes 79 and is reported as
        // 80 once 1 is added. The test for 0 keeps the unsigned subtraction from wrapping.
        if (end > 0 && col >= end && !moved_past_margin) col = end - 1;
        if (grid.col_count > 0 && col >= grid.col_count) col = grid.col_count - 1u;
        // In origin mode the position counts from the scroll region's top
        // and the left margin.
        if (grid.origin_mode) {
            // With scroll_top 4, row 9 becomes 5 and is reported as 6. The minimum keeps a cursor
            // above the region or left of the margin from wrapping the unsigned values; it is
            // reported as 1.
            row -= std::min<unsigned>(row, grid.scroll_top);
            col -= std::min<unsigned>(col, grid.left_margin);
        }
        return std::string(private_form ? "\x1b[?" : "\x1b[") + std::to_string(row + 1) + ";" +
               std::to_string(col + 1) + "R";
    }

    // Removes the modes that the session's settings forbid and feeds the rest as one sequence.
    // With the alternate screen not allowed, "1049;25" and 'h' become ESC [ ? 2 5 h.
    void private_modes(std::string_view list, std::uint8_t final_byte) {
        std::string kept;
        bool any = false;
        for (;;) {
            auto semi = list.find(';');
            std::string_view field = list.substr(0, semi);
            // Only switching auto-wrap on is dropped; the host may still switch it off. The
            // alternate screen modes are dropped in both directions, so a reset does not arrive
            // without its set.
            bool drop = (field == "7" && final_byte == 'h' && !f_.options.line_wrap) ||
                        ((field == "47" || field == "1047" || field == "1049") && !f_.options.allow_alternate);
            if (!drop) {
                // The separator depends on any and not on kept being empty, because a kept field
                // can itself be empty.
                if (any) kept += ';';
                kept += field;
                any = true;
            }
            if (semi == std::string_view::npos) break;
            list.remove_prefix(semi + 1);
        }
        // When every mode was dropped, feeding nothing avoids a sequence with an empty parameter
        // list.
        if (!any) return;
        std::string seq = "\x1b[?" + kept;
        seq.push_back(static_cast<char>(final_byte));
        feed(seq);
    }

    void mode_request(std::string_view params) {
        bool private_mode = params.starts_with('?');
        while (params.starts_with('?')) params.remove_prefix(1);
        while (params.ends_with('$')) params.remove_suffix(1);
        auto mode = parse_decimal_65535(params);
        if (!mode) return;  // unreadable: swallowed
        // A mode set earlier in the same chunk has to show in the answer.
        sync_screen();
        int value = private_mode ? private_mode_value(screen_, *mode) : ansi_mode_value(screen_, *mode);
        // For "?2004$" with bracketed paste on, the reply is ESC [ ? 2004 ; 1 $ y. A mode that is
        // not recognised still gets a reply, with the value 0.
        reply(std::string(private_mode ? "\x1b[?" : "\x1b[") + std::to_string(*mode) + ";" + std::to_string(value) +
              "$y");
    }

    // ---- control strings -------------------------------------------------------------

    void string_byte(std::uint8_t b) {
        // The ESC was noted but not stored, as only the byte after it tells whether it terminates
        // the string.
        if (f_.string_escape) {
            f_.string_escape = false;
            if (b == '\\') {
                f_.sequence.push_back(ESC);
                f_.sequence.push_back('\\');
                finish_string(2);
                return;
            }
            // The string ends without a terminator, and the ESC held back opens a new sequence
            // that b continues. finish_string clears sequence and resets the state, so it has to
            // run before the two lines that follow it.
            finish_string(0);
            f_.sequence.assign(1, ESC);
            f_.state = FilterState::Escape;
            byte(b);
            return;
        }
        switch (b) {
            case BEL:
                f_.sequence.push_back(BEL);
                finish_string(1);
                return;
            case CAN:
            case SUB:
                // The first part begins with the ESC of the introducer. An ESC within the string
                // is not stored, so a different first byte means that an earlier part has already
                // been fed.
                if (f_.state == FilterState::ControlString &&
                    (f_.sequence.empty() || f_.sequence.front() != ESC))
                    feed_byte(b);  // the emulator holds part of it: let it abandon the string too
                to_ground();
                return;
            case ESC: f_.string_escape = true; return;
            default: break;
        }
        if (f_.state == FilterState::OscString) {
            // Bytes past the limit are dropped, but the string is still scanned to its end, so its
            // remainder does not appear as text on the screen.
            if (f_.sequence.size() < kOscLimit) f_.sequence.push_back(b);
            return;
        }
        // A long string goes to the emulator in parts, which bounds the memory held here. The
        // introducer travels with the first part and the terminator with the last.
        if (f_.sequence.size() >= kControlStringPart) {
            feed(f_.sequence);
            f_.sequence.clear();
        }
        f_.sequence.push_back(b);
    }

    // The string is complete; terminator_length bytes at its end are its
    // terminator (0 when another escape sequence ended it).
    void finish_string(std::size_t terminator_length) {
        // The kind is read before the state is reset, since it decides between feeding the rest
        // and interpreting an OSC.
        FilterState kind = f_.state;
        f_.state = FilterState::Ground;
        if (kind == FilterState::ControlString) {
            feed(f_.sequence);
            f_.sequence.clear();
            return;
        }
        Bytes seq;
        seq.swap(f_.sequence);
        handle_osc(seq, terminator_length);
        f_.sequence.swap(seq);
        f_.sequence.clear();
    }

    void handle_osc(const Bytes& seq, std::size_t terminator_length) {
        // For ESC ] 0 ; h i BEL the size is 7 and the terminator 1, so 4 bytes remain: "0;hi". The
        // check keeps the unsigned subtraction from wrapping on a shorter sequence.
        std::size_t payload_length = seq.size() >= 2 + terminator_length ? seq.size() - 2 - terminator_length : 0;
        std::string payload = utf8_lossy(as_text(std::span(seq).subspan(std::min<std::size_t>(2, seq.size()), payload_length)));
        std::string_view p = payload;
        auto semi = p.find(';');
        std::string_view command = p.substr(0, semi);
        std::string_view rest = semi == std::string_view::npos ? std::string_view{} : p.substr(semi + 1);
        if (command == "0" || command == "1" || command == "2") {
            // The sequence is fed as received, including its terminator; the repaired payload
            // serves only to choose the case.
            if (!f_.options.ignore_title) feed(seq);
            return;
        }
        if (command != "52") {
            feed(seq);
            return;
        }
        auto data_start = rest.find(';');
        // In "52;c;aGk=" the rest is "c;aGk=" and the data "aGk=", which decodes to "hi". The
        // field before the second semicolon is not looked at.
        std::string_view data = data_start == std::string_view::npos ? std::string_view{} : rest.substr(data_start + 1);
        if (data == "?") return;  // a clipboard read is never answered
        // Also catches strings cut at kOscLimit, whose data would be incomplete. The test comes
        // before decoding, which saves that work.
        if (seq.size() > kOsc52Limit) return;
        auto decoded = base64_decode(data);
        if (!decoded) return;
        std::string text = utf8_lossy(as_text(*decoded));
        if (f_.options.allow_osc52) {
            // Allowed writes are collected in order, including empty ones. Without permission only
            // non-empty text is offered, and a later one in the same output replaces an earlier
            // one.
            out_.clipboard_writes.push_back(std::move(text));
        } else if (!text.empty()) {
            out_.offered_clipboard = std::move(text);
        }
    }

    IncomingFilter& f_;
    EmulatorScreen& screen_;
    FilterOutput& out_;
    // Both values are derived from the character set when the Machine is built, so a changed
    // option takes effect with the next call.
    const int c1_class_;
    const bool line_controls_join_;
};

}  // namespace

IncomingFilter new_incoming_filter(FilterOptions options) {
    IncomingFilter filter;
    // The decoder is built before options is moved from, because it needs the name stored there.
    if (options.charset.kind == CharsetKind::Named) filter.decoder = NamedDecoder(options.charset.name);
    filter.options = std::move(options);
    return filter;
}

void filter_incoming_bytes(IncomingFilter& filter, std::span<const std::uint8_t> bytes, EmulatorScreen& screen,
                           FilterOutput& output) {
    Machine machine(filter, screen, output);
    machine.run(bytes);
    // run() leaves its last output in feed_buffer. After this call the screen is up to date except
    // for a cut-off character or an unfinished sequence, which wait in the filter.
    machine.sync_screen();
}

void filter_received_chunk(std::optional<WyseScoTranslator>& translator, IncomingFilter& filter,
                           std::span<const std::uint8_t> bytes, EmulatorScreen& screen, FilterOutput& output) {
    if (translator) {
        // Translation comes first, so the filter frames sequences in the translated bytes and not
        // in the received ones.
        Bytes translated = translate_wyse_sco(*translator, bytes);
        filter_incoming_bytes(filter, translated, screen, output);
    } else {
        filter_incoming_bytes(filter, bytes, screen, output);
    }
}

void apply_line_wrap_setting(const IncomingFilter& filter, EmulatorScreen& screen) {
    // Goes straight to the emulator, not through the filter. private_modes keeps the setting in
    // force by dropping the host's requests to turn auto-wrap on.
    if (!filter.options.line_wrap) feed_bytes(screen, std::string_view("\x1b[?7l"));
}

}  // namespace kv
