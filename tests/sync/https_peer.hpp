// A throwaway HTTPS server for the update tests: python3's http.server on
// 127.0.0.1 with a free port, serving one temporary folder with a test
// certificate made by openssl. Requests are logged to "requests.log" in the
// served folder; a path under /stall/ sends a few bytes and then nothing.
// Stopped by its process id.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "sync_test_support.hpp"

namespace kv::test {

// The socket is bound to port 0, so the system picks a free port, which the script reports through
// the port file. That file is written under a temporary name and renamed once the TLS socket is
// ready, so a reader that finds it gets the whole number. The slice path[15:] cuts off
// "/redirect-http/", which is 15 characters long: "/redirect-http/a.json" is sent on to plain http
// with the path "/a.json". The log line is written before the path is looked at, so redirected and
// stalled requests are logged too.
inline constexpr const char* kServerScript = R"PY(
import http.server, os, ssl, sys, time
root, cert, key, port_file = sys.argv[1:5]
os.chdir(root)
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.headers.get("User-Agent", "") + " " + self.path + "\n")
        if self.path.startswith("/redirect-http/"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (self.server.server_address[1], self.path[15:]))
            self.end_headers()
            return
        if self.path.startswith("/stall/"):
            # A few bytes of a longer body, then silence until the client gives up.
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(300)
            return
        super().do_GET()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)PY";

// Runs a program and waits; true when it exits with 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the list by a null pointer. If the program cannot be started,
        // _exit ends the child with 127 and does not run the parent's exit handlers or flush its
        // copied output buffers.
        args.push_back(nullptr);
        ::freopen("/dev/null", "w", stdout);
        ::freopen("/dev/null", "w", stderr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal counts as failed, as does one that was not found (127).
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A self-signed certificate for 127.0.0.1.
struct TestCertificate {
    // The members are initialised in the order they are declared: the folder first, then the two
    // paths in it, then the openssl run that writes to them.
    TempDir dir;
    std::filesystem::path cert = dir / "cert.pem";
    std::filesystem::path key = dir / "key.pem";
    // False when openssl cannot be started or fails. The address stands in subjectAltName as an IP
    // entry because clients check an IP address against that and not against the common name.
    bool made = run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
};

class HttpsPeer {
public:
    HttpsPeer(const TestCertificate& certificate) {
        write_file(work_ / "server.py", kServerScript);
        const std::filesystem::path port_file = work_ / "port";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::freopen("/dev/null", "w", stdout);
            ::execl("/usr/bin/python3", "python3", (work_ / "server.py").c_str(), root_.path().c_str(),
                    certificate.cert.c_str(), certificate.key.c_str(), port_file.c_str(), nullptr);
            ::_exit(127);
        }
        // Polls every 10 ms for at most 20 s until the port file is there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // The server ended before it was ready, for example with 127 because python3 was not
            // found. It has been reaped here, so pid_ goes back to -1 to keep the destructor from
            // signalling a number the system may have reused, and port_ stays 0.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        port_ = std::stoi(read_file(port_file));
    }
    // Waiting after the signal leaves no zombie and lets the server end before the folder members
    // are destroyed, which happens after this body.
    ~HttpsPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would stop the same process a second time.
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    bool running() const { return port_ > 0; }
    // The path is given without a leading slash: "stall/x" asks for "/stall/x".
    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
    }
    std::filesystem::path root() const { return root_.path(); }
    std::string requests() const { return read_file(root_ / "requests.log"); }

private:
    // Holds the script and the port file, apart from root_, so that neither is served.
    TempDir work_;
    TempDir root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kv::test
