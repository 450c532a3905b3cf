// The "ssh-session" thread of a terminal tab on the built-in engine: logs
// in (questions asked in the terminal), opens the shell or command channel
// with a pseudo terminal, then moves typed bytes, output, window sizes and
// keepalives until the session ends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "config/session_profile.hpp"
#include "ssh/prompts.hpp"
#include "transport/connection.hpp"

namespace kv {

struct SessionEnd {
    bool failed = false;
    std::string text;
};

// Starts the thread; the handle's writer takes typed bytes and its control
// queue takes Resize and Close. The error is the system's sentence.
std::expected<ConnectionHandle, std::string> start_builtin_ssh(SessionProfile profile, std::uint16_t columns,
                                                               std::uint16_t rows, EventSender events);

// The thread's work; returns how the session ended.
SessionEnd run_ssh_session(const SessionProfile& profile, std::uint16_t columns, std::uint16_t rows,
                           const std::shared_ptr<SshSessionIo>& io);

// The body around it: makes the io record, runs the session, reports the end
// (a failure's text written to the terminal first, then Closed).
void ssh_session_thread(SessionProfile profile, std::uint16_t columns, std::uint16_t rows, EventSender events,
                        WriterReceiver input, Receiver<SshControl> control,
                        std::shared_ptr<StopEvent> input_ready = nullptr);

}  // namespace kv
