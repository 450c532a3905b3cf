// Login questions asked in the terminal of a tab: the question goes to the
// tab as received data, the answer is read from the bytes the user types.
// Also the one way the engine writes its own messages into a terminal.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/session.hpp"
#include "transport/connection.hpp"

namespace kv {

// Resize (columns, rows) or Close (stop the session).
using SshControl = SessionControl;

// The queues of one tab as the login prompts and the session thread see
// them. Used on one thread only.
struct SshSessionIo {
    EventSender events;
    WriterReceiver input;
    Receiver<SshControl> control;
    // Typed bytes a prompt did not take (the rest of a pasted block): they go
    // to the next prompt, or to the server once the session runs.
    std::deque<std::uint8_t> held_back;
    // The latest window size seen while a prompt waited.
    std::optional<SessionControl::Resize> pending_resize;
    // Signalled by the tab after each send and message (none: the session
    // thread finds them at its next pass).
    std::shared_ptr<StopEvent> input_ready;
};

// Sends the text as one Data event, every LF turned into CR LF; a tab that
// is gone is ignored.
void send_terminal_text(const EventSender& events, std::string_view text);

inline constexpr std::size_t kPromptLineMax = 4096;

// Writes the prompt and reads one line: backspace, Ctrl+U and escape
// sequences are edited away, echo only when asked. Errors: "Login cancelled"
// (Ctrl+C, Ctrl+D) and "Disconnected" (Close, or a queue whose senders are gone).
std::expected<std::string, std::string> read_prompt_line(SshSessionIo& io, std::string_view prompt, bool echo);

// The callback libssh asks for passphrases: "PROMPT " read with libssh's echo flag.
AuthPromptCallback answer_auth_prompt(std::shared_ptr<SshSessionIo> io);

}  // namespace kv
