// Throwaway FTP servers for the file browser tests: pyftpdlib (plain FTP,
// run by the system's /usr/bin/python3) and vsftpd with explicit TLS. Each
// listens on 127.0.0.1 only, on a port chosen at run time, with its files and
// configuration in a temporary folder, and is stopped by its process id.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_files.hpp"

namespace kv::test {

using namespace std::chrono_literals;

inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Sets a file's modification time (a link's own), in whole seconds.
inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

inline std::string file_sha256(const std::filesystem::path& path) { return sha256_hex(read_file(path)); }

// A child process with its output in files; killed and reaped when dropped.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err) {
        int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        kv::LaunchPlan plan;
        plan.program = argv.front();
        plan.argv = argv;
        plan.stdout_fd = out_fd;
        plan.stderr_fd = err_fd;
        if (auto pid = kv::spawn_program(plan)) pid_ = *pid;
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
    }
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }

    bool running() const {
        if (pid_ <= 0) return false;
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    pid_t pid() const { return pid_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 5s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A server tree whose names try to leave the download folder: "top/. ../. ../x"
// (". .." reads as ".." once its blank is trimmed), and "top/clean" with names
// that hold a control character or hide behind a dot and a blank.
inline void write_escaping_tree(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "top" / ". .." / ". ..");
    write_file(root / "top" / ". .." / ". .." / "x", "escaped");
    std::filesystem::create_directories(root / "top" / "clean");
    write_file(root / "top" / "clean" / "esc\x1b[2J.txt", "esc");
    write_file(root / "top" / "clean" / ". .bashrc", "rc");
}

// Every path below a folder, relative to it, sorted.
inline std::vector<std::string> tree_of(const std::filesystem::path& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        paths.push_back(entry.path().lexically_relative(folder).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// What downloading "top/clean" and then "top" into <local>/a/chosen must leave.
inline const std::vector<std::string> kEscapingTreeResult = {
    "a", "a/chosen", "a/chosen/clean", "a/chosen/clean/bashrc", "a/chosen/clean/esc_[2J.txt", "a/chosen/top"};

// Waits for a server script to print the port it listens on as its first
// line; 0 when it ends first or the time runs out.
inline std::uint16_t wait_for_port_line(const Child& child, const std::filesystem::path& out_file) {
    std::uint16_t port = 0;
    wait_for([&] {
        std::string out = read_file(out_file);
        if (out.find('\n') == std::string::npos) return !child.running();
        port = static_cast<std::uint16_t>(std::stoi(out));
        return true;
    });
    return port;
}

inline constexpr char kPyFtpScript[] = R"PY(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
root, user, password, mode = sys.argv[1:5]
# "MODE|RULE|RULE...": each rule KIND:VERB:SUFFIX[:SKIP] acts on the commands
# VERB whose path ends with SUFFIX, after the first SKIP of them: "refuse"
# answers 550 without doing it, "cut-after" does it and closes the control
# connection before its answer goes out.
mode, *rules = mode.split("|")
rules = [rule.split(":") for rule in rules]
matched = [0] * len(rules)
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
class Handler(FTPHandler):
    def process_command(self, cmd, *args, **kwargs):
        arg = args[0] if args and isinstance(args[0], str) else ""
        for i, rule in enumerate(rules):
            if cmd != rule[1] or not arg.endswith(rule[2]): continue
            matched[i] += 1
            if matched[i] <= (int(rule[3]) if len(rule) > 3 else 0): continue
            print("rule", rule[0], cmd, arg, file=sys.stderr, flush=True)
            if rule[0] == "refuse":
                self.respond("550 Refused by the test server.")
                return
            self.respond = lambda *a, **k: None
            super().process_command(cmd, *args, **kwargs)
            self.close()
            return
        return super().process_command(cmd, *args, **kwargs)
Handler.authorizer = authorizer
Handler.auth_failed_timeout = 0.01
Handler.permit_foreign_addresses = False
if mode == "slow":
    import time
    from pyftpdlib.filesystems import AbstractedFS
    class SlowFile:
        def __init__(self, inner):
            self._inner = inner
        def read(self, n=-1):
            time.sleep(0.05)
            return self._inner.read(n)
        def __getattr__(self, name):
            return getattr(self._inner, name)
    class SlowFS(AbstractedFS):
        def open(self, filename, mode):
            f = super().open(filename, mode)
            return SlowFile(f) if "r" in mode else f
    Handler.abstracted_fs = SlowFS
    Handler.use_sendfile = False
if mode == "loop":
    import re
    from pyftpdlib.filesystems import AbstractedFS
    # Every folder holding a folder "again" holds itself there, however deep.
    class LoopFS(AbstractedFS):
        def ftp2fs(self, ftppath):
            return super().ftp2fs(re.sub(r"(/again)+(?=/|$)", "", self.ftpnorm(ftppath)))
    Handler.abstracted_fs = LoopFS
if mode == "list":
    Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in ("MLSD", "MLST")}
if mode.startswith("keep-names"):
    import os, time
    from pyftpdlib.filesystems import AbstractedFS
    # A server that renames onto no existing name (as some Windows servers
    # do), slowly, saying on its error output when a rename starts; the
    # other mode also refuses to rename any ".part".
    class KeepNamesFS(AbstractedFS):
        def rename(self, src, dst):
            print("renaming", src, file=sys.stderr, flush=True)
            time.sleep(0.3)
            if os.path.lexists(dst): raise OSError(17, "File exists")
            if mode == "keep-names-refuse-parts" and src.endswith(".part"): raise OSError(13, "Permission denied")
            return super().rename(src, dst)
    Handler.abstracted_fs = KeepNamesFS
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
)PY";

// pyftpdlib serving `root` to one user; mode "list" takes MLSD away so the
// client lists with LIST; mode "loop" makes each folder named "again" the
// folder that holds it; "keep-names" renames onto no existing name, and
// "keep-names-refuse-parts" renames no ".part" at all. Rules after the mode
// ("keep-names|refuse:DELE:.old|cut-after:RNTO:/up.bin:1") refuse a command,
// or carry it out and cut the connection before it is answered.
class PyFtpServer {
public:
    PyFtpServer(const std::filesystem::path& root, std::string user, std::string password, std::string mode = "mlsd")
        : user_(std::move(user)), password_(std::move(password)) {
        write_file(dir_ / "server.py", kPyFtpScript);
        child_ = Child({"/usr/bin/python3", (dir_ / "server.py").string(), root.string(), user_, password_, mode},
                       dir_ / "out", dir_ / "err");
        port_ = wait_for_port_line(child_, dir_ / "out");
    }
    std::uint16_t port() const { return port_; }
    bool ok() const { return port_ != 0; }
    std::string log() const { return read_file(dir_ / "err"); }

private:
    TempDir dir_;
    std::string user_, password_;
    Child child_;
    std::uint16_t port_ = 0;
};

// A self-signed certificate and key made by `openssl req`.
inline bool make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                             const std::string& common_name = "localhost") {
    auto made = kv::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                                 "-out", cert.string(), "-days", "2", "-subj", "/CN=" + common_name});
    return made && made->exit_code == 0;
}

// vsftpd with explicit TLS (or, with tls false, plain FTP), anonymous logins
// into <folder>/root, whose "pub" folder is writable. Needs root (it changes
// to the "ftp" user).
class Vsftpd {
public:
    explicit Vsftpd(bool require_reuse = true, bool tls = true) {
        if (::geteuid() != 0) return;
        root_ = dir_ / "root";
        std::filesystem::create_directories(root_ / "pub");
        std::filesystem::create_directories(dir_ / "empty");
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
        std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
        std::filesystem::permissions(root_ / "pub", std::filesystem::perms(0777));
        if (!make_certificate(dir_ / "cert.pem", dir_ / "key.pem")) return;
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            std::uint16_t port = free_loopback_port();
            std::ofstream conf(dir_ / "vsftpd.conf");
            conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port
                 << "\nbackground=NO\n"
                    "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=NO\nanon_root="
                 << root_.string()
                 << "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                    "anon_other_write_enable=YES\nanon_umask=022\nanon_world_readable_only=NO\n"
                    "allow_writeable_chroot=YES\nsecure_chroot_dir="
                 << (dir_ / "empty").string()
                 << "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                    "pasv_enable=YES\nport_enable=NO\nxferlog_enable=YES\nsyslog_enable=NO\n"
                    "vsftpd_log_file="
                 << (dir_ / "vsftpd.log").string()
                 << "\nlog_ftp_protocol=YES\n";
            if (tls)
                conf << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
                        "require_ssl_reuse="
                     << (require_reuse ? "YES" : "NO") << "\nssl_ciphers=HIGH\nrsa_cert_file=" << (dir_ / "cert.pem").string()
                     << "\nrsa_private_key_file=" << (dir_ / "key.pem").string() << "\n";
            else
                conf << "ssl_enable=NO\n";
            conf.close();
            child_ = Child({"/usr/sbin/vsftpd", (dir_ / "vsftpd.conf").string()}, dir_ / "out", dir_ / "err");
            if (wait_for([&] { return process_listens_on(child_.pid(), port) || !child_.running(); }, 10s) &&
                child_.running() && process_listens_on(child_.pid(), port))
                port_ = port;
        }
    }
    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    // The writable folder, "/pub" as the server names it.
    std::filesystem::path pub() const { return root_ / "pub"; }
    std::string log() const { return read_file(dir_ / "err") + read_file(dir_ / "vsftpd.log"); }
    // Replaces the certificate; the next connection presents the new one.
    bool renew_certificate() { return make_certificate(dir_ / "cert.pem", dir_ / "key.pem", "renewed"); }

private:
    TempDir dir_;
    std::filesystem::path root_;
    Child child_;
    std::uint16_t port_ = 0;
};

}  // namespace kv::test

namespace kv::test {

// A server script run by the system's /usr/bin/python3 with arguments,
// which prints the port it listens on as its first line; stopped when
// dropped.
class ScriptedServer {
public:
    explicit ScriptedServer(std::string_view script, const std::vector<std::string>& args = {}) {
        write_file(dir_ / "server.py", script);
        std::vector<std::string> argv{"/usr/bin/python3", (dir_ / "server.py").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = Child(argv, dir_ / "out", dir_ / "err");
        port_ = wait_for_port_line(child_, dir_ / "out");
    }
    std::uint16_t port() const { return port_; }
    std::string log() const { return read_file(dir_ / "err"); }

private:
    TempDir dir_;
    Child child_;
    std::uint16_t port_ = 0;
};

// A scripted FTP over TLS server in Python's own ssl module: the control
// connection presents one certificate and the data connection of a LIST
// either the same or another one.
inline constexpr char kSwitchingTlsScript[] = R"PY(
import socket, ssl, sys
cert_a, key_a, cert_b, key_b, mode = sys.argv[1:6]
ctl = socket.socket(); ctl.bind(("127.0.0.1", 0)); ctl.listen(1)
data = socket.socket(); data.bind(("127.0.0.1", 0)); data.listen(1)
print(ctl.getsockname()[1], flush=True)
ca = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ca.load_cert_chain(cert_a, key_a)
cb = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); cb.load_cert_chain(cert_b, key_b)
conn, _ = ctl.accept()
def say(c, text): c.sendall((text + "\r\n").encode())
def hear(c):
    line = b""
    while not line.endswith(b"\n"):
        chunk = c.recv(1)
        if not chunk: sys.exit(0)
        line += chunk
    return line.decode().strip()
say(conn, "220 scripted")
assert hear(conn) == "AUTH TLS"
say(conn, "234 go ahead")
conn = ca.wrap_socket(conn, server_side=True)
while True:
    command = hear(conn)
    verb = command.split(" ")[0]
    if verb in ("PBSZ", "PROT", "TYPE", "USER"):
        say(conn, "200 ok" if verb != "USER" else "230 in")
    elif verb == "FEAT":
        say(conn, "211-Features:"); say(conn, " PASV"); say(conn, "211 End")
    elif verb == "CWD":
        say(conn, "250 ok")
    elif verb == "EPSV":
        say(conn, "229 Entering Extended Passive Mode (|||%d|)" % data.getsockname()[1])
    elif verb == "LIST":
        say(conn, "150 here it comes")
        d, _ = data.accept()
        try:
            d = (ca if mode == "same" else cb).wrap_socket(d, server_side=True)
            d.sendall(b"-rw-r--r-- 1 u g 5 Jan  1  2020 listed.txt\r\n")
            d.close()
            say(conn, "226 done")
        except Exception:
            say(conn, "426 data connection failed")
    elif verb == "NOOP":
        say(conn, "200 still here")
    else:
        say(conn, "502 no")
)PY";

class SwitchingTlsServer {
public:
    explicit SwitchingTlsServer(const std::string& mode) {
        if (!make_certificate(dir_ / "a.pem", dir_ / "a.key", "first") ||
            !make_certificate(dir_ / "b.pem", dir_ / "b.key", "second"))
            return;
        server_.emplace(kSwitchingTlsScript,
                        std::vector<std::string>{(dir_ / "a.pem").string(), (dir_ / "a.key").string(),
                                                 (dir_ / "b.pem").string(), (dir_ / "b.key").string(), mode});
    }
    std::uint16_t port() const { return server_ ? server_->port() : 0; }
    std::string log() const { return server_ ? server_->log() : std::string(); }

private:
    TempDir dir_;
    std::optional<ScriptedServer> server_;
};

}  // namespace kv::test

namespace kv::test {

// A scripted FTP server whose listings no good server sends: "/long" holds a
// line of 8 MiB and a name of 256 bytes between two plain files, "/huge" a
// line of 100 MB after one file, "/endless" files without end; "/" one file.
// Every LIST the client stops reading is answered 426.
inline constexpr char kHostileListingScript[] = R"PY(
import socket, sys
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
data = socket.socket(); data.bind(("127.0.0.1", 0)); data.listen(4)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
f = conn.makefile("rb")
def say(t): conn.sendall((t + "\r\n").encode())
line = lambda name: b"-rw-r--r-- 1 u g 5 Jan  1  2020 " + name + b"\r\n"
def listing(folder):
    if folder == "/long":
        yield line(b"first") + line(b"x" * (8 << 20)) + line(b"y" * 256) + line(b"after")
    elif folder == "/huge":
        yield line(b"first") + line(b"x" * 100000000) + line(b"after")
    elif folder == "/endless":
        n = 0
        while True:
            yield b"".join(line(b"f%09d" % (n + i)) for i in range(10000))
            n += 10000
    else:
        yield line(b"readme")
cwd = "/"
say("220 hostile listings")
while True:
    raw = f.readline()
    if not raw: break
    cmd = raw.decode("latin-1").strip(); verb = cmd.split(" ")[0].upper(); arg = cmd[len(verb):].strip()
    if verb == "USER": say("230 in")
    elif verb == "FEAT": say("211 no features")
    elif verb == "PWD": say('257 "/" is the folder')
    elif verb == "CWD": cwd = arg; say("250 ok")
    elif verb in ("TYPE", "OPTS", "NOOP"): say("200 ok")
    elif verb == "EPSV": say("229 Entering Extended Passive Mode (|||%d|)" % data.getsockname()[1])
    elif verb == "LIST":
        say("150 here"); d, _ = data.accept()
        try:
            for block in listing(cwd): d.sendall(block)
            d.close(); say("226 done")
        except OSError:
            d.close(); say("426 Connection closed; transfer aborted.")
    elif verb == "QUIT": say("221 bye"); break
    else: say("502 no")
)PY";

}  // namespace kv::test

namespace kv::test {

// An SFTP (version 3) server on standard input and output, for sshd to run
// in place of its own: "/endless" lists files without end, "/long" holds a
// name of 100,000 bytes and one of 256 between two plain files, "/" one
// file. Files under "/flaky" are the files of the folder given as its
// argument, and the third write to an open file is refused (the others land).
// Everything else fails.
inline constexpr char kHostileSftpScript[] = R"PY(
import os, struct, sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
flaky = sys.argv[1] if len(sys.argv) > 1 else "/nonexistent"
def read(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk: sys.exit(0)
        data += chunk
    return data
def send(kind, payload):
    out.write(struct.pack(">IB", len(payload) + 1, kind) + payload); out.flush()
def string(b): return struct.pack(">I", len(b)) + b
def attrs(size, mode): return struct.pack(">IQIII", 0x0D, size, mode, 0, 1577836800)
def entry(name, mode=0o100644):
    return string(name) + string(b"-rw-r--r-- 1 u g 5 Jan 1 2020 " + name[:40]) + attrs(5, mode)
def status(rid, code): send(101, struct.pack(">II", rid, code) + string(b"") + string(b""))
def local(path): return os.path.join(flaky, path[len("/flaky/"):]) if path.startswith("/flaky/") else None
handles = {}
while True:
    length, kind = struct.unpack(">IB", read(5))
    body = read(length - 1)
    if kind == 1:
        send(2, struct.pack(">I", 3)); continue
    rid = struct.unpack(">I", body[:4])[0]
    arg = body[8:8 + struct.unpack(">I", body[4:8])[0]] if len(body) >= 8 else b""
    rest = body[8 + len(arg):]
    path = local(arg.decode("utf-8", "replace"))
    if kind == 16:  # REALPATH
        send(104, struct.pack(">II", rid, 1) + entry(arg if arg not in (b"", b".") else b"/", 0o40755))
    elif kind in (7, 17):  # LSTAT, STAT
        if path is None: send(105, struct.pack(">I", rid) + attrs(0, 0o40755))
        elif os.path.exists(path): send(105, struct.pack(">I", rid) + attrs(os.path.getsize(path), 0o100644))
        else: status(rid, 2)
    elif kind == 3 and path is not None:  # OPEN
        handle = b"h%d" % len(handles)
        handles[handle] = ["file", os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 0]
        send(102, struct.pack(">I", rid) + string(handle))
    elif kind == 6:  # WRITE
        h = handles[arg]; h[2] += 1
        offset, size = struct.unpack(">QI", rest[:12])
        if h[2] == 3: status(rid, 4)
        else: os.pwrite(h[1], rest[12:12 + size], offset); status(rid, 0)
    elif kind == 9 and path is not None:  # SETSTAT
        flags = struct.unpack(">I", rest[:4])[0]
        if flags & 1: os.truncate(path, struct.unpack(">Q", rest[4:12])[0])
        status(rid, 0)
    elif kind == 11:  # OPENDIR
        handle = b"h%d" % len(handles); handles[handle] = ["dir", arg.decode().rstrip("/") or "/", 0]
        send(102, struct.pack(">I", rid) + string(handle))
    elif kind == 12:  # READDIR
        _, folder, n = handles[arg]
        handles[arg][2] += 1
        if folder == "/endless":
            names = [b"f%09d" % (n * 1000 + i) for i in range(1000)]
        elif folder == "/long" and n == 0:
            names = [b"first", b"x" * 100000, b"y" * 256, b"after"]
        elif folder not in ("/endless", "/long") and n == 0:
            names = [b"readme"]
        else:
            status(rid, 1); continue
        send(104, struct.pack(">II", rid, len(names)) + b"".join(entry(x) for x in names))
    elif kind == 4:  # CLOSE
        h = handles.pop(arg, None)
        if h and h[0] == "file": os.close(h[1])
        status(rid, 0)
    else:
        status(rid, 4)
)PY";

}  // namespace kv::test
