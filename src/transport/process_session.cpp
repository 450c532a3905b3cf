#include "transport/process_session.hpp"

#include <signal.h>

#include "transport/child_process.hpp"
#include "transport/pty.hpp"

namespace kv {

std::expected<ConnectionHandle, std::string> open_process_connection(const ProcessCommand& command, std::uint16_t rows,
                                                                     std::uint16_t columns, const EventSender& events) {
    auto stop = StopEvent::make();
    if (!stop) return std::unexpected(stop.error());
    auto pty = open_pseudo_terminal(rows, columns);
    if (!pty) return std::unexpected(pty.error());

    ChildSpec spec;
    spec.program = command.program;
    spec.argv.push_back(command.program);
    spec.argv.insert(spec.argv.end(), command.arguments.begin(), command.arguments.end());
    spec.env = command.environment;
    if (!command.working_folder.empty()) spec.working_dir = command.working_folder;
    spec.terminal = pty->slave_path;
    auto child = ChildProcess::start(spec);
    if (!child) return std::unexpected("Could not start the connection: " + child.error());

    UniqueFd for_reader = pty->master.duplicate();
    UniqueFd for_writer = for_reader ? pty->master.duplicate() : UniqueFd();
    if (!for_reader || !for_writer) {
        std::string error = last_os_error();
        (*child)->signal(SIGKILL);
        (*child)->wait();
        return std::unexpected(error);
    }
    start_reader_thread(ReaderSource{std::move(for_reader), *stop, *child}, events);
    WriterChannel writer = start_writer_thread(WriterSink{std::move(for_writer), *stop});
    return ConnectionHandle(std::move(writer),
                            ConnectionHandle::Process{std::move(*child), std::move(pty->master), std::move(*stop)});
}

}  // namespace kv
