/*
 * Asks questions in the terminal tab during login and reads the answers from the same input the
 * session uses. Prompts and echo go out as Data events; keystrokes come in through held_back,
 * which is refilled from the input channel, while the control channel is watched for a disconnect.
 * The line buffer is wiped on the ways out because an answer may be a password. Bytes after the
 * end of the line stay in held_back for whoever reads next.
 */
#include "ssh/prompts.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "core/secret.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

bool is_letter(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

}  // namespace

void send_terminal_text(const EventSender& events, std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // A terminal needs CR as well as LF to start the next line at the left edge, so callers
        // pass LF alone.
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    if (out.empty()) return;
    events.send(ConnectionEvent::Data{Bytes(out.begin(), out.end())});
}

std::expected<std::string, std::string> read_prompt_line(SshSessionIo& io, std::string_view prompt, bool echo) {
    using namespace std::chrono_literals;
    send_terminal_text(io.events, prompt);
    std::vector<std::uint8_t> line;
    line.reserve(kPromptLineMax);  // never moved, so no copy is left behind unwiped
    bool escape = false;
    for (;;) {
        // Looked at before every byte, so a disconnect wins over typed input. A resize does not
        // end the prompt; the latest is kept in pending_resize. Every other message counts as a
        // disconnect.
        if (auto message = io.control.try_recv()) {
            if (auto* resize = std::get_if<SessionControl::Resize>(&message->value)) {
                io.pending_resize = *resize;
                continue;
            }
            wipe(line);
            return std::unexpected("Disconnected");
        }
        if (io.control.disconnected()) {
            wipe(line);
            return std::unexpected("Disconnected");
        }
        if (io.held_back.empty()) {
            // The wait is short so that control messages are noticed while the user types nothing;
            // a timeout simply goes round again.
            auto buffer = io.input.recv_timeout(100ms);
            if (buffer) {
                io.held_back.insert(io.held_back.end(), buffer->begin(), buffer->end());
                wipe(*buffer);
            } else if (io.input.disconnected()) {
                wipe(line);
                return std::unexpected("Disconnected");
            }
            continue;
        }
        // Each byte taken is overwritten where it was held: it may be part
        // of a secret.
        std::uint8_t b = std::exchange(io.held_back.front(), std::uint8_t{0});
        io.held_back.pop_front();
        if (escape) {
            // Skips a key's escape sequence up to its first letter or "~", so the up arrow (ESC [
            // A) leaves nothing in the answer.
            if (is_letter(b) || b == '~') escape = false;
            continue;
        }
        switch (b) {
            case 3:
            case 4:
                send_terminal_text(io.events, "^C\n");
                wipe(line);
                return std::unexpected("Login cancelled");
            case 8:
            case 127:
                if (!line.empty()) {
                    // pop_back only shortens the vector, so the byte is cleared first.
                    line.back() = 0;
                    line.pop_back();
                    if (echo) send_terminal_text(io.events, "\b \b");
                }
                break;
            case 10:
            case 13: {
                send_terminal_text(io.events, "\n");
                // CR LF counts as one line end; a leftover LF would answer the next prompt with an
                // empty line.
                if (b == 13 && !io.held_back.empty() && io.held_back.front() == 10) io.held_back.pop_front();
                std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
                wipe(line);
                return text;
            }
            case 21:
                if (echo) {
                    std::string erase;
                    for (std::size_t i = 0; i < line.size(); ++i) erase += "\b \b";
                    send_terminal_text(io.events, erase);
                }
                wipe(line);
                break;
            case 27:
                escape = true;
                break;
            default:
                if (b < 32) break;
                // Further bytes are dropped: growing past the reserved size would move the buffer.
                if (line.size() >= kPromptLineMax) break;
                line.push_back(b);
                if (echo) send_terminal_text(io.events, std::string(1, static_cast<char>(b)));
                break;
        }
    }
}

AuthPromptCallback answer_auth_prompt(std::shared_ptr<SshSessionIo> io) {
    // Holding the shared pointer keeps the session's channels alive as long as the callback. A
    // disconnect or a cancelled prompt becomes a fatal error.
    return [io](const std::string& prompt, bool echo, bool, const std::optional<std::string>&) -> SshResult<std::string> {
        auto line = read_prompt_line(*io, prompt + " ", echo);
        if (!line) return std::unexpected(SshError::fatal(line.error()));
        std::string answer = std::move(*line);
        wipe(*line);
        return answer;
    };
}

}  // namespace kv
