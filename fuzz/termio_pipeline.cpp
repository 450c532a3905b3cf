// The received-data road under arbitrary input: the first bytes choose the
// terminal type, character set and settings, the rest arrives in reads whose
// size comes from the input too; any split must give what one read gives.
#include <cstddef>
#include <cstdint>

#include "screen_compare.hpp"
#include "termio/incoming_filter.hpp"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static const char* const kTypes[] = {"xterm-256color", "vt220", "wy60", "scoansi"};
    static const char* const kEncodings[] = {"UTF-8", "cp437", "latin1", "ISO-8859-2", "Shift_JIS", "UTF-16LE",
                                             "windows-1252", "gb18030"};
    const std::uint8_t mode = data[0];
    const std::uint8_t flags = data[1];
    const std::uint8_t step = static_cast<std::uint8_t>(data[2] | 1);
    data += 3;
    size -= 3;

    FilterOptions options;
    options.terminal_type = kTypes[mode & 3];
    options.charset = charset_from_name(kEncodings[(mode >> 2) & 7]);
    options.ansi_bbs = flags & 0x01;
    options.translate_cr = flags & 0x02;
    options.strip_high_bit = flags & 0x04;
    options.ignore_title = flags & 0x08;
    options.allow_osc52 = flags & 0x10;
    options.allow_alternate = flags & 0x20;
    options.line_wrap = flags & 0x40;
    if (flags & 0x80) options.answerback = {'o', 'k'};

    // The same input in reads of `step` bytes and in one read must leave the
    // same screen, answers, clipboard texts and log.
    struct Run {
        EmulatorScreen screen = new_screen(12, 40, 50);
        FilterOutput out;
    };
    auto run = [&](std::size_t read_size) {
        Run r;
        auto t = emulation_for_terminal_type(options.terminal_type, options.charset.kind == CharsetKind::Utf8);
        IncomingFilter filter = new_incoming_filter(options);
        apply_line_wrap_setting(filter, r.screen);
        for (std::size_t i = 0; i < size; i += read_size)
            filter_received_chunk(t, filter, std::span(data + i, std::min(read_size, size - i)), r.screen, r.out);
        return r;
    };
    Run split = run(step);
    Run whole = run(size == 0 ? 1 : size);
    const Grid& a = active_grid(split.screen);
    const Grid& b = active_grid(whole.screen);
    if (!same_rows(split.screen, a.rows, whole.screen, b.rows) || !(a.cursor == b.cursor) ||
        split.out.replies != whole.out.replies || split.out.log_text != whole.out.log_text || split.out.clipboard_writes != whole.out.clipboard_writes ||
        split.out.offered_clipboard != whole.out.offered_clipboard || split.screen.title != whole.screen.title)
        __builtin_trap();
    (void)encode_outgoing_text(options.charset, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
