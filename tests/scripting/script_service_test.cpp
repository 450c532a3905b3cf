// The script server wired into an application object: the background tick
// answers the quick requests itself and leaves the others to the frame.
#include "scripting/script_runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"
#include "support/env_guard.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

class MemoryClipboard : public SystemClipboard {
public:
    std::string text;
    std::expected<void, ClipboardFailure> set_text(const std::string& t) override {
        text = t;
        return {};
    }
    std::expected<std::string, ClipboardFailure> get_text() override { return text; }
};

// One request over a fresh loopback connection; the reply line.
std::string request(std::uint16_t port, const std::string& line) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "(no connection)";
    const std::string sent = line + "\n";
    if (::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) return "(not sent)";
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

struct ServiceFixture {
    test::EnvGuard env;
    fs::path base;
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    AppState app;
    std::uint16_t port = 0;
    std::string token;

    ServiceFixture() {
        std::string pattern = (fs::temp_directory_path() / "kv-service-test-XXXXXX").string();
        base = ::mkdtemp(pattern.data());
        env.set("XDG_RUNTIME_DIR", base.string());
        AppEnvironment environment;
        environment.clipboard = clipboard;
        app = new_app_state(Settings{}, std::move(environment));
        auto runtime = std::make_shared<ScriptRuntime>();
        ApiServerOptions options;
        options.wake = [] {};
        runtime->server = start_script_api(options);
        EXPECT_TRUE(runtime->server.endpoint) << runtime->server.error.value_or("");
        if (runtime->server.endpoint) {
            port = runtime->server.endpoint->port;
            token = runtime->server.endpoint->token;
        }
        install_script_runtime(app, std::move(runtime));
    }
    ~ServiceFixture() {
        app.script_host.runtime.reset();
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    std::future<std::string> ask(const std::string& body) {
        const std::string line = R"({"token":")" + token + "\"," + body + "}";
        return std::async(std::launch::async, [p = port, line] { return request(p, line); });
    }
    bool background() { return app.env.services.scripts.background_tick(app); }
    void frame() { app.env.services.scripts.frame_step(app); }
};

TEST(ScriptService, BackgroundAnswersQuickRequestsAndTheFrameTheRest) {
    ServiceFixture f;
    ASSERT_NE(f.port, 0);
    std::future<std::string> version = f.ask(R"("op":"version")");
    std::future<std::string> copy = f.ask(R"("op":"clipboard.set","text":"copied")");
    std::future<std::string> tabs = f.ask(R"("op":"tabs")");
    ScriptRuntime& runtime = *script_runtime(f.app);
    bool repaint = false;
    ASSERT_TRUE(test::wait_until([&] {
        repaint = f.background() || repaint;
        return version.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               tabs.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !runtime.server.deferred.empty();
    }));
    EXPECT_TRUE(repaint) << "a request for the GUI thread asks for a frame";
    EXPECT_EQ(version.get(), "{\"ok\":true,\"result\":{\"version\":\"1.11.7\"}}\n");
    EXPECT_EQ(tabs.get(), "{\"ok\":true,\"result\":{\"tabs\":[]}}\n");
    EXPECT_EQ(f.clipboard->text, "") << "clipboard.set waits for the frame";
    EXPECT_EQ(copy.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    f.frame();
    EXPECT_EQ(copy.get(), "{\"ok\":true,\"result\":{}}\n");
    EXPECT_EQ(f.clipboard->text, "copied");
    EXPECT_TRUE(runtime.server.deferred.empty());
}

TEST(ScriptService, TheFrameAlsoTakesWhatIsStillOnTheChannel) {
    ServiceFixture f;
    ASSERT_NE(f.port, 0);
    std::future<std::string> quit = f.ask(R"("op":"quit")");
    std::future<std::string> version = f.ask(R"("op":"version")");
    ASSERT_TRUE(test::wait_until([&] {
        f.frame();
        return quit.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               version.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_EQ(quit.get(), "{\"ok\":true,\"result\":{}}\n");
    EXPECT_EQ(version.get(), "{\"ok\":true,\"result\":{\"version\":\"1.11.7\"}}\n");
    EXPECT_TRUE(f.app.quit_requested);
}

TEST(ScriptService, DroppingTheApplicationClosesWaitingScripts) {
    std::future<std::string> dialog;
    {
        ServiceFixture f;
        ASSERT_NE(f.port, 0);
        dialog = f.ask(R"("op":"dialog.message","message":"hello")");
        ASSERT_TRUE(test::wait_until([&] {
            f.frame();
            return !script_runtime(f.app)->dialogs.empty();
        }));
    }
    EXPECT_EQ(dialog.get(), "") << "closed without a reply";
}

}  // namespace
}  // namespace kv
