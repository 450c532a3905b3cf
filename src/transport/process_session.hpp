// Sessions that run a program on a pseudo terminal: local shells, the
// OpenSSH client (SSH2 sessions not on the built-in engine) and the sftp
// program; and the profile's pre-connect command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/session_profile.hpp"
#include "platform/process.hpp"
#include "transport/connection.hpp"

namespace kv {

struct ConnectRequest;

// A program on a pseudo terminal. Closing hangs it up (SIGHUP to its process
// group), stops its reader and writer, and leaves a thread of its own to kill
// it if it has not ended shortly after, then reap it; the caller never waits.
class ProcessTransport : public Transport {
public:
    // `order` is the writer thread's (WriterSink::order): what is sent is
    // written to the terminal at once while the writer has nothing to write.
    // `reports_flushes`: the reader is in packet mode (InputFlushed).
    ProcessTransport(std::shared_ptr<ChildProcess> child, UniqueFd master, std::shared_ptr<StopEvent> stop,
                     std::shared_ptr<WriteOrder> order = nullptr, bool reports_flushes = false,
                     std::shared_ptr<ReaderShare> reader = nullptr);
    void send(const WriterChannel& writer, std::span<const std::uint8_t> bytes, Outgoing what) override;
    void resize(std::uint16_t columns, std::uint16_t rows) override;
    void close() override;
    std::optional<int> exit_code() override;
    bool reports_input_flushes() const override { return reports_flushes_; }
    void transfer_running(bool running) override;
    ReaderRead read_for_reader(std::size_t most) override;
    bool wait_for_reader_input(std::chrono::steady_clock::time_point deadline, const EventReceiver& events) override;
    // The program; empty once closing took it.
    const std::shared_ptr<ChildProcess>& child() const { return child_; }

private:
    std::shared_ptr<ChildProcess> child_;
    UniqueFd master_;  // the terminal's master side, for resizing and writing
    std::shared_ptr<StopEvent> stop_;
    std::shared_ptr<WriteOrder> order_;
    bool reports_flushes_ = false;
    std::shared_ptr<ReaderShare> reader_;  // what the reader shares; optional
};

// Waits until every closed program has ended and been reaped, or the limit
// has passed; whether they all have. The program calls this before it ends,
// so no shell it hung up is left to finish (or to linger) after it.
bool wait_for_closed_programs(std::chrono::milliseconds limit = std::chrono::seconds(5));

// The program a pseudo-terminal session runs.
struct ProcessCommand {
    std::string program;  // looked up on the search path when it has no folder
    std::vector<std::string> arguments;
    std::vector<EnvChange> environment;  // applied in order to the inherited environment
    std::filesystem::path working_folder;
};

// The command, environment and working folder of an SSH2, SFTP or local
// shell session, or the sentence that says why it cannot start. The tab
// builds it once before it opens such a tab, so a bad setting shows at once.
std::expected<ProcessCommand, std::string> build_process_command(const SessionProfile& profile);

// Starts the session's program on a new pseudo terminal of the request's
// size, with reader and writer threads (kind Process).
std::expected<ConnectionHandle, std::string> connect_process(const ConnectRequest& request, const EventSender& events);

// Starts a command on a new pseudo terminal of rows by columns cells, with
// its reader and writer threads. Failures: the system's error text, or
// "Could not start the connection: " followed by it.
std::expected<ConnectionHandle, std::string> open_process_connection(const ProcessCommand& command, std::uint16_t rows,
                                                                     std::uint16_t columns, const EventSender& events);

// user@host, or the host alone without a user name (both trimmed).
std::string ssh_destination(const SessionProfile& profile);

// Appends the option arguments that ssh and sftp share.
void openssh_options(const SessionProfile& profile, std::vector<std::string>& args);

// Appends "-o" and KEY=VALUE when the value is not empty after trimming.
void push_ssh_option(std::vector<std::string>& args, std::string_view key, std::string_view value);

// A command the OpenSSH client runs through a shell, with the tokens that
// stand for values of the profile (%h and %n the host, %p the port, %r the
// user name when one is set) replaced by those values shell-quoted, so a
// host name cannot run commands. Other tokens, %% included, are left to the
// client.
std::string quote_openssh_command_tokens(std::string_view command, const SessionProfile& profile);

// Runs the pre-connect command (/bin/sh -c, streams to /dev/null, with the
// pairs of child_environment) and waits for it; nothing when the field is
// blank. Failures are sentences for the user.
inline constexpr std::chrono::seconds kPreConnectLimit{120};
std::expected<void, std::string> run_pre_connect(const SessionProfile& profile,
                                                 std::chrono::milliseconds limit = kPreConnectLimit);

// The SSH agent's pairs, then KELVARAN_SESSION, _HOST, _PORT, _USER and
// _PROTOCOL, then each KELVARAN_ pair again under the former prefix
// DROVAINE_. Scripts started for a tab get the same pairs.
std::vector<std::pair<std::string, std::string>> child_environment(const SessionProfile& profile);

// The shell a local session runs when the profile names none: $SHELL, else
// the user's entry in the password database, else /bin/sh.
std::string default_shell();

}  // namespace kv
