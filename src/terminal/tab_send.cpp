/*
 * Carries typed and pasted input from a tab to its host. Typed input is first handed to the
 * recorder, then sent; a paste is sent without being recorded. Both end in send_to_connection,
 * which may also echo the bytes locally, except for a paste to a remote desktop or one paced by
 * the profile, which is queued in the tab as lines.
 */
#include "terminal/tab.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "transport/connection.hpp"

namespace kv {

namespace {

constexpr std::uint8_t ESC = 0x1B;

// A typed Enter is a lone CR, so the echo adds the LF that moves to the next row: "a\r" becomes
// "a\r\n".
Bytes with_crlf(std::span<const std::uint8_t> bytes) {
    Bytes out;
    out.reserve(bytes.size() + 4);
    for (std::uint8_t b : bytes) {
        out.push_back(b);
        if (b == '\r') out.push_back('\n');
    }
    return out;
}

// Every CR LF as LF.
std::string lf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') out += text[i];
    return out;
}

}  // namespace

// Bytes are dropped, not queued, while a transfer runs, since they would mix with its protocol
// data.
void send_to_connection(TerminalTab& tab, std::span<const std::uint8_t> bytes) {
    if (tab.remote_desktop || tab.state != TabState::Connected || tab.transfer) return;
    if (tab.connection) {
        send_bytes(*tab.connection, bytes);
        tab.last_send = tab.now();
    }
    if (tab.profile.local_echo) process_received_data(tab, with_crlf(bytes));
}

void send_text(TerminalTab& tab, std::string_view text) {
    // Recorded before sending: the recorder reads where the transcript ends, and a local echo is
    // processed during the send.
    record_input(tab, RecordedInput{RecordedInput::Text{std::string(text)}});
    send_to_connection(tab, encode_outgoing_text(tab.outgoing_charset, text));
}

void send_typed_bytes(TerminalTab& tab, std::span<const std::uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // An arrow key such as ESC [ A is therefore recorded as bytes, plain "ls" as text.
    if (is_valid_utf8(text) && text.find(static_cast<char>(ESC)) == std::string_view::npos)
        record_input(tab, RecordedInput{RecordedInput::Text{std::string(text)}});
    else
        record_input(tab, RecordedInput{RecordedInput::Bytes{Bytes(bytes.begin(), bytes.end())}});
    send_to_connection(tab, bytes);
}

void paste_text(TerminalTab& tab, std::string_view pasted) {
    if (tab.remote_desktop) {
        tab.remote_desktop->type_text(pasted);
        return;
    }
    std::string text = lf_line_ends(pasted);
    const SessionProfile& p = tab.profile;

    if (mode_set(tab.screen, kModeBracketedPaste) && !p.ignore_bracketed) {
        // Without ESC the text cannot contain the closing ESC [ 201 ~ and end the bracket early.
        std::erase(text, static_cast<char>(ESC));
        std::ranges::replace(text, '\n', '\r');
        Bytes framed{ESC, '[', '2', '0', '0', '~'};
        Bytes body = encode_outgoing_text(tab.outgoing_charset, text);
        framed.insert(framed.end(), body.begin(), body.end());
        framed.insert(framed.end(), {ESC, '[', '2', '0', '1', '~'});
        send_to_connection(tab, framed);
        return;
    }

    if (p.char_delay_ms != 0 || p.line_delay_ms != 0 || !p.paste_prompt.empty()) {
        // "a\n\nb" queues "a\r", "\r" and "b"; the final LF is set aside so that "a\n" queues just
        // "a\r".
        const bool trailing_lf = text.ends_with('\n');
        std::string_view rest(text);
        if (trailing_lf) rest.remove_suffix(1);
        while (true) {
            std::size_t lf = rest.find('\n');
            const bool last = lf == std::string_view::npos;
            Bytes line = encode_outgoing_text(tab.outgoing_charset, rest.substr(0, last ? rest.size() : lf));
            if (!last || trailing_lf) line.push_back('\r');
            if (!line.empty()) tab.paste_lines.push_back(std::move(line));
            if (last) break;
            rest.remove_prefix(lf + 1);
        }
        tab.paste_next_at = tab.now();
        return;
    }

    std::ranges::replace(text, '\n', '\r');
    send_to_connection(tab, encode_outgoing_text(tab.outgoing_charset, text));
}

}  // namespace kv
