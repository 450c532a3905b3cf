// Real transfer programs (lrzsz, gkermit) on the far side of a pseudo
// terminal, and a loop that drives one of our transfers against them: bytes
// cross the pty both ways, the timer step runs every few milliseconds.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "transfer/action.hpp"

namespace kv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed when dropped.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kv-transfer-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path operator/(std::string_view name) const { return path / name; }
};

inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

inline void write_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string sha256_hex(std::string_view data) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

inline std::string file_sha(const fs::path& path) { return sha256_hex(slurp(path)); }

// Files in a folder, names sorted.
inline std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A program whose standard input and output are the slave side of a pty in
// raw mode; its standard error goes to a log file. With `packet_mode` the
// master side is in packet mode, as a terminal tab's is: each read starts
// with a status byte, and the program's flushes of its input are seen.
class PtyPeer {
public:
    PtyPeer(std::vector<std::string> argv, const fs::path& cwd, bool packet_mode = false) : packet_mode_(packet_mode) {
        int master = -1;
        std::string log = (cwd / ".peer-log").string();
        int slave = -1;
        ::openpty(&master, &slave, nullptr, nullptr, nullptr);
        // The pty's usual settings made raw, as a program's own raw mode leaves them.
        struct termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(slave, TCSANOW, &raw);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::close(master);
            if (slave > 2) ::close(slave);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) ::dup2(err, 2);
            ::setenv("HOME", cwd.c_str(), 1);
            std::vector<char*> args;
            for (std::string& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        log_ = log;
        // Our copy of the slave side keeps the pty open after the program
        // exits, as the shell of a real session does, so its last bytes are
        // not lost in the hang-up.
        slave_.reset(slave);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        master_.reset(master);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        int on = 1;
        if (packet_mode_) ::ioctl(master, TIOCPKT, &on);
    }
    ~PtyPeer() {
        if (std::getenv("KV_TRANSFER_TRACE")) std::fprintf(stderr, "peer log: %s\n", slurp(log_).c_str());
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    int fd() const { return master_.get(); }
    pid_t pid() const { return pid_; }
    bool packet_mode() const { return packet_mode_; }

    // Waits for the program to end; its exit status, or -1 after the patience.
    int wait_exit(std::chrono::milliseconds patience = 20s) {
        if (exited_) return status_;
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            drain();
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    // Whether the program has ended (its status is kept for wait_exit).
    bool has_exited() {
        if (exited_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exited_;
    }
    // Reads and drops what the program still writes.
    void drain() {
        char buffer[4096];
        while (::read(master_.get(), buffer, sizeof buffer) > 0) {
        }
    }
    void write_all(std::string_view data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
            if (n > 0) done += static_cast<std::size_t>(n);
            else {
                struct pollfd p{master_.get(), POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }

private:
    bool packet_mode_ = false;
    pid_t pid_ = -1;
    std::string log_;
    bool exited_ = false;
    int status_ = -1;
    UniqueFd master_;
    UniqueFd slave_;
};

inline std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127) out.push_back(static_cast<char>(c));
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02x>", c);
            out += hex;
        }
    }
    return out;
}

struct DriveResult {
    bool finished = false;
    TransferAction::Finished end;
    std::vector<TransferAction::Progress> progress;
    std::string sent;  // everything we sent
};

// Runs the transfer against the peer until it finishes (or the patience runs
// out): received bytes are fed, the timer step runs at least every 10 ms and
// sends are written without blocking the loop.
struct TransferDriver {
    std::function<TransferActions(std::span<const std::uint8_t>)> feed;
    std::function<TransferActions()> tick;
    // The peer flushed its input (a peer in packet mode); optional.
    std::function<TransferActions()> flushed;
    // Optional filter between the pty and feed (to damage the stream).
    std::function<std::string(std::string)> incoming;
    std::function<std::string(std::string)> outgoing;
    bool keep_sent = false;

    DriveResult run(PtyPeer& peer, TransferActions first, std::chrono::milliseconds patience = 60s) {
        DriveResult result;
        std::string out;
        auto apply = [&](TransferActions actions) {
            for (TransferAction& a : actions) {
                if (auto* s = std::get_if<TransferAction::Send>(&a.value)) {
                    std::string bytes(s->bytes.begin(), s->bytes.end());
                    if (outgoing) bytes = outgoing(std::move(bytes));
                    if (keep_sent) result.sent += bytes;
                    if (std::getenv("KV_TRANSFER_TRACE"))
                        std::fprintf(stderr, "-> %zu %s\n", bytes.size(), printable(bytes.substr(0, 60)).c_str());
                    out += bytes;
                } else if (auto* p = std::get_if<TransferAction::Progress>(&a.value)) {
                    result.progress.push_back(*p);
                } else if (auto* f = std::get_if<TransferAction::Finished>(&a.value)) {
                    if (!result.finished) result.end = *f;
                    result.finished = true;
                }
            }
        };
        apply(std::move(first));
        auto deadline = std::chrono::steady_clock::now() + patience;
        auto last_read = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> buffer(65536);
        while (!result.finished && std::chrono::steady_clock::now() < deadline) {
            // A peer that has ended and been silent for a while says nothing more
            // (our own timers, such as the wait for a lost "OO", run meanwhile).
            if (std::chrono::steady_clock::now() - last_read > 3s && peer.has_exited()) break;
            struct pollfd p{peer.fd(), static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
            ::poll(&p, 1, 10);
            if (!out.empty()) {
                ssize_t n = ::write(peer.fd(), out.data(), out.size());
                if (n > 0) out.erase(0, static_cast<std::size_t>(n));
            }
            ssize_t n = ::read(peer.fd(), buffer.data(), buffer.size());
            std::size_t skip = 0;
            if (n > 0 && peer.packet_mode()) {
                if (buffer[0] != TIOCPKT_DATA) {
                    if ((buffer[0] & TIOCPKT_FLUSHREAD) && flushed) apply(flushed());
                    n = 0;
                }
                skip = 1;
            }
            if (n > static_cast<ssize_t>(skip)) {
                last_read = std::chrono::steady_clock::now();
                std::string chunk(reinterpret_cast<char*>(buffer.data()) + skip, static_cast<std::size_t>(n) - skip);
                if (std::getenv("KV_TRANSFER_TRACE"))
                    std::fprintf(stderr, "<- %zu %s\n", chunk.size(), printable(chunk.substr(0, 60)).c_str());
                if (incoming) chunk = incoming(std::move(chunk));
                apply(feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size())));
            }
            if (!result.finished) apply(tick());
        }
        // What is left to say to the peer (the final acknowledgement).
        auto flush_deadline = std::chrono::steady_clock::now() + 5s;
        while (!out.empty() && std::chrono::steady_clock::now() < flush_deadline) {
            ssize_t n = ::write(peer.fd(), out.data(), out.size());
            if (n > 0) out.erase(0, static_cast<std::size_t>(n));
            else std::this_thread::sleep_for(1ms);
        }
        return result;
    }
};

// lrzsz's rx and rb at times drop their last acknowledgement as they exit
// (sx then never hears it either): the upload counts as delivered when the
// receiver ended well after every byte was acknowledged but the last.
inline bool delivered(const DriveResult& r, std::uint64_t size) {
    if (r.finished) return r.end.ok;
    return !r.progress.empty() && r.progress.back().done == size;
}

template <class T>
TransferDriver driver_for(T& transfer) {
    TransferDriver d;
    d.feed = [&transfer](std::span<const std::uint8_t> b) { return transfer.feed(b); };
    d.tick = [&transfer] { return transfer.tick(); };
    if constexpr (requires { transfer.input_flushed(); }) d.flushed = [&transfer] { return transfer.input_flushed(); };
    return d;
}

// The sizes every protocol is tried with: empty, one byte, one block either
// side of its size, and a large random file.
inline std::vector<std::size_t> sizes_around(std::size_t block) {
    return {0, 1, block - 1, block, block + 1, 5 * 1024 * 1024};
}

}  // namespace kv::test
