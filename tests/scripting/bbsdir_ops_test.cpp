// The directory operations through the script operation table: request line
// in, reply line out, against a headless application object whose directory
// lives in a temporary folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/unique_fd.hpp"
#include "support/env_guard.hpp"
#include "scripting/bbsdir_ops.hpp"
#include "scripting/script_runtime.hpp"
#include "support/sshd_fixture.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

// Shared by both sides of ask(): it is written into the request text and also passed to
// parse_script_request as the token to expect.
constexpr std::string_view kBbsToken = "tok";

// A TCP listener on 127.0.0.1 at a port the system picks; connections wait in
// its backlog.
struct Listener {
    UniqueFd fd;
    std::uint16_t port = 0;
    Listener() {
        fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // sin_port is still zero from the empty initializer, so bind picks the port, and
        // getsockname then writes it back into address; it has to run after bind. If any of these
        // calls fails, port stays 0, which the test asserts against before using it.
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 4) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // The port arrives in network byte order. Without ntohs, 8080 (0x1F90) would read as 36895
        // (0x901F) on a little-endian machine.
        port = ntohs(address.sin_port);
    }
};

// Holds a headless application and plays the script side of a request. Member order matters: saved
// has to exist before app, because the constructor calls environment() while initializing app, and
// that copies saved.
struct Fixture {
    test::TempFolder config;
    std::shared_ptr<std::vector<Settings>> saved = std::make_shared<std::vector<Settings>>();
    AppState app;
    ScriptRuntime runtime;
    // Keeps the receiving end of every request alive as long as the fixture, not just for the
    // length of one ask().
    std::deque<Receiver<std::string>> receivers;

    Fixture() : app(new_app_state(Settings{}, environment())) {
        load_bbs_directory_from(app.bbs_directory, config.path());
        // Nothing to download: tests never leave this machine.
        app.bbs_directory.lists.clear();
    }
    AppEnvironment environment() {
        AppEnvironment env;
        // The callback owns a share of the saved list instead of pointing at the fixture. It
        // records a copy of the settings on each save and reports success, so a test can look at
        // what would have been written.
        env.save_settings = [s = saved](const Settings& settings) -> std::expected<void, std::string> {
            s->push_back(settings);
            return {};
        };
        return env;
    }
    // Sends one request line and returns its reply. The token goes in right after the opening
    // brace, so {"op":"tabs"} becomes {"token":"tok","op":"tabs"}. The line therefore has to start
    // with a brace and hold at least one member, or the added comma would break the JSON.
    std::string ask(std::string_view line) {
        auto [sender, receiver] = oneshot<std::string>();
        receivers.push_back(std::move(receiver));
        std::string with_token(line);
        with_token.insert(1, "\"token\":\"" + std::string(kBbsToken) + "\",");
        auto parsed = parse_script_request(with_token, kBbsToken);
        EXPECT_TRUE(parsed.has_value()) << line;
        if (!parsed) return "(unparsed)";
        // op and tab are copied before request is moved out, since a braced list is evaluated from
        // left to right.
        dispatch_script_request(
            app, runtime, QueuedScriptRequest{std::move(sender), parsed->op, parsed->tab, std::move(parsed->request)});
        // try_recv does not wait, so the operation has to reply before dispatch_script_request
        // returns; otherwise the caller sees "(none)" and the comparison fails.
        auto reply = receivers.back().try_recv();
        return reply ? *reply : std::string("(none)");
    }
};

TEST(BbsdirOps, ThroughTheOperationTable) {
    Fixture f;
    Listener listener;
    ASSERT_NE(listener.port, 0);
    const std::string port = std::to_string(listener.port);

    // The id differs from run to run, so the reply is compared only up to where the id begins.
    const std::string added = f.ask(R"({"op":"bbsdir.add","entry":{"name":"Local Board","host":"127.0.0.1","port":)" +
                                    port + R"(,"protocol":"Telnet"}})");
    ASSERT_TRUE(added.starts_with(R"({"ok":true,"result":{"id":")")) << added;
    f.ask(R"({"op":"bbsdir.add","entry":{"name":"Secure","host":"127.0.0.1","port":)" + port +
          R"(,"protocol":"SSH2"}})");

    struct Case {
        std::string request;
        std::string reply;
    };
    // The cases share one fixture and run in order: "tabs" expects an empty list, so the connect
    // that succeeds has to come last. An outer ok of false means the request was refused, while an
    // inner one means it was understood but did nothing. Tab 99 does not exist, yet bbsdir.remove
    // still answers normally.
    const Case cases[] = {
        {R"({"op":"bbsdir.add","entry":7})", R"({"error":"A BBS needs a name and an address.","ok":false})"},
        {R"({"op":"bbsdir.frob"})", R"({"error":"Unknown bbsdir request.","ok":false})"},
        {R"({"op":"bbsdir.remove","name":"nobody","tab":"99"})", R"({"ok":true,"result":{"ok":false}})"},
        {R"({"op":"bbsdir.accept","name":"local board"})", R"({"ok":true,"result":{"ok":false}})"},
        {R"({"op":"bbsdir.connect","name":"nobody"})", R"({"error":"No such BBS in the directory.","ok":false})"},
        {R"({"op":"bbsdir.save","name":" LOCAL BOARD "})",
         R"({"ok":true,"result":{"message":"Saved as session Local Board.","ok":true}})"},
        {R"({"op":"bbsdir.save","name":"secure"})",
         R"({"ok":true,"result":{"message":"Choose how to log in.","ok":true}})"},
        {R"({"op":"bbsdir.connect","name":"secure","via":"ssh"})",
         R"({"ok":true,"result":{"message":"SSH needs your user name on this BBS.","ok":false}})"},
        {R"({"op":"bbsdir.update"})", R"({"ok":true,"result":{}})"},
        {R"({"op":"bbsdir.open"})", R"({"ok":true,"result":{}})"},
        {R"({"op":"tabs"})", R"({"ok":true,"result":{"tabs":[]}})"},
        {R"({"op":"bbsdir.connect","name":"Local Board"})", R"({"ok":true,"result":{"message":"","ok":true}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.ask(c.request), c.reply) << c.request;
    // Left by the bbsdir.update case, which found no lists because the fixture cleared them.
    EXPECT_EQ(f.app.bbs_directory.status, "There are no lists to update. Press Lists… to add one.");

    // The board opened in a new tab that reaches the listener.
    ASSERT_EQ(f.app.tabs.size(), 1u);
    // One tab is open because the connects to "nobody" and to "secure" without a user name opened
    // none.
    EXPECT_EQ(f.app.tabs[0].tab.profile.hostname, "127.0.0.1");
    EXPECT_EQ(f.app.tabs[0].tab.profile.port, listener.port);
    // The state moves on as the tab is polled, so the condition polls before it looks. Nothing
    // accepts the connection; the listener's backlog is enough for it to complete.
    EXPECT_TRUE(test::wait_until([&] {
        poll_tab(f.app.tabs[0].tab);
        return f.app.tabs[0].tab.state == TabState::Connected;
    })) << f.app.tabs[0].tab.status_text;
    EXPECT_EQ(f.app.status_text, "Opening Local Board");
    // Saving as a session went through the application's settings file.
    ASSERT_FALSE(f.saved->empty());
    // Two boards were saved but one session exists: "secure" was answered with a question about
    // logging in instead.
    EXPECT_EQ(f.saved->back().sessions.size(), 1u);
    EXPECT_EQ(f.app.settings.sessions.at(0).name, "Local Board");

    const std::string state = f.ask(R"({"op":"bbsdir.state"})");
    EXPECT_NE(state.find(R"("group":"Recent","host":"127.0.0.1","id":)"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("visible":false)"), std::string::npos) << state;  // connecting closed the window
}

// The fixture has already loaded a directory from its own folder, so the test swaps in an empty
// one. The next request then has to load it again, this time from the folder named by
// KELVARAN_CONFIG, and it does so even though the operation is unknown.
TEST(BbsdirOps, AnUnknownNameLoadsTheDirectoryFirst) {
    test::TempFolder config;
    test::EnvGuard env;
    env.set("KELVARAN_CONFIG", config.path().string());
    // A damaged directory file is kept aside when the directory loads.
    test::write_text_file(config.path() / "bbs-directory.json", "{ not json");
    Fixture f;
    f.app.bbs_directory = BbsDirectory{};
    EXPECT_EQ(f.ask(R"({"op":"bbsdir.nothing"})"), R"({"error":"Unknown bbsdir request.","ok":false})");
    EXPECT_TRUE(f.app.bbs_directory.loaded);
    EXPECT_EQ(f.app.bbs_directory.config_folder, config.path());
    bool kept_aside = false;
    // Matches by prefix, so whatever follows ".bad" in the name does not matter.
    for (const auto& file : std::filesystem::directory_iterator(config.path()))
        kept_aside = kept_aside || file.path().filename().string().starts_with("bbs-directory.json.bad");
    EXPECT_TRUE(kept_aside);
}

}  // namespace
}  // namespace kv
