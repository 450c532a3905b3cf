#include "ssh/session_thread.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "ssh/channel.hpp"
#include "ssh/connect.hpp"
#include "ssh/forwarding.hpp"
#include "ssh/openssh_config.hpp"
#include "platform/process.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether the session's connection is a TCP socket (not, say, a proxy
// command's pipe), whose acknowledgements can be hurried.
bool is_tcp_socket(int fd) {
    int protocol = 0;
    socklen_t size = sizeof protocol;
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP;
}

std::string terminal_type_for(const std::string& type) {
    if (type == "ansi-bbs") return "ansi";
    if (type.empty()) return "xterm-256color";
    return type;
}

// The variables the shell gets from here: what the session's own lines and,
// unless the session ignores them, the OpenSSH configuration files name in
// SendEnv (from this program's environment) and SetEnv.
std::vector<std::pair<std::string, std::string>> session_environment(const SessionProfile& given,
                                                                     const ResolvedSshOptions& resolved,
                                                                     const SshSession& session) {
    EnvironmentOptions environment = resolved.environment;
    if (!resolved.profile.ssh_ignore_config) {
        OpenSshConfigTarget target;
        target.host = std::string(trim(given.hostname));
        target.hostname =
            session.effective_host_and_port(std::string(trim(resolved.profile.hostname)), resolved.profile.port).first;
        target.user = session.user_name().value_or(std::string(trim(resolved.profile.username)));
        if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) target.local_user = pw->pw_name;
        read_openssh_config_environment(default_openssh_config_files(), target, environment);
    }
    return environment_to_send(environment, environment_with({}));
}

}  // namespace

SessionEnd run_ssh_session(const SessionProfile& profile, std::uint16_t columns, std::uint16_t rows,
                           const std::shared_ptr<SshSessionIo>& io) {
    auto logged_in = connect_and_login(profile, io);
    if (!logged_in) return {true, logged_in.error()};
    SshSession session = logged_in->session;
    const SessionProfile& p = logged_in->options.profile;
    io->events.send(ConnectionEvent::Established{});
    ForwardSet forwards = open_forwards(session, p.forwards, io->events);

    std::optional<SshChannel> channel;
    std::optional<X11Forwarding> x11;
    if (p.no_shell) {
        send_terminal_text(io->events, "Forwarding only: no remote shell. Disconnect to stop forwarding.\n");
    } else {
        auto made = session.new_channel();
        if (!made) return {true, made.error().text()};
        channel.emplace(std::move(*made));
        if (auto r = channel->open_session(); !r) return {true, r.error().text()};
        if (p.request_pty)
            if (auto r = channel->request_pty(terminal_type_for(p.terminal_type), columns, rows); !r)
                return {true, r.error().text()};
        if (p.x11) {
            auto prepared = prepare_x11_forwarding();
            if (!prepared) {
                send_terminal_text(io->events, "X11 forwarding: cannot understand DISPLAY=" + prepared.error() + "\n");
            } else {
                if (!channel->request_x11(false, std::string("MIT-MAGIC-COOKIE-1"), x11_cookie_hex(*prepared),
                                          prepared->screen))
                    send_terminal_text(io->events, "X11 forwarding: the server refused it (X11Forwarding no?).\n");
                x11 = std::move(*prepared);
            }
        }
        // Before the shell or command starts, as ssh sends them; a name the
        // server does not accept is left out and the session goes on.
        for (const auto& [name, value] : session_environment(profile, logged_in->options, session))
            (void)channel->request_env(name, value);
        std::string command(trim(p.remote_command));
        auto started = command.empty() ? channel->request_shell() : channel->request_exec(command);
        if (!started) return {true, started.error().text()};
    }

    std::vector<std::uint8_t> buffer(32'768);
    Bytes typed;
    std::vector<pollfd> waiting;
    const int session_fd = session.socket();
    auto session_readable = [session_fd] {
        pollfd entry{session_fd, POLLIN, 0};
        return session_fd >= 0 && ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
    };
    Clock::time_point last_activity = Clock::now();
    const std::uint32_t keepalive = p.keepalive_seconds;
    auto close_channel = [&] {
        if (channel) (void)channel->close();
    };
    StopEvent* input_ready = io->input_ready.get();
    const bool tcp = is_tcp_socket(session_fd);
    bool server_sent = false;  // the last wait saw the session's socket readable
    for (;;) {
        bool active = false;
        // Cleared before the queues are read: whatever the tab sends after
        // this signals it again and ends the wait below.
        if (input_ready) input_ready->clear();
        // Control messages first: a Close ends the session before any bytes
        // typed in the same pass are written.
        while (auto message = io->control.try_recv()) {
            if (auto* resize = std::get_if<SessionControl::Resize>(&message->value)) {
                io->pending_resize = *resize;
            } else {
                close_channel();
                return {false, "Disconnected"};
            }
        }
        if (io->control.disconnected()) {
            close_channel();
            return {false, "Disconnected"};
        }
        if (auto resize = std::exchange(io->pending_resize, std::nullopt); resize && channel)
            (void)channel->change_pty_size(resize->columns, resize->rows);

        // Typed bytes go out as the channel's window takes them; the rest
        // waits for the next pass, so a shell that does not read holds up
        // nothing else.
        const std::size_t typed_before = typed.size();
        typed.insert(typed.end(), io->held_back.begin(), io->held_back.end());
        io->held_back.clear();
        while (auto chunk = io->input.try_recv()) typed.insert(typed.end(), chunk->begin(), chunk->end());
        if (typed.size() != typed_before) last_activity = Clock::now();
        if (!channel) typed.clear();
        if (!typed.empty()) {
            auto written = channel->write_some(typed);
            if (!written) return {true, "Write failed: " + written.error().text};
            typed.erase(typed.begin(), typed.begin() + static_cast<std::ptrdiff_t>(*written));
        }

        accept_forwarded_connections(session, forwards, p.agent_forward, active, channel ? &*channel : nullptr,
                                     x11 ? &*x11 : nullptr);
        pump_connections(forwards.connections, buffer, active, x11 ? &*x11 : nullptr, session_readable);

        if (channel) {
            for (bool from_stderr : {false, true}) {
                for (;;) {
                    auto n = channel->read_nonblocking(buffer, from_stderr);
                    if (!n) return {true, "Connection lost: " + n.error().text()};
                    if (*n == 0) break;
                    last_activity = Clock::now();
                    active = true;
                    if (!io->events.send(ConnectionEvent::Data{Bytes(buffer.begin(), buffer.begin() + *n)}))
                        return {false, "Disconnected"};
                }
            }
            if (channel->is_eof() || channel->is_closed()) {
                auto status = channel->exit_status();
                for (int i = 0; !status && i < 50 && !channel->is_closed(); ++i) {
                    std::this_thread::sleep_for(2ms);
                    status = channel->exit_status();
                }
                close_channel();
                if (status && *status != 0) return {false, "Disconnected (exit status " + std::to_string(*status) + ")"};
                return {false, "Disconnected"};
            }
        }
        // A pass that moved nothing may have read no channel at all (a
        // forward-only session between connections, or every channel held
        // back by its socket): what the server sent is taken in here, or it
        // would end every wait at once.
        if (!active && server_sent) session.take_input();
        // What the server sent is acknowledged at once, not with the delay
        // the system keeps for a connection that also sends (our window
        // adjustments and forwarded bytes make it look interactive): a
        // sender held to our acknowledgements (OpenSSH's sshd under BBR paces
        // itself by them) then keeps streaming instead of waiting on timers,
        // which cost it more CPU than our reads (about 10 % of sshd's time
        // in a 1 GB forward on two cores).
        if (server_sent && tcp) {
            int on = 1;
            (void)::setsockopt(session_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        }
        // Bytes a channel took in while another one was read count as
        // activity: they are served in the next pass, not after a wait.
        if (!active && (forwards_have_data(forwards) || (channel && channel->readable_now() > 0))) active = true;
        if (!active) session.flush_output();
        // Every pass ends with a look at what is ready, so the next one reads
        // and accepts only there; an idle pass waits up to 8 ms, waking as
        // soon as the server, a listener or a forwarded socket can go on, or
        // the tab sends.
        waiting.clear();
        waiting.push_back({session_fd, POLLIN, 0});
        if (input_ready) waiting.push_back({input_ready->fd(), POLLIN, 0});
        const std::size_t own_entries = waiting.size();
        add_forward_poll_entries(forwards, waiting);
        if (session_fd < 0 || ::poll(waiting.data(), waiting.size(), active ? 0 : 8) < 0) {
            // Nothing could be learnt: the next pass tries everything.
            if (!active) std::this_thread::sleep_for(8ms);
            for (pollfd& entry : waiting) entry.revents = entry.events;
        }
        server_sent = (waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        take_forward_poll_results(forwards, std::span(waiting).subspan(own_entries));
        if (!session.is_connected()) return {true, "Connection lost"};
        if (keepalive != 0 && Clock::now() - last_activity >= std::chrono::seconds(keepalive)) {
            (void)session.send_keepalive();
            last_activity = Clock::now();
        }
    }
}

void ssh_session_thread(SessionProfile profile, std::uint16_t columns, std::uint16_t rows, EventSender events,
                        WriterReceiver input, Receiver<SshControl> control, std::shared_ptr<StopEvent> input_ready) {
    auto io = std::make_shared<SshSessionIo>();
    io->events = events;
    io->input = std::move(input);
    io->control = std::move(control);
    io->input_ready = std::move(input_ready);
    SessionEnd end = run_ssh_session(profile, columns, rows, io);
    if (end.failed && end.text != "Disconnected") send_terminal_text(events, "\n" + end.text + "\n");
    events.send(ConnectionEvent::Closed{end.text});
}

std::expected<ConnectionHandle, std::string> start_builtin_ssh(SessionProfile profile, std::uint16_t columns,
                                                               std::uint16_t rows, EventSender events) {
    auto [writer, input] = make_writer_channel();
    auto [control_sender, control] = channel<SshControl>();
    auto input_ready = StopEvent::make();
    if (!input_ready) return std::unexpected(input_ready.error());
    auto state = std::make_shared<
        std::tuple<SessionProfile, EventSender, WriterReceiver, Receiver<SshControl>, std::shared_ptr<StopEvent>>>(
        clone_session_profile(profile), events, std::move(input), std::move(control), *input_ready);
    auto thread = spawn_thread(
        "ssh-session",
        [state, columns, rows] {
            auto& [p, ev, in, ctl, ready] = *state;
            ssh_session_thread(std::move(p), columns, rows, ev, std::move(in), std::move(ctl), std::move(ready));
        },
        [events](const std::string& failure) { events.send(ConnectionEvent::Closed{failure}); });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    return ConnectionHandle(std::move(writer),
                            std::make_unique<EngineTransport>(std::move(control_sender), std::move(*input_ready)));
}

}  // namespace kv
