// The program's script path without its window, for the tests and benches
// that load the request server from outside: the real server and operation
// table in an application object with one connected tab ("shell", id 1)
// whose received text is given, answered by a background thread as the
// program's is (woken by the server or every 100 ms, the quick operations
// at once) and by a frame thread 60 times a second (everything else). Its
// own operation "echo" answers with the request's "text", on the frame
// thread, as any operation that is not quick.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_state.hpp"
#include "core/channel.hpp"
#include "platform/process.hpp"
#include "scripting/script_runtime.hpp"
#include "terminal/text_decoder.hpp"
#include "terminal/transcript.hpp"
#include "support/process_memory.hpp"

namespace kv::test {

// About `bytes` of a host's output, as a terminal receives it: numbered
// lines with colour changes and CR LF line ends.
inline std::string host_output(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 128);
    for (std::size_t line = 0; text.size() < bytes; ++line)
        text += "line " + std::to_string(line) + " of the host's output, in \x1b[32mgreen\x1b[0m and\tplain\r\n";
    text.resize(bytes);
    return text;
}

class ScriptApp {
public:
    // `received`: the tab's received text (UTF-8), taken in about 4 KiB at a time.
    explicit ScriptApp(const std::string& received, ApiServerOptions options = {}) {
        auto [wake_sender, wake_receiver] = bounded_channel<int>(1);
        wake_ = std::move(wake_receiver);
        options.wake = [wake = std::move(wake_sender)] { wake.try_send(0); };
        runtime_ = start_script_runtime(std::move(options));
        register_script_op(runtime_->ops, "echo", ScriptOp{false, [](ScriptCall& call) {
                                                               return script_op_ok(
                                                                   JsonValue(request_text(call.request, "text")));
                                                           }});
        app_ = new_app_state(Settings{}, AppEnvironment{});
        TerminalTab tab;
        tab.title = "shell";
        tab.state = TabState::Connected;
        tab.logged_in = true;
        add_tab(app_, std::move(tab));
        take_in(received);
        install_script_runtime(app_, runtime_);
        if (!runtime_->server.endpoint) return;
        background_ = std::thread([this] {
            while (!stop_) {
                (void)wake_.recv_timeout(std::chrono::milliseconds(100));
                std::lock_guard lock(mutex_);
                script_background_tick(app_, *runtime_);
            }
        });
        frame_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
                std::lock_guard lock(mutex_);
                script_frame_step(app_, *runtime_);
            }
        });
    }
    ~ScriptApp() {
        stop_ = true;
        if (background_.joinable()) background_.join();
        if (frame_.joinable()) frame_.join();
        std::lock_guard lock(mutex_);
        app_.script_host.runtime.reset();
        runtime_.reset();
    }
    ScriptApp(const ScriptApp&) = delete;
    ScriptApp& operator=(const ScriptApp&) = delete;

    // More text from the tab's host.
    void receive(std::string_view text) {
        std::lock_guard lock(mutex_);
        take_in(text);
    }

    // The reply line to {"op":"stream","position":P} on the tab as it is now,
    // built whole from the tab's text.
    std::string whole_stream_answer(std::uint64_t position) {
        std::lock_guard lock(mutex_);
        const Transcript& transcript = app_.tabs.front().tab.transcript;
        StreamedText since = transcript_since(transcript, position);
        JsonObject result;
        result.insert_or_assign("end", JsonValue::from_u64(transcript.end_position()));
        result.insert_or_assign("start", JsonValue::from_u64(since.start));
        result.insert_or_assign("text", JsonValue(std::move(since.text)));
        result.insert_or_assign("truncated", JsonValue(since.lost));
        return script_ok_text(JsonValue(std::move(result)));
    }

    // Null when the server did not start (error() says why).
    ApiEndpoint* endpoint() const { return runtime_->server.endpoint.get(); }
    std::string error() const { return runtime_->server.error.value_or(""); }

private:
    // Whole characters, about 4 KiB at a time, as a tab's reads take them.
    void take_in(std::string_view text) {
        Transcript& transcript = app_.tabs.front().tab.transcript;
        while (!text.empty()) {
            std::size_t size = std::min<std::size_t>(text.size(), 4096);
            while (size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) ++size;
            append_transcript(transcript, text.substr(0, size), utf16_units(text.substr(0, size)));
            text.remove_prefix(size);
        }
    }

    std::mutex mutex_;
    AppState app_;
    std::shared_ptr<ScriptRuntime> runtime_;
    Receiver<int> wake_;
    std::atomic<bool> stop_{false};
    std::thread background_, frame_;
};

// The request server in a process of its own, for the tests and benches
// that load it from outside (script_load.hpp starts it), so that its
// descriptor limit and its memory are its own. Arguments (after the
// program's name): [nofile=N] [text=BYTES]. With nofile, both the soft and
// the hard limit on open descriptors are lowered to N first. The server runs
// in the runtime folder of XDG_RUNTIME_DIR in a ScriptApp whose tab has
// received BYTES of a host's output (none when not given). It writes "ready
// PORT TOKEN" once it listens, and then takes commands from its standard
// input, one a line:
//
//   stats   writes "peak P rss R open O refused F evicted E stalled S": the
//           highest and the present resident size in bytes since it was
//           ready, and the server's counts.
//
// The end of its input ends it; gives the process's exit code.
inline int serve_script_app(int argc, char** argv) {
    std::size_t text = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("nofile=")) {
            const auto limit = static_cast<rlim_t>(std::atol(argv[i] + 7));
            const rlimit low{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
                std::perror("setrlimit");
                return 1;
            }
        } else if (arg.starts_with("text=")) {
            text = static_cast<std::size_t>(std::atol(argv[i] + 5));
        } else {
            std::fprintf(stderr, "usage: %s [nofile=N] [text=BYTES]\n", argv[0]);
            return 2;
        }
    }
    // As the program does at its start: large blocks keep their own
    // mappings, so what is freed goes back to the system.
    keep_large_allocations_mapped();
    ScriptApp app(host_output(text));
    ApiEndpoint* endpoint = app.endpoint();
    if (!endpoint) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    PeakResident peak;
    std::cout << "ready " << endpoint->port << ' ' << endpoint->token << std::endl;
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "stats")
            std::cout << "peak " << peak.peak() << " rss " << status_bytes("VmRSS") << " open "
                      << endpoint->active_connections() << " refused " << endpoint->refused_connections()
                      << " evicted " << endpoint->evicted_connections() << " stalled "
                      << endpoint->stalled_connections() << std::endl;
    }
    return 0;
}

}  // namespace kv::test
