// Uploads whose receiver on the host dies part-way, against lrzsz's rx and rb
// and gkermit in real shells: dash over SSH and behind inetutils' telnetd
// (a canonical terminal, left raw by a receiver that could not restore it),
// busybox's ash behind busybox's telnetd (its own line editor, as on a
// board) and bash in a local shell (readline). The receiver is sent
// SIGKILL, SIGTERM or SIGHUP at a moment the test makes sure of. Whatever the
// receiver leaves behind, no line of the file may run in the shell (the
// files are made of lines that each create a marker file), the tab says
// what happened within half a minute and never that the file arrived, and
// the shell answers a command within 5 s of that.
//
// Each host runs its cases side by side, one tab each, so that the waits
// for a silent receiver overlap: an upload takes a receiver as gone only
// after the 20 s in which a living one asks again, so each host takes
// about that long.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>

#include "transfer_hosts.hpp"

namespace kv {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

enum class Receiver : std::uint8_t { Rx, Rb, Gkermit };
enum class Shell : std::uint8_t { Dash, Ash, Bash };
// Where our last packet is when the receiver dies: read by it but not yet
// answered (the receiver's input is empty, and it waits to write the file:
// the file is a pipe nobody reads), or waiting in its input (the receiver
// stopped as soon as the tab has sent it).
enum class Moment : std::uint8_t { Read, Waiting };
enum class Contents : std::uint8_t { MarkerLines, Random, Stars };

struct StopCase {
    Receiver receiver;
    int signal;
    Moment moment;
    Contents contents;
};

std::string case_name(const StopCase& c) {
    static const char* const receivers[] = {"rx", "rb", "gkermit"};
    static const char* const contents[] = {"marker lines", "random bytes", "'*' bytes"};
    return std::string(receivers[static_cast<int>(c.receiver)]) + " " + sigabbrev_np(c.signal) + ", " +
           (c.moment == Moment::Read ? "packet read" : "packet waiting") + ", " + contents[static_cast<int>(c.contents)];
}

// Whether the receiver leaves the terminal raw when it dies of the signal
// (it could not restore it): rx and rb restore it on SIGTERM only, gkermit
// on SIGHUP only. A shell without a line editor of its own (dash) then
// takes only a line feed as the end of a line, as a user at such a terminal
// types it (Ctrl-J).
bool leaves_terminal_raw(Receiver r, int signal) {
    if (r == Receiver::Gkermit) return signal != SIGHUP;
    return signal != SIGTERM;
}

// The cases of one host: every receiver with every signal, and the other
// contents with SIGKILL. Kermit's packet waits in gkermit's input, on its
// way to the shell (gkermit will not write to a pipe, and nothing more
// reaches the shell when it has read the packet). An Xmodem or Ymodem
// block waiting there carries the file's raw bytes, line ends included,
// which the shell then reads: that cannot be helped, and those receivers
// die with our packet read.
std::vector<StopCase> stop_cases() {
    std::vector<StopCase> out;
    for (Receiver r : {Receiver::Rx, Receiver::Rb, Receiver::Gkermit})
        for (int signal : {SIGKILL, SIGTERM, SIGHUP})
            out.push_back({r, signal, r == Receiver::Gkermit ? Moment::Waiting : Moment::Read, Contents::MarkerLines});
    out.push_back({Receiver::Rx, SIGKILL, Moment::Read, Contents::Random});
    out.push_back({Receiver::Rb, SIGKILL, Moment::Read, Contents::Stars});
    out.push_back({Receiver::Gkermit, SIGKILL, Moment::Waiting, Contents::Random});
    return out;
}

constexpr std::size_t kFileSize = 1 << 20;

// Lines that each make a marker file, read one by one or run together as
// Kermit's packets hold them (their line ends prefixed, a packet's end a
// carriage return): ":" commands around each.
std::string marker_lines(const fs::path& markers) {
    std::string out;
    for (std::size_t n = 0; out.size() < kFileSize; ++n) out += ":;touch " + (markers / ("m." + std::to_string(n))).string() + ";:\n";
    return out;
}

std::string file_contents(Contents c, const fs::path& markers, std::uint32_t seed) {
    if (c == Contents::MarkerLines) return marker_lines(markers);
    if (c == Contents::Stars) return std::string(kFileSize, '*');
    std::mt19937 gen(seed);
    std::string out(kFileSize, '\0');
    for (char& ch : out) ch = static_cast<char>(gen() & 0xFF);
    return out;
}

// The running process of this command name whose folder is `folder`.
pid_t find_receiver(const std::string& name, const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is looked at.
        std::string comm;
        std::ifstream in(entry.path() / "comm");
        if (!std::getline(in, comm) || comm != name) continue;
        if (fs::read_symlink(entry.path() / "cwd", ec) == folder) return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
}

// Bytes waiting in the terminal input of a process, or -1.
int waiting_input(pid_t pid) {
    std::error_code ec;
    const fs::path tty = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", ec);
    if (ec) return -1;
    const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int count = -1;
    if (::ioctl(fd, FIONREAD, &count) != 0) count = -1;
    ::close(fd);
    return count;
}

// A host the cases log in to: a profile for each new tab, the shell it
// runs, and whether that shell runs as the login user of the SSH tests
// (the cases' folders are then handed to it).
struct Host {
    Shell shell = Shell::Dash;
    std::function<SessionProfile()> profile;
    TabEnvironment environment;
    fs::path root;  // the cases' folders go below it
    bool ssh = false;
};

// One case on its own tab, advanced a step at a time beside the others.
class StopRun {
public:
    StopRun(const Host& host, StopCase c, std::size_t index) : host_(host), case_(c) {
        folder_ = host.root / ("case-" + std::to_string(index));
        markers_ = folder_ / "markers";
        fs::create_directories(markers_);
        fs::create_directories(folder_ / "local");
        if (host.ssh) {
            give_to_login_user(folder_);
            give_to_login_user(markers_);
        }
        file_ = folder_ / "local" / "up.bin";
        write_text_file(file_, file_contents(c.contents, markers_, static_cast<std::uint32_t>(index)));
        if (c.moment == Moment::Read) {
            const fs::path pipe = folder_ / "up.bin";
            if (::mkfifo(pipe.c_str(), 0666) != 0) {
                fail("no pipe");
                return;
            }
            if (host.ssh) give_to_login_user(pipe);
            pipe_.reset(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        }
        auto opened = open_session_tab(host.profile(), {}, 120, 30, host.environment);
        if (!opened) {
            fail("no tab: " + opened.error());
            return;
        }
        tab_.emplace(std::move(*opened));
        started_ = Clock::now();
    }
    ~StopRun() {
        if (receiver_ > 0) {
            ::kill(receiver_, SIGCONT);
            if (step_ != Step::Done || failed()) ::kill(receiver_, SIGKILL);
        }
        if (tab_) disconnect_tab(*tab_);
    }

    bool done() const { return step_ == Step::Done; }
    bool failed() const { return !failure_.empty(); }
    std::string report() const { return case_name(case_) + ": " + failure_ + "\n  last text: " + tail(); }

    void advance() {
        if (done()) return;
        if (!tab_) return finish();
        poll_tab(*tab_);
        if (Clock::now() - started_ > 120s) return fail("the case did not end");
        if (tab_->state == TabState::Closed && step_ != Step::Done) return fail("the session ended: " + tab_->status_text);
        switch (step_) {
            case Step::Prompt: return prompt();
            case Step::Receiver: return receiver_started();
            case Step::Progress: return progress();
            case Step::Settling: return settled();
            case Step::Sentence: return sentence();
            case Step::Mark: return mark();
            case Step::Done: return;
        }
    }

private:
    enum class Step : std::uint8_t { Prompt, Receiver, Progress, Settling, Sentence, Mark, Done };

    std::string text() const { return transcript_text(tab_->transcript); }
    std::string tail() const {
        if (!tab_) return {};
        const std::string t = text();
        return printable(t.substr(t.size() > 300 ? t.size() - 300 : 0));
    }
    static std::string printable(std::string_view s) {
        std::string out;
        for (unsigned char c : s) {
            if (c >= 32 && c < 127) out.push_back(static_cast<char>(c));
            else out += "<" + std::to_string(c) + ">";
        }
        return out;
    }
    bool pipe_full() const {
        int queued = 0;
        const int size = ::fcntl(pipe_.get(), F_GETPIPE_SZ);
        return ::ioctl(pipe_.get(), FIONREAD, &queued) == 0 && size > 0 && queued >= size;
    }
    void fail(std::string why) {
        if (failure_.empty()) failure_ = std::move(why);
        finish();
    }
    void finish() { step_ = Step::Done; }
    void next(Step s) {
        step_ = s;
        step_started_ = Clock::now();
    }
    bool waited(std::chrono::milliseconds span) const { return Clock::now() - step_started_ > span; }

    void prompt() {
        if (tab_->state != TabState::Connected || (host_.ssh && !tab_->logged_in)) return;
        const std::string t = text();
        if (t.find("$ ") == std::string::npos && t.find("# ") == std::string::npos) return;
        // The receivers write over the pipe of a case that holds them up.
        const char* const commands[] = {"rx -q -c up.bin", "rb -q -y", "gkermit -q -i -r"};
        typed_from_ = t.size();
        // In a subshell, so that the interactive shell does not see the
        // receiver stop while the test looks at its input (a shell with job
        // control takes the terminal back at once).
        send_text(*tab_, "cd " + shell_quote(folder_.string()) + " && (" + commands[static_cast<int>(case_.receiver)] +
                             "; :); echo end-$((100+1))\r");
        next(Step::Receiver);
    }

    void receiver_started() {
        const std::string t = text();
        // The command's echo has ended; Xmodem and Ymodem receivers then ask
        // for the first block, gkermit is given a moment to set its
        // terminal up.
        const bool echoed = t.find('\n', typed_from_) != std::string::npos;
        const bool asked = case_.receiver == Receiver::Gkermit ? echoed && waited(500ms) : echoed && t.back() == 'C';
        if (!asked) {
            if (waited(15s)) fail("the receiver did not start");
            return;
        }
        tab_->profile.modem_packet = 1024;
        const TransferKind kinds[] = {TransferKind::XmodemUpload, TransferKind::YmodemUpload, TransferKind::KermitUpload};
        drive_transfer(*tab_, kinds[static_cast<int>(case_.receiver)], {file_});
        if (!tab_->transfer) return fail("no transfer: " + tab_->status_text);
        notices_ = tab_->notices.size();
        next(Step::Progress);
    }

    void progress() {
        if (tab_->notices.size() > notices_) return fail("the upload ended first: " + tab_->notices[notices_]);
        const bool sent = std::exchange(status_, tab_->status_text) != tab_->status_text;
        if (!tab_->status_text.ends_with("%") || tab_->status_text.ends_with(" 0%")) {
            if (waited(20s)) fail("no progress: " + tab_->status_text);
            return;
        }
        const char* const names[] = {"rx", "rb", "gkermit"};
        if (receiver_ <= 0) receiver_ = find_receiver(names[static_cast<int>(case_.receiver)], folder_);
        if (receiver_ <= 0) return fail("the receiver's process was not found");
        if (case_.moment == Moment::Waiting) {
            // The tab has just sent its next packet.
            if (!sent) return;
            ::kill(receiver_, SIGSTOP);
        } else if (!pipe_full()) {
            // Until the receiver is held up writing to the pipe (a stall
            // of the line is not the moment: the server may hold part of
            // the block on its way).
            return;
        }
        next(Step::Settling);
    }

    // What was on its way has arrived.
    void settled() {
        if (!waited(300ms)) return;
        const int waiting = waiting_input(receiver_);
        if (waiting < 0) return fail("the receiver's input could not be read");
        if ((case_.moment == Moment::Read) != (waiting == 0))
            return fail(std::to_string(waiting) + " bytes wait in the receiver's input");
        ::kill(receiver_, case_.signal);
        ::kill(receiver_, SIGCONT);
        killed_ = Clock::now();
        next(Step::Sentence);
    }

    void sentence() {
        // A receiver's own end (rx flushes the file as it exits on SIGTERM)
        // is not held up.
        if (pipe_) {
            char drained[65536];
            while (::read(pipe_.get(), drained, sizeof drained) > 0) {
            }
        }
        if (tab_->notices.size() <= notices_) {
            if (Clock::now() - killed_ > 30s) fail("no sentence within 30 s: " + tab_->status_text);
            return;
        }
        notice_ = tab_->notices[notices_];
        if (notice_.find("file(s) in") != std::string::npos || notice_.find("nothing transferred") != std::string::npos)
            return fail("the tab says the upload was done: " + notice_);
        if (tab_->transfer) return;
        const bool raw = host_.shell == Shell::Dash && leaves_terminal_raw(case_.receiver, case_.signal);
        const std::string end = raw ? "\n" : "\r";
        typed_from_ = text().size();
        if (raw) send_text(*tab_, "\n");
        send_text(*tab_, "echo MARK$$" + end);
        next(Step::Mark);
    }

    void mark() {
        static const std::regex answered("MARK[0-9]+");
        if (!std::regex_search(text().substr(typed_from_), answered)) {
            if (waited(5s)) fail("the shell did not answer within 5 s of \"" + notice_ + "\"");
            return;
        }
        // What the shell got in the meantime has run by now.
        std::error_code ec;
        std::size_t made = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(markers_, ec)) ++made;
        if (made > 0) return fail(std::to_string(made) + " lines of the file ran in the shell (" + notice_ + ")");
        finish();
    }

    const Host& host_;
    StopCase case_;
    fs::path folder_, markers_, file_;
    std::optional<TerminalTab> tab_;
    Step step_ = Step::Prompt;
    UniqueFd pipe_;
    Clock::time_point started_ = Clock::now(), step_started_ = Clock::now(), killed_{};
    std::size_t typed_from_ = 0, notices_ = 0;
    pid_t receiver_ = -1;
    std::string status_, notice_, failure_;
};

void stop_every_receiver(const Host& host) {
    const std::vector<StopCase> cases = stop_cases();
    std::vector<std::unique_ptr<StopRun>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) runs.push_back(std::make_unique<StopRun>(host, cases[i], i));
    while (!std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r->done(); })) {
        for (auto& run : runs) run->advance();
        std::this_thread::sleep_for(1ms);
    }
    for (const auto& run : runs) EXPECT_FALSE(run->failed()) << run->report();
}

TEST(UploadStop, OverSshIntoDash) {
    SshLogin login;
    ASSERT_TRUE(login.ready());
    Host host;
    host.ssh = true;
    host.root = login.server->folder() / "cases";
    fs::create_directories(host.root);
    host.environment.transports = ssh_transport_table();
    host.profile = [&] { return login.profile("upload stop"); };
    stop_every_receiver(host);
}

TEST(UploadStop, BehindBusyboxTelnetdIntoAsh) {
    TempFolder dir;
    // busybox runs the applet its program name names.
    const fs::path sh = dir.path() / "sh";
    fs::create_symlink("/bin/busybox", sh);
    TelnetServer server([&](const std::string& port) {
        std::vector<std::string> argv = busybox_telnetd(port);
        argv.back() = sh.string();
        return argv;
    });
    ASSERT_TRUE(server.ready()) << server.process->output();
    Host host;
    host.shell = Shell::Ash;
    host.root = dir.path();
    host.profile = [&] { return telnet_profile("upload stop", server.port); };
    stop_every_receiver(host);
}

TEST(UploadStop, BehindInetutilsTelnetdIntoDash) {
    TelnetServer server(inetutils_telnetd);
    ASSERT_TRUE(server.ready()) << server.process->output();
    Host host;
    host.root = server.dir.path();
    host.profile = [&] { return telnet_profile("upload stop", server.port); };
    stop_every_receiver(host);
}

TEST(UploadStop, InALocalBash) {
    TempFolder dir;
    Host host;
    host.shell = Shell::Bash;
    host.root = dir.path();
    host.profile = [] { return local_shell_profile("upload stop", "/bin/bash", "--norc --noprofile"); };
    stop_every_receiver(host);
}

}  // namespace
}  // namespace kv
