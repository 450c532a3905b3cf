#include "transport/process_session.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "config/enums.hpp"
#include "core/shell_words.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"
#include "config/field_parsers.hpp"
#include "transport/child_process.hpp"
#include "transport/connect.hpp"
#include "transport/pty.hpp"
#include "transport/ssh_services.hpp"

namespace kv {

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

// How long a closed program has after its hang-up before it is killed.
constexpr std::chrono::milliseconds kHangupGrace{1'000};

// The count of closed programs whose reaper has not finished.
struct ClosingPrograms {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t pending = 0;
};

// Never destroyed: a reaper may still run while the program's statics go.
ClosingPrograms& closing_programs() {
    static ClosingPrograms* programs = new ClosingPrograms;
    return *programs;
}

// Kills a closed program that did not end after its hang-up, then reaps it
// and counts it off.
void finish_closed_child(const std::shared_ptr<ChildProcess>& child, ClosingPrograms& closing) {
    if (!child->wait_for(kHangupGrace)) {
        child->signal(SIGKILL);
        child->wait();
    }
    std::lock_guard lock(closing.mutex);
    if (--closing.pending == 0) closing.done.notify_all();
}

// Calls f with each line of the text (split at LF, a CR before it dropped).
template <class F>
void for_each_line(std::string_view text, F f) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// Whether an ssh_config line ("Key=value" or "Key value") sets an option
// whose value a shell runs.
bool is_command_option(std::string_view line) {
    std::size_t end = line.find_first_of("= \t");
    std::string key = ascii_lower(line.substr(0, end));
    return key == "proxycommand" || key == "localcommand" || key == "knownhostscommand" || key == "remotecommand";
}

// Keeps the last change of each variable, in the order of those last
// changes, so the list can be applied as a set.
std::vector<EnvChange> last_change_wins(std::vector<EnvChange> changes) {
    std::vector<EnvChange> out;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        bool later = std::any_of(out.begin(), out.end(), [&](const EnvChange& c) { return c.name == it->name; });
        if (!later) out.push_back(std::move(*it));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string terminal_name(const SessionProfile& profile) {
    if (profile.terminal_type.empty()) return "xterm-256color";
    if (profile.terminal_type == "ansi-bbs") return "ansi";
    return profile.terminal_type;
}

std::vector<std::string> ssh_arguments(const SessionProfile& p) {
    std::vector<std::string> args;
    if (p.no_shell)
        args.push_back("-N");
    else
        args.push_back(p.request_pty ? "-tt" : "-T");
    openssh_options(p, args);
    args.push_back("-p");
    args.push_back(std::to_string(p.port));
    if (p.gssapi) {
        args.push_back("-o");
        args.push_back("GSSAPIAuthentication=yes");
        if (p.gssapi_delegate) {
            args.push_back("-o");
            args.push_back("GSSAPIDelegateCredentials=yes");
        }
    }
    if (p.agent_forward) args.push_back("-A");
    if (p.x11) args.push_back(p.x11_trusted ? "-Y" : "-X");
    for_each_line(p.forwards, [&](std::string_view line) {
        if (blank(line)) return;
        if (auto forward = parse_forwards(trim(line))) {
            static constexpr const char* kFlags[] = {"-L", "-R", "-D"};
            args.push_back(kFlags[static_cast<int>(forward->kind)]);
            args.push_back(forward->address);
        }
    });
    if (p.keepalive_seconds != 0) {
        args.push_back("-o");
        args.push_back("ServerAliveInterval=" + std::to_string(p.keepalive_seconds));
    }
    args.push_back("--");
    args.push_back(ssh_destination(p));
    if (!p.no_shell && !blank(p.remote_command)) args.emplace_back(trim(p.remote_command));
    return args;
}

std::vector<std::string> sftp_arguments(const SessionProfile& p) {
    std::vector<std::string> args{"-P", std::to_string(p.port)};
    openssh_options(p, args);
    args.push_back("--");
    std::string destination = ssh_destination(p);
    if (!blank(p.sftp_remote)) destination += ":" + std::string(trim(p.sftp_remote));
    args.push_back(destination);
    return args;
}

std::string exit_code_text(int code) {
    auto value = static_cast<std::uint32_t>(code);
    if (value & 0x8000'0000u) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", value);
        return buf;
    }
    return std::to_string(code);
}

std::string duration_text(std::chrono::milliseconds limit) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (seconds >= 60 && seconds % 60 == 0) {
        auto minutes = seconds / 60;
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

std::string default_shell() {
    if (auto shell = env_var("SHELL", true)) return *shell;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16'384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
        found->pw_shell[0] != '\0')
        return found->pw_shell;
    return "/bin/sh";
}

std::string ssh_destination(const SessionProfile& profile) {
    std::string host(trim(profile.hostname));
    if (blank(profile.username)) return host;
    return std::string(trim(profile.username)) + "@" + host;
}

void push_ssh_option(std::vector<std::string>& args, std::string_view key, std::string_view value) {
    std::string_view v = trim(value);
    if (v.empty()) return;
    args.push_back("-o");
    args.push_back(std::string(key) + "=" + std::string(v));
}

std::string quote_openssh_command_tokens(std::string_view command, const SessionProfile& profile) {
    // The client expands tokens again in what it is given, so a "%" inside
    // an inserted value is written as "%%".
    auto value = [](std::string_view v) {
        std::string quoted = shell_quote(v);
        std::string out;
        for (char c : quoted) {
            out.push_back(c);
            if (c == '%') out.push_back('%');
        }
        return out;
    };
    std::string host(trim(profile.hostname));
    std::string out;
    for (std::size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (c != '%' || i + 1 >= command.size()) {
            out.push_back(c);
            continue;
        }
        char token = command[++i];
        if (token == 'h' || token == 'n')
            out += value(host);
        else if (token == 'p')
            out += std::to_string(profile.port);
        else if (token == 'r' && !blank(profile.username))
            out += value(trim(profile.username));
        else {
            out.push_back('%');
            out.push_back(token);
        }
    }
    return out;
}

void openssh_options(const SessionProfile& p, std::vector<std::string>& args) {
    if (auto algorithms = ssh_services().openssh_algorithm_args) {
        auto extra = algorithms(p);
        args.insert(args.end(), extra.begin(), extra.end());
    }
    for_each_line(p.ssh_options, [&](std::string_view line) {
        std::string_view trimmed = trim(line);
        if (trimmed.empty()) return;
        args.push_back("-o");
        args.push_back(is_command_option(trimmed) ? quote_openssh_command_tokens(trimmed, p) : std::string(trimmed));
    });
    auto file = [](const std::string& text) { return blank(text) ? std::string() : expand_home_trimmed(text).string(); };
    push_ssh_option(args, "IdentityFile", file(p.identity_file));
    push_ssh_option(args, "CertificateFile", file(p.certificate_file));
    push_ssh_option(args, "PreferredAuthentications", p.auth_order);
    push_ssh_option(args, "ProxyJump", p.proxy_jump);
    push_ssh_option(args, "ProxyCommand", quote_openssh_command_tokens(trim(p.proxy_command), p));
    push_ssh_option(args, "KexAlgorithms", p.kex);
    push_ssh_option(args, "Ciphers", p.ciphers);
    push_ssh_option(args, "MACs", p.macs);
    push_ssh_option(args, "HostKeyAlgorithms", p.host_algorithms);
    if (p.compression) args.push_back("-C");
}

std::expected<ProcessCommand, std::string> build_process_command(const SessionProfile& p) {
    ProcessCommand command;
    switch (p.protocol) {
        case Protocol::Ssh2:
            command.program = "ssh";
            command.arguments = ssh_arguments(p);
            break;
        case Protocol::Sftp:
            command.program = "sftp";
            command.arguments = sftp_arguments(p);
            break;
        case Protocol::LocalShell: {
            command.program = blank(p.shell) ? default_shell() : expand_home(p.shell).string();
            auto words = split_shell_words(p.shell_args);
            if (!words) return std::unexpected("The shell arguments have an unmatched quote.");
            command.arguments = std::move(*words);
            break;
        }
        default:
            return std::unexpected("This protocol does not use a pseudo-terminal.");
    }

    std::vector<EnvChange> env;
    env.push_back({"TERM", terminal_name(p)});
    if (auto agent = ssh_services().agent_environment)
        for (auto& [name, value] : agent()) env.push_back({name, value});
    env.push_back({"COLUMNS", std::nullopt});
    env.push_back({"LINES", std::nullopt});
    if (p.protocol == Protocol::LocalShell) {
        for_each_line(p.environment, [&](std::string_view line) {
            std::string_view trimmed = trim(line);
            std::size_t eq = trimmed.find('=');
            if (eq == std::string_view::npos) return;
            std::string_view name = trim(trimmed.substr(0, eq));
            if (name.empty()) return;
            env.push_back({std::string(name), std::string(trimmed.substr(eq + 1))});
        });
    }
    command.environment = last_change_wins(std::move(env));

    command.working_folder = blank(p.working_directory) ? home_dir() : expand_home(p.working_directory);
    std::error_code ec;
    if (!std::filesystem::is_directory(command.working_folder, ec))
        return std::unexpected("Working directory does not exist: " + command.working_folder.string());
    return command;
}

ProcessTransport::ProcessTransport(std::shared_ptr<ChildProcess> child, UniqueFd master, std::shared_ptr<StopEvent> stop,
                                   std::shared_ptr<WriteOrder> order, bool reports_flushes,
                                   std::shared_ptr<ReaderShare> reader)
    : child_(std::move(child)),
      master_(std::move(master)),
      stop_(std::move(stop)),
      order_(std::move(order)),
      reports_flushes_(reports_flushes),
      reader_(std::move(reader)) {}

void ProcessTransport::transfer_running(bool running) {
    if (reader_) reader_->set_transfer_running(running);
}

ReaderRead ProcessTransport::read_for_reader(std::size_t most) {
    return reader_ ? reader_->read_for_reader(most) : ReaderRead::None;
}

bool ProcessTransport::wait_for_reader_input(std::chrono::steady_clock::time_point deadline,
                                             const EventReceiver& events) {
    return reader_ && reader_->wait_for_input(deadline, events);
}

void ProcessTransport::send(const WriterChannel& writer, std::span<const std::uint8_t> bytes, Outgoing what) {
    if (bytes.empty()) return;
    if (order_ && master_)
        order_->send(master_.get(), writer, bytes);
    else
        Transport::send(writer, bytes, what);
}

void ProcessTransport::resize(std::uint16_t columns, std::uint16_t rows) {
    if (master_) resize_pseudo_terminal(master_.get(), rows, columns);  // an error is ignored
}

void ProcessTransport::close() {
    std::shared_ptr<ChildProcess> child = std::move(child_);
    // Hang up first: programs started by the child may hold the terminal, so
    // the reader is stopped instead of waiting for its end.
    if (child) child->signal_group(SIGHUP);
    if (stop_) stop_->signal();
    master_.reset();
    if (!child || child->has_exited()) return;
    ClosingPrograms& closing = closing_programs();
    {
        std::lock_guard lock(closing.mutex);
        ++closing.pending;
    }
    auto thread = spawn_thread("process-reaper", [child, &closing] { finish_closed_child(child, closing); });
    if (thread) {
        thread->detach();
    } else {
        child->signal(SIGKILL);
        finish_closed_child(child, closing);
    }
}

bool wait_for_closed_programs(std::chrono::milliseconds limit) {
    ClosingPrograms& closing = closing_programs();
    std::unique_lock lock(closing.mutex);
    return closing.done.wait_for(lock, limit, [&] { return closing.pending == 0; });
}

std::optional<int> ProcessTransport::exit_code() {
    if (!child_) return std::nullopt;
    return child_->exit_code();
}

std::expected<ConnectionHandle, std::string> open_process_connection(const ProcessCommand& command, std::uint16_t rows,
                                                                     std::uint16_t columns, const EventSender& events) {
    auto stop = StopEvent::make();
    if (!stop) return std::unexpected(stop.error());
    auto pty = open_pseudo_terminal(rows, columns);
    if (!pty) return std::unexpected(pty.error());

    ChildLaunch launch;
    launch.program = command.program;
    launch.argv.push_back(command.program);
    launch.argv.insert(launch.argv.end(), command.arguments.begin(), command.arguments.end());
    launch.env = command.environment;
    if (!command.working_folder.empty()) launch.working_dir = command.working_folder;
    launch.terminal = pty->slave_path;
    auto child = ChildProcess::start(launch);
    if (!child) return std::unexpected("Could not start the connection: " + child.error());

    UniqueFd for_reader = pty->master.duplicate();
    UniqueFd for_writer = for_reader ? pty->master.duplicate() : UniqueFd();
    if (!for_reader || !for_writer) {
        std::string error = last_os_error();
        (*child)->signal(SIGKILL);
        (*child)->wait();
        return std::unexpected(error);
    }
    // Packet mode tells the reader when the program flushes its input.
    int on = 1;
    const bool packet_mode = ::ioctl(pty->master.get(), TIOCPKT, &on) == 0;
    // The echo of what is typed may be read on the tab's thread.
    auto share = std::make_shared<ReaderShare>(true);
    start_reader_thread(ReaderSource{std::move(for_reader), *stop, *child, packet_mode, share}, events);
    auto order = std::make_shared<WriteOrder>();
    WriterChannel writer = start_writer_thread(WriterSink{std::move(for_writer), *stop, nullptr, order});
    // The master side is shared with the reader and writer, which make it
    // non-blocking; so it is before either has started.
    if (const int flags = ::fcntl(pty->master.get(), F_GETFL); flags >= 0)
        (void)::fcntl(pty->master.get(), F_SETFL, flags | O_NONBLOCK);
    return ConnectionHandle(std::move(writer),
                            std::make_unique<ProcessTransport>(std::move(*child), std::move(pty->master),
                                                               std::move(*stop), std::move(order), packet_mode,
                                                               std::move(share)));
}

std::expected<ConnectionHandle, std::string> connect_process(const ConnectRequest& request, const EventSender& events) {
    auto command = build_process_command(request.profile);
    if (!command) return std::unexpected(command.error());
    return open_process_connection(*command, request.rows, request.columns, events);
}

std::vector<std::pair<std::string, std::string>> child_environment(const SessionProfile& p) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (auto agent = ssh_services().agent_environment) pairs = agent();
    pairs.emplace_back("KELVARAN_SESSION", p.name);
    pairs.emplace_back("KELVARAN_HOST", p.hostname);
    pairs.emplace_back("KELVARAN_PORT", std::to_string(p.port));
    pairs.emplace_back("KELVARAN_USER", p.username);
    pairs.emplace_back("KELVARAN_PROTOCOL", std::string(enum_label(p.protocol)));
    const std::string_view prefix = "KELVARAN_";
    std::size_t count = pairs.size();
    for (std::size_t i = 0; i < count; ++i)
        if (pairs[i].first.starts_with(prefix))
            pairs.emplace_back("DROVAINE_" + pairs[i].first.substr(prefix.size()), pairs[i].second);
    return pairs;
}

std::expected<void, std::string> run_pre_connect(const SessionProfile& profile, std::chrono::milliseconds limit) {
    std::string_view text = trim(profile.pre_connect);
    if (text.empty()) return {};
    ChildLaunch launch;
    launch.program = "/bin/sh";
    launch.argv = {"/bin/sh", "-c", std::string(text)};
    for (auto& [name, value] : child_environment(profile)) launch.env.push_back({name, value});
    launch.env = last_change_wins(std::move(launch.env));
    launch.own_process_group = true;  // so a time-out ends what it started too
    auto child = ChildProcess::start(launch);
    if (!child) return std::unexpected("Could not run the pre-connect command: " + child.error());
    auto code = (*child)->wait_for(limit);
    if (!code) {
        (*child)->signal_group(SIGKILL);
        (*child)->signal(SIGKILL);
        (*child)->wait();
        return std::unexpected("The pre-connect command did not finish within " + duration_text(limit) + ".");
    }
    if (*code != 0) return std::unexpected("The pre-connect command failed (exit code: " + exit_code_text(*code) + ").");
    return {};
}

}  // namespace kv
