// The received-data road under arbitrary input: the first bytes choose the
// terminal type, character set and settings, the rest arrives in reads whose
// sizes come from the input too.
#include <cstddef>
#include <cstdint>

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
    auto translator = emulation_for_terminal_type(options.terminal_type, options.charset.kind == CharsetKind::Utf8);

    EmulatorScreen screen = new_screen(12, 40, 50);
    IncomingFilter filter = new_incoming_filter(options);
    apply_line_wrap_setting(filter, screen);
    for (std::size_t i = 0; i < size; i += step) {
        std::span<const std::uint8_t> chunk(data + i, std::min<std::size_t>(step, size - i));
        FilterOutput out;
        filter_received_chunk(translator, filter, chunk, screen, out);
    }
    (void)encode_outgoing_text(options.charset, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
