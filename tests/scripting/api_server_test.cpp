#include "scripting/api_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "platform/unique_fd.hpp"
#include "loopback_client.hpp"
#include "support/env_guard.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls a condition that other threads make true. The limit bounds how long a failing test hangs
// and does not slow a passing one, since the first true check returns at once.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Reading the folder takes a descriptor of its own, which is counted too. Two counts can still be
// compared, because both include it.
std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A private base folder standing in for XDG_RUNTIME_DIR.
struct TempBase {
    // Left empty if mkdtemp fails, since that returns null instead of the path only on failure and
    // the constructor would then not complete normally; otherwise it names the new folder.
    fs::path path;
    TempBase() {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string. The folder it creates has mode 0700, which matters because the server refuses a
        // base that is open to other users.
        std::string pattern = (fs::temp_directory_path() / "kv-script-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempBase() {
        std::error_code ec;
        // The overload with an error code reports a failed removal there instead of throwing,
        // which a destructor must not do.
        fs::remove_all(path, ec);
    }
};

using test::connect_to;
using test::read_to_end;
using test::send_all;

// Answers requests like the application would: "echo" gives back its "text",
// "hold" is kept until release(), "drop" is dropped unanswered, any other op
// is answered with the op and tab it was queued with.
class FakeApplication {
public:
    explicit FakeApplication(ApiEndpoint& endpoint) : endpoint_(endpoint) {
        // Started in the constructor's body, when the flag, counter, mutex and vector that run()
        // uses have been initialised.
        thread_ = std::thread([this] { run(); });
    }
    ~FakeApplication() {
        // run() looks at the flag between waits of at most 5 ms, so the join is short. Requests
        // still in held_ are destroyed unanswered after it.
        stop_ = true;
        thread_.join();
    }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Counts what was taken from the queue, whether answered, held or dropped. The count goes up
    // before the answer is sent, so a client that has its reply is already included.
    std::size_t seen() const { return seen_.load(); }
    // Answers the held requests; gives how many answers still found their connection.
    std::size_t release() {
        // The lock is kept while the answers go out, so a "hold" that arrives meanwhile waits and
        // is not cleared unanswered by the clear() below.
        std::lock_guard lock(mutex_);
        std::size_t delivered = 0;
        for (auto& r : held_) delivered += reply_ok(r, JsonValue("released")) ? 1 : 0;
        held_.clear();
        return delivered;
    }

private:
    void run() {
        while (!stop_) {
            // A bounded wait rather than a blocking one, so that the loop comes back to stop_ when
            // no requests arrive.
            auto request = endpoint_.requests.recv_timeout(5ms);
            if (!request) continue;
            ++seen_;
            if (request->op == "hold") {
                std::lock_guard lock(mutex_);
                // Moving the request out keeps it alive past this turn of the loop, and with it
                // the client's chance of an answer.
                held_.push_back(std::move(*request));
            } else if (request->op == "echo") {
                reply_ok(*request, JsonValue(request_text(*request, "text")));
            } else if (request->op != "drop") {
                // A "drop" request matches no branch and is destroyed at the end of this turn,
                // which is what closes its connection without a reply.
                JsonObject result;
                result.insert_or_assign("op", JsonValue(request->op));
                // A missing tab becomes JSON null, so a test can tell it from an empty one.
                result.insert_or_assign("tab", request->tab ? JsonValue(*request->tab) : JsonValue());
                reply_ok(*request, JsonValue(std::move(result)));
            }
        }
    }
    // Not owned: the endpoint must outlive this object, because the thread uses its queue until
    // the join.
    ApiEndpoint& endpoint_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> seen_{0};
    std::mutex mutex_;
    std::vector<QueuedScriptRequest> held_;
    std::thread thread_;
};

// googletest builds a new fixture for each test, so tests share neither the base folder nor the
// wake count.
class ScriptApi : public ::testing::Test {
protected:
    void SetUp() override { env_.set("XDG_RUNTIME_DIR", base_.path.string()); }

    // Starts a server that counts its wakes unless the caller gave a wake of its own. On failure
    // it records a test failure and returns null, so callers assert on the result before using it.
    std::unique_ptr<ApiEndpoint> start(ApiServerOptions options = {}) {
        if (!options.wake) options.wake = [this] { ++wakes_; };
        auto endpoint = start_api_server(std::move(options));
        EXPECT_TRUE(endpoint.has_value()) << (endpoint ? "" : endpoint.error());
        return endpoint ? std::move(*endpoint) : nullptr;
    }
    // Builds one request line. The rest must bring its own leading comma, and nothing is escaped:
    // token "ab" with the rest ,"op":"tabs" gives {"token":"ab","op":"tabs"} and a line feed.
    std::string line(std::string_view token, std::string_view rest) {
        return std::string(R"({"token":")") + std::string(token) + "\"" + std::string(rest) + "}\n";
    }
    // One whole exchange: connect, send, shut the sending side, read the answer.
    std::string exchange(std::uint16_t port, std::string_view request) {
        UniqueFd fd = connect_to(port);
        // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and so
        // cannot be used in a function that returns a string.
        EXPECT_TRUE(fd.valid());
        // The result is ignored on purpose of the exchange: a server may refuse and close before
        // it has taken a long line, and the reply is what the tests judge.
        send_all(fd.get(), request);
        ::shutdown(fd.get(), SHUT_WR);
        return read_to_end(fd.get());
    }

    TempBase base_;
    test::EnvGuard env_;
    // Atomic because the server may call the wake from a thread other than the test's.
    std::atomic<int> wakes_{0};
};

TEST_F(ScriptApi, RuntimeFolderIsPrivateAndNamesPortAndToken) {
    auto endpoint = start();
    ASSERT_TRUE(endpoint);
    fs::path folder = endpoint->runtime_folder;
    EXPECT_EQ(folder.parent_path(), base_.path);
    // The process id sets programs apart; the part after the last dash has to set apart servers
    // within one process, as the second server below shows.
    EXPECT_TRUE(folder.filename().string().starts_with("kelvaran-" + std::to_string(::getpid()) + "-"));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits as well, so the mode has to be exactly
    // 0700. lstat does not follow a link, so a link in place of the folder would be seen as one.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    fs::path file = folder / std::string(kScriptEndpointFile);
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    auto record = parse_json(text.str());
    ASSERT_TRUE(record && record->is_object());
    // Wrapping the record in a request built by hand lets request_text read the port as text,
    // ready to compare with to_string.
    EXPECT_EQ(request_text(QueuedScriptRequest{{}, "", {}, *record}, "port"), std::to_string(endpoint->port));
    EXPECT_EQ(record->as_object().find("token")->as_string(), endpoint->token);
    // 48 hexadecimal digits of 4 bits each make a token of 192 bits.
    EXPECT_EQ(endpoint->token.size(), 48u);
    EXPECT_EQ(endpoint->token.find_first_not_of("0123456789abcdef"), std::string::npos);

    // A second server of the same process has its own folder, token and port.
    auto second = start();
    ASSERT_TRUE(second);
    EXPECT_NE(second->runtime_folder, folder);
    EXPECT_NE(second->token, endpoint->token);
    EXPECT_NE(second->port, endpoint->port);

    // Dropping one endpoint must remove its own folder and leave the neighbour's alone, although
    // both share a base.
    endpoint.reset();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(second->runtime_folder));
}

// Each base has one thing wrong with it. The link leads to a folder of mode 0700, so that folder's
// mode cannot be the reason for the refusal; the other is a real folder with mode 0755.
TEST_F(ScriptApi, UnsafeRuntimeBaseIsRefusedWithASentence) {
    fs::path real = base_.path / "real";
    fs::create_directory(real);
    ::chmod(real.c_str(), 0700);
    fs::path link = base_.path / "link";
    fs::create_directory_symlink(real, link);
    fs::path open = base_.path / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);

    struct Case {
        fs::path base;
        std::string words;
    };
    for (const Case& c : std::vector<Case>{{link, "is a link"}, {open, "open to other users"}}) {
        test::EnvGuard env;
        env.set("XDG_RUNTIME_DIR", c.base.string());
        // A refusal here is no exception or crash: the endpoint is null and the error holds a
        // sentence fit to show to the user.
        ScriptServer host = start_script_api({.wake = [] {}});
        EXPECT_EQ(host.endpoint, nullptr);
        ASSERT_TRUE(host.error.has_value());
        EXPECT_TRUE(host.error->starts_with("Scripting is unavailable: ")) << *host.error;
        EXPECT_NE(host.error->find(c.words), std::string::npos) << *host.error;
    }
    // Nothing may have been created through the link before it was refused.
    EXPECT_TRUE(fs::is_empty(real));
}

// Without the variable the server makes the base as well as the folder inside it, so dropping the
// endpoint has to remove both. A base taken from XDG_RUNTIME_DIR stays.
TEST_F(ScriptApi, WithoutRuntimeDirAPrivateTemporaryFolderIsUsedAndRemoved) {
    env_.set("XDG_RUNTIME_DIR", std::nullopt);
    auto endpoint = start();
    ASSERT_TRUE(endpoint);
    fs::path base = endpoint->runtime_folder.parent_path();
    EXPECT_TRUE(check_private_folder(base).has_value());
    endpoint.reset();
    EXPECT_FALSE(fs::exists(base));
}

TEST_F(ScriptApi, PrivateFileReplacesAPlantedLinkWithoutFollowingIt) {
    fs::path target = base_.path / "target";
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the link to it is made.
    std::ofstream(target) << "keep";
    fs::create_symlink(target, base_.path / "endpoint.json");
    ASSERT_TRUE(write_private_file(base_.path, "endpoint.json", "new").has_value());
    // Two checks are needed: the name must now be something other than a link, and the file the
    // link led to must still hold its old text. Writing through the link would fail both.
    EXPECT_FALSE(fs::is_symlink(base_.path / "endpoint.json"));
    std::stringstream kept;
    kept << std::ifstream(target).rdbuf();
    EXPECT_EQ(kept.str(), "keep");
}

TEST_F(ScriptApi, WireRulesGiveTheRightAnswers) {
    auto endpoint = start();
    ASSERT_TRUE(endpoint);
    FakeApplication app(*endpoint);
    const std::string t = endpoint->token;
    std::string wrong = t;
    // Changes just the first character to another hexadecimal digit, so the wrong token has the
    // right length and alphabet and differs in one place.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';

    struct Case {
        std::string name;
        std::string request;
        std::string reply;
    };
    // Replies are compared byte for byte. An op that is missing or not a string reaches the
    // application as an empty text, and the number 4 as tab arrives as "4". Of two lines on one
    // connection the first is answered. In the bad UTF-8 case 0xC3 announces a second byte that
    // 0x28 cannot be, and the connection ends with no reply at all.
    const std::vector<Case> cases = {
        {"wrong token", line(wrong, R"(,"op":"tabs")"), R"({"error":"Not authorised","ok":false})" "\n"},
        {"no token", R"({"op":"tabs"})" "\n", R"({"error":"Not authorised","ok":false})" "\n"},
        {"not json", "hello\n", R"({"error":"Invalid request","ok":false})" "\n"},
        {"empty line", "\n", R"({"error":"Invalid request","ok":false})" "\n"},
        {"nothing at all", "", R"({"error":"Invalid request","ok":false})" "\n"},
        {"missing op", line(t, ""), R"({"ok":true,"result":{"op":"","tab":null}})" "\n"},
        {"op not a string", line(t, R"(,"op":["tabs"],"tab":4)"), R"({"ok":true,"result":{"op":"","tab":"4"}})" "\n"},
        {"no line feed", line(t, R"(,"op":"echo","text":"hi")").substr(0, line(t, "").size() + 24),
         R"({"ok":true,"result":"hi"})" "\n"},
        {"two requests", line(t, R"(,"op":"echo","text":"one")") + line(t, R"(,"op":"echo","text":"two")"),
         R"({"ok":true,"result":"one"})" "\n"},
        {"bad utf-8", line(t, R"(,"op":"echo","text":")" "\xc3\x28" "\""), ""},
        {"dropped unanswered", line(t, R"(,"op":"drop")"), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(exchange(endpoint->port, c.request), c.reply) << c.name;
    EXPECT_GT(wakes_.load(), 0);
}

// The request is 3083 bytes, sent as 441 pieces, the last of 3 bytes. The sending side is not
// shut, so the line feed alone must tell the server that the request is complete.
TEST_F(ScriptApi, RequestSplitAcrossManySegmentsIsAnswered) {
    auto endpoint = start();
    ASSERT_TRUE(endpoint);
    FakeApplication app(*endpoint);
    std::string text(3000, 'x');
    std::string request = line(endpoint->token, R"(,"op":"echo","text":")" + text + "\"");
    UniqueFd fd = connect_to(endpoint->port);
    ASSERT_TRUE(fd.valid());
    for (std::size_t at = 0; at < request.size(); at += 7) {
        ASSERT_TRUE(send_all(fd.get(), std::string_view(request).substr(at, 7)));
        // True at every hundredth piece, giving the server's threads a chance to read between
        // pieces.
        if (at % 700 == 0) std::this_thread::yield();
    }
    EXPECT_EQ(read_to_end(fd.get()), R"({"ok":true,"result":")" + text + "\"}\n");
}

TEST_F(ScriptApi, LineOverTheLimitIsRefusedAndNeverQueued) {
    auto endpoint = start();
    ASSERT_TRUE(endpoint);
    FakeApplication app(*endpoint);
    // A valid request padded past the limit before its line feed.
    std::string request = line(endpoint->token, R"(,"op":"echo","text":")" + std::string(kScriptRequestLimit, 'y') + "\"");
    // The token and JSON are valid, so length is the one reason for this refusal.
    EXPECT_EQ(exchange(endpoint->port, request), R"({"error":"Invalid request","ok":false})" "\n");
    // Exactly at the limit, line feed included, is still read.
    std::string at_limit = line(endpoint->token, R"(,"op":"echo","text":"z")");
    // Puts the padding before the closing brace and line feed, where JSON allows spaces. The line
    // is 84 bytes, so they go in at position 82, and the limit minus 84 of them bring it exactly
    // to the limit.
    at_limit.insert(at_limit.size() - 2, kScriptRequestLimit - at_limit.size(), ' ');
    ASSERT_EQ(at_limit.size(), kScriptRequestLimit);
    EXPECT_EQ(exchange(endpoint->port, at_limit), R"({"ok":true,"result":"z"})" "\n");
    // Counts the line at the limit; the longer one must not have reached the queue.
    EXPECT_EQ(app.seen(), 1u);
}

// One client sends nothing and one sends part of a line; neither shuts its sending side. Both are
// closed without a reply, unlike a client that sends nothing and then shuts, which is told its
// request is invalid.
TEST_F(ScriptApi, SilentClientIsClosedAfterTheDeadline) {
    auto endpoint = start({.line_deadline = 150ms});
    ASSERT_TRUE(endpoint);
    FakeApplication app(*endpoint);
    UniqueFd silent = connect_to(endpoint->port);
    UniqueFd half = connect_to(endpoint->port);
    ASSERT_TRUE(send_all(half.get(), R"({"token":")"));
    EXPECT_EQ(read_to_end(silent.get()), "");
    EXPECT_EQ(read_to_end(half.get()), "");
    EXPECT_TRUE(wait_until([&] { return endpoint->active_connections() == 0; }));
    EXPECT_EQ(app.seen(), 0u);
    // The server goes on serving.
    EXPECT_EQ(exchange(endpoint->port, line(endpoint->token, R"(,"op":"echo","text":"on")")),
              R"({"ok":true,"result":"on"})" "\n");
}

// The highest descriptor number open in the process.
int highest_fd() {
    int highest = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
    return highest;
}

TEST_F(ScriptApi, AcceptPausesWhileNoDescriptorIsLeftThenServesAgain) {
    auto endpoint = start();
    ASSERT_TRUE(endpoint);
    FakeApplication app(*endpoint);
    // Made before the descriptors run out, since connecting later needs a socket that already
    // exists.
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());

    // Every descriptor below a lowered limit taken, so the server's accept fails.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<UniqueFd> fillers;
    // Runs on an early return from a failed assertion too. It is declared after the fillers, so it
    // is destroyed first, while the vector it refers to still exists.
    struct Restore {
        rlimit limit;
        std::vector<UniqueFd>& fillers;
        ~Restore() {
            fillers.clear();
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    } restore{saved, fillers};
    rlimit low = saved;
    // The limit is one above the highest number allowed: with 12 as the highest open descriptor it
    // becomes 28, and numbers up to 27 can be used.
    low.rlim_cur = static_cast<rlim_t>(highest_fd() + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
        // F_DUPFD_CLOEXEC from 0 takes the lowest free number, so gaps between open descriptors
        // are filled as well.
        UniqueFd fd(::fcntl(client.get(), F_DUPFD_CLOEXEC, 0));
        if (!fd) break;
        fillers.push_back(std::move(fd));
    }
    // Shows that the loop ended because the table is full and not for another reason.
    ASSERT_EQ(errno, EMFILE);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(endpoint->port);
    // The kernel completes the handshake for a listening socket by itself, so this succeeds
    // although the server cannot accept yet.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    ASSERT_TRUE(wait_until([&] { return endpoint->accept_failures() > 0; }));
    const std::size_t first = endpoint->accept_failures();
    std::this_thread::sleep_for(1s);  // a window to count the tries in
    // The waiting connection keeps the listening socket readable, so a server that retried without
    // a pause would fail thousands of times in this second. At most 30 means about 33 ms or more
    // between tries on average.
    EXPECT_LE(endpoint->accept_failures() - first, 30u);

    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The same connection that could not be accepted is served now; it was kept waiting and not
    // lost.
    ASSERT_TRUE(send_all(client.get(), line(endpoint->token, R"(,"op":"echo","text":"back")")));
    EXPECT_EQ(read_to_end(client.get()), R"({"ok":true,"result":"back"})" "\n");
}

TEST_F(ScriptApi, ClientThatLeavesBeforeTheReplyCostsNothing) {
    auto endpoint = start();
    ASSERT_TRUE(endpoint);
    FakeApplication app(*endpoint);
    {
        UniqueFd fd = connect_to(endpoint->port);
        ASSERT_TRUE(send_all(fd.get(), line(endpoint->token, R"(,"op":"hold")")));
        // Waits until the application holds the request before the client leaves, so the answer is
        // sure to come after the client has closed.
        ASSERT_TRUE(wait_until([&] { return app.held() == 1; }));
    }
    app.release();
    EXPECT_TRUE(wait_until([&] { return endpoint->active_connections() == 0; }));
    EXPECT_EQ(exchange(endpoint->port, line(endpoint->token, R"(,"op":"echo","text":"next")")),
              R"({"ok":true,"result":"next"})" "\n");
}

// The sentence a request gets when the application has as many as it takes.
constexpr std::string_view kBusy =
    R"({"error":"Too many script requests are waiting for the program's answer; try again in a moment.","ok":false})" "\n";

TEST_F(ScriptApi, RequestsBeyondTheLimitGetAnErrorAnswerAndNothingLeaks) {
    // Taken before the server exists and compared after the inner scope has destroyed it, so a
    // descriptor kept by either side shows up.
    const std::size_t fds_before = open_fd_count();
    {
        auto endpoint = start();
        ASSERT_TRUE(endpoint);
        FakeApplication app(*endpoint);

        // 64 requests of over 1 KiB held by the application fill every slot
        // for such requests.
        const std::string pad = R"(,"pad":")" + std::string(1100, ' ') + "\"";
        std::vector<UniqueFd> holders;
        for (std::size_t i = 0; i < kScriptConnectionLimit; ++i) {
            holders.push_back(connect_to(endpoint->port));
            ASSERT_TRUE(send_all(holders.back().get(), line(endpoint->token, R"(,"op":"hold")" + pad)));
        }
        ASSERT_TRUE(wait_until([&] { return app.held() == kScriptConnectionLimit; }));
        EXPECT_EQ(endpoint->active_connections(), kScriptConnectionLimit);

        // The 65th gets an error answer at once and never reaches the
        // application; a small request is still answered.
        UniqueFd extra = connect_to(endpoint->port);
        ASSERT_TRUE(extra.valid());
        send_all(extra.get(), line(endpoint->token, R"(,"op":"echo","text":"65")" + pad));
        EXPECT_EQ(read_to_end(extra.get()), kBusy);
        EXPECT_EQ(endpoint->refused_connections(), 1u);
        EXPECT_EQ(exchange(endpoint->port, line(endpoint->token, R"(,"op":"echo","text":"small")")),
                  R"({"ok":true,"result":"small"})" "\n");

        EXPECT_EQ(app.release(), kScriptConnectionLimit);
        for (auto& fd : holders) EXPECT_EQ(read_to_end(fd.get()), R"({"ok":true,"result":"released"})" "\n");
        holders.clear();
        // The 200 clients below must start with no place still taken by the holders.
        ASSERT_TRUE(wait_until([&] { return endpoint->active_connections() == 0; }));

        // 200 clients at once: each is answered or told to try again, never anything else.
        constexpr int kClients = 200;
        std::atomic<int> answered{0}, busy{0}, wrong{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                std::string text = "c" + std::to_string(i);
                std::string got = exchange(endpoint->port, line(endpoint->token, R"(,"op":"echo","text":")" + text + "\""));
                if (got == R"({"ok":true,"result":")" + text + "\"}\n")
                    ++answered;
                else if (got == kBusy)
                    ++busy;
                else
                    ++wrong;
            });
        }
        for (auto& c : clients) c.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(answered.load() + busy.load(), kClients);
        // The one subtracted is the 65th request refused above. Each refusal counted by the server
        // must match a busy answer that a client really read.
        EXPECT_EQ(static_cast<std::size_t>(busy.load()), endpoint->refused_connections() - 1);
        EXPECT_GE(answered.load(), static_cast<int>(kScriptConnectionLimit));
        EXPECT_TRUE(wait_until([&] { return endpoint->active_connections() == 0; }));
    }
    // Polled and not compared once, as descriptors may still be closing when the scope ends.
    EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds_before; }))
        << open_fd_count() << " descriptors open, " << fds_before << " before";
}

// Clients that dribble bytes and never finish a request line: each sends its
// first bytes at once, then one byte every 2 s, and connects again as soon
// as the server closes it. Half send nothing but the start of a line; half
// send a line without the token (refused) and then go on sending.
class Dribblers {
public:
    // The connections are opened before the thread starts, and after that run() alone touches
    // fds_, which is why it needs no lock.
    Dribblers(std::uint16_t port, int count) : port_(port), fds_(static_cast<std::size_t>(count)) {
        for (std::size_t i = 0; i < fds_.size(); ++i) open(i);
        thread_ = std::thread([this] { run(); });
    }
    ~Dribblers() {
        stop_ = true;
        thread_.join();
    }
    int reconnects() const { return reconnects_.load(); }

private:
    void open(std::size_t i) {
        fds_[i] = connect_to(port_);
        // Even positions send the start of a line. Odd ones send a whole line without a token and
        // the first byte of another, so they go on after their refusal.
        if (fds_[i]) send_all(fds_[i].get(), i % 2 == 0 ? std::string_view("{") : std::string_view("{}\nx"));
    }
    void run() {
        auto next_drip = std::chrono::steady_clock::now() + 2s;
        std::vector<pollfd> polled(fds_.size());
        while (!stop_) {
            for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i].get(), POLLIN, 0};
            // The 10 ms timeout keeps the loop coming back to stop_ and to the next drip when the
            // server is quiet.
            if (::poll(polled.data(), polled.size(), 10) > 0) {
                for (std::size_t i = 0; i < fds_.size(); ++i) {
                    if (polled[i].revents == 0) continue;
                    char sink[256];
                    // More than zero bytes is an answer on a connection that may still be open, so
                    // it is kept. Zero or an error means the server closed it, and a new one takes
                    // its position.
                    if (::recv(fds_[i].get(), sink, sizeof sink, MSG_DONTWAIT) > 0) continue;  // a refusal
                    ++reconnects_;
                    open(i);
                }
            }
            if (std::chrono::steady_clock::now() >= next_drip) {
                // Failed sends are ignored, because the poll above finds the closed connections.
                for (auto& fd : fds_) send_all(fd.get(), " ");
                next_drip += 2s;
            }
        }
    }
    std::uint16_t port_;
    std::vector<UniqueFd> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};

// With 64 dribblers for 16 waiting places, 48 are left over at any time, so the server has to
// evict idle ones to let a complete request in.
TEST_F(ScriptApi, DribblingClientsGiveUpTheirPlacesToCompleteRequests) {
    ApiServerOptions options;
    options.max_waiting = 16;
    options.idle_limit = 100ms;
    // Passes a copy, so options.max_waiting can still be read for the bound at the end.
    auto endpoint = start(options);
    ASSERT_TRUE(endpoint);
    FakeApplication app(*endpoint);
    Dribblers dribblers(endpoint->port, 64);
    // Every place is taken, and the clients beyond them keep coming back.
    ASSERT_TRUE(wait_until([&] { return endpoint->evicted_connections() >= 64 && dribblers.reconnects() >= 64; }))
        << endpoint->evicted_connections() << " evicted, " << dribblers.reconnects() << " reconnections";

    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> most{0};
    std::thread sampler([&] {
        while (sampling) {
            // A separate load and store are enough here, since the sampler is the one thread that
            // writes this value.
            most = std::max(most.load(), endpoint->active_connections());
            std::this_thread::sleep_for(1ms);
        }
    });
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        const std::string text = "request " + std::to_string(i);
        answered += exchange(endpoint->port, line(endpoint->token, R"(,"op":"echo","text":")" + text + "\"")) ==
                    R"({"ok":true,"result":")" + text + "\"}\n";
    }
    // The sampler is stopped and joined before its maximum is read, so no later sample is missed.
    sampling = false;
    sampler.join();
    EXPECT_EQ(answered, 5);
    EXPECT_EQ(app.seen(), 5u);  // nothing of the dribblers reached the application
    EXPECT_LE(most.load(), options.max_waiting + kScriptConnectionLimit);
}

// A held connection gives its place to a newcomer only once it has sent
// nothing for the first-byte limit, at all or more of its line; until then
// the newcomer waits, its line intact.
// A newcomer whose line is there when it is taken needs no place. Requests
// of over 1 KiB beyond max_connections waiting ones, and any beyond sixteen
// times as many, get an error answer at once.
TEST_F(ScriptApi, OnlyConnectionsIdleForTheLimitGiveUpTheirPlaces) {
    {
        auto endpoint = start({.max_waiting = 1, .idle_limit = 60s});
        ASSERT_TRUE(endpoint);
        FakeApplication app(*endpoint);
        UniqueFd early = connect_to(endpoint->port);
        ASSERT_TRUE(wait_until([&] { return endpoint->active_connections() == 1; }));
        UniqueFd late = connect_to(endpoint->port);
        ASSERT_TRUE(send_all(late.get(), line(endpoint->token, R"(,"op":"echo","text":"late")")));
        // Gives the server time to evict early wrongly. With an idle limit of 60 s it must not,
        // and the count of evictions stays zero.
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(send_all(early.get(), line(endpoint->token, R"(,"op":"echo","text":"early")")));
        EXPECT_EQ(read_to_end(early.get()), R"({"ok":true,"result":"early"})" "\n");
        EXPECT_EQ(read_to_end(late.get()), R"({"ok":true,"result":"late"})" "\n");
        EXPECT_EQ(endpoint->evicted_connections(), 0u);
    }
    auto endpoint = start({.max_connections = 2, .max_waiting = 1, .idle_limit = 200ms, .first_byte_limit = 200ms});
    ASSERT_TRUE(endpoint);
    FakeApplication app(*endpoint);
    UniqueFd partial = connect_to(endpoint->port);
    ASSERT_TRUE(send_all(partial.get(), R"({"token":")"));
    ASSERT_TRUE(wait_until([&] { return endpoint->active_connections() == 1; }));
    // A complete line is served beside it.
    EXPECT_EQ(exchange(endpoint->port, line(endpoint->token, R"(,"op":"echo","text":"beside")")),
              R"({"ok":true,"result":"beside"})" "\n");
    EXPECT_EQ(endpoint->evicted_connections(), 0u);
    // One that sends its line later takes the idle one's place.
    std::this_thread::sleep_for(300ms);
    // Sends nothing yet, so it needs the single waiting place. The partial line has been quiet for
    // 300 ms by now, past the limit of 200 ms, and loses it.
    UniqueFd slow = connect_to(endpoint->port);
    ASSERT_TRUE(wait_until([&] { return endpoint->evicted_connections() == 1; }));
    EXPECT_EQ(read_to_end(partial.get()), "");
    ASSERT_TRUE(send_all(slow.get(), line(endpoint->token, R"(,"op":"echo","text":"in")")));
    EXPECT_EQ(read_to_end(slow.get()), R"({"ok":true,"result":"in"})" "\n");

    // Two requests of over 1 KiB wait for the application: a third is told
    // to try again, while small ones find room until sixteen times as many
    // wait.
    const std::string pad = R"(,"pad":")" + std::string(1100, ' ') + "\"";
    std::vector<UniqueFd> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(connect_to(endpoint->port));
        ASSERT_TRUE(send_all(holders.back().get(), line(endpoint->token, R"(,"op":"hold")" + pad)));
    }
    ASSERT_TRUE(wait_until([&] { return app.held() == 2; }));
    EXPECT_EQ(exchange(endpoint->port, line(endpoint->token, R"(,"op":"echo","text":"third")" + pad)), kBusy);
    EXPECT_EQ(endpoint->refused_connections(), 1u);
    // Thirty small requests join the two large ones, which makes 32, or sixteen times
    // max_connections. The next one is refused although it is small.
    for (int i = 2; i < 32; ++i) {
        holders.push_back(connect_to(endpoint->port));
        ASSERT_TRUE(send_all(holders.back().get(), line(endpoint->token, R"(,"op":"hold")")));
    }
    ASSERT_TRUE(wait_until([&] { return app.held() == 32; })) << app.held() << " held";
    EXPECT_EQ(exchange(endpoint->port, line(endpoint->token, R"(,"op":"echo","text":"33")")), kBusy);
    EXPECT_EQ(endpoint->refused_connections(), 2u);
    // Every held request still finds its connection, so refusing the others did not disturb those
    // already waiting.
    EXPECT_EQ(app.release(), 32u);
    for (UniqueFd& fd : holders) EXPECT_EQ(read_to_end(fd.get()), R"({"ok":true,"result":"released"})" "\n");
}

// Lines longer than a small text share a bounded number of places. Clients
// that took them all with unfinished lines and then went quiet give them up,
// one at a time, to lines that need one, once idle for the idle limit.
TEST_F(ScriptApi, QuietUnfinishedLinesGiveUpTheirRoomToALineThatNeedsIt) {
    auto endpoint = start({.idle_limit = 200ms});
    ASSERT_TRUE(endpoint);
    FakeApplication app(*endpoint);
    // With the brace in front each client sends 2049 bytes, more than a small text, and no line
    // feed.
    const std::string unfinished(2048, ' ');
    std::vector<UniqueFd> quiet;
    for (int i = 0; i < 200; ++i) {
        quiet.push_back(connect_to(endpoint->port));
        ASSERT_TRUE(send_all(quiet.back().get(), "{" + unfinished));
    }
    ASSERT_TRUE(wait_until([&] { return endpoint->active_connections() == quiet.size(); }));

    const std::string text(3000, 'x');
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(endpoint->port, line(endpoint->token, R"(,"op":"echo","text":")" + text + "\"")),
              R"({"ok":true,"result":")" + text + "\"}\n");
    // The bound leaves room for the 200 ms idle limit and one eviction, but not for waiting until
    // the quiet clients reach a much longer deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_GT(endpoint->evicted_connections(), 0u);
    EXPECT_EQ(app.seen(), 1u);
}

// Another local process opening and closing connections as fast as it can.
// Each is closed with a reset, so the flood leaves no TIME_WAIT entries
// behind that would use up the machine's local ports.
class ConnectionFlood {
public:
    // thread_ is the last member, so the flag and the counter are initialised before the thread
    // starts to use them.
    explicit ConnectionFlood(std::uint16_t port) : thread_([this, port] { run(port); }) {}
    ~ConnectionFlood() {
        stop_ = true;
        thread_.join();
    }
    int opened() const { return opened_.load(); }

private:
    void run(std::uint16_t port) {
        while (!stop_) {
            UniqueFd fd = connect_to(port);
            if (!fd) continue;
            // Lingering switched on with a time of zero makes close send a reset instead of the
            // usual shutdown. The close itself happens when fd goes out of scope at the end of the
            // turn.
            linger reset{1, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ++opened_;
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

TEST_F(ScriptApi, ClientsThatTakeTheirTimeAreServedDuringAConnectionFlood) {
    auto endpoint = start();
    ASSERT_TRUE(endpoint);
    FakeApplication app(*endpoint);
    ConnectionFlood flood(endpoint->port);
    // Makes sure that the flood is in full swing before the first request is timed.
    ASSERT_TRUE(wait_until([&] { return flood.opened() > 1000; }));

    // Requests sent 20 to 50 ms after connecting, for about a second and a half.
    int sent = 0, answered = 0;
    std::vector<std::string> lost;
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = "request " + std::to_string(sent);
        UniqueFd fd = connect_to(endpoint->port);
        ASSERT_TRUE(fd.valid());
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * (sent % 4)));
        ++sent;
        // A failed send counts as an empty reply, so it ends up among the lost ones with its text
        // for the failure message.
        const std::string got =
            send_all(fd.get(), line(endpoint->token, R"(,"op":"echo","text":")" + text + "\"")) ? read_to_end(fd.get()) : "";
        if (got == R"({"ok":true,"result":")" + text + "\"}\n")
            ++answered;
        else
            lost.push_back(text + ": \"" + got + "\"");
    }
    EXPECT_EQ(answered, sent) << flood.opened() << " flood connections; lost: " << lost.size() << ", first "
                              << (lost.empty() ? "" : lost.front());
    // Guards against passing with hardly any requests sent. The pauses average 35 ms, so 1500 ms
    // has room for about 42 rounds, and 20 leaves slack for a slow machine.
    EXPECT_GE(sent, 20);
}

// No application is attached, so the request stays in the queue. One client is waiting for an
// answer and one has sent nothing when the endpoint goes.
TEST_F(ScriptApi, DroppingTheEndpointEndsWaitingConnectionsWithoutAReply) {
    auto endpoint = start();
    ASSERT_TRUE(endpoint);
    UniqueFd queued = connect_to(endpoint->port);
    ASSERT_TRUE(send_all(queued.get(), line(endpoint->token, R"(,"op":"tabs")")));
    UniqueFd silent = connect_to(endpoint->port);
    ASSERT_TRUE(wait_until([&] { return endpoint->requests.queued() == 1; }));
    fs::path folder = endpoint->runtime_folder;
    endpoint.reset();
    EXPECT_EQ(read_to_end(queued.get()), "");
    EXPECT_EQ(read_to_end(silent.get()), "");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ScriptApi, DrainHandsQuickRequestsToTheHandlerAndDefersTheRest) {
    auto endpoint = start();
    ASSERT_TRUE(endpoint);
    std::vector<std::thread> clients;
    // Sized before the threads start; each writes its own element, so no lock is needed as long as
    // the vector keeps its size and is read after the joins.
    std::vector<std::string> replies(3);
    const std::vector<std::string> ops = {"tabs", "open", "send"};
    for (std::size_t i = 0; i < ops.size(); ++i)
        clients.emplace_back([&, i] {
            replies[i] = exchange(endpoint->port, line(endpoint->token, R"(,"op":")" + ops[i] + "\""));
        });
    ASSERT_TRUE(wait_until([&] { return endpoint->requests.queued() == 3; }));

    std::vector<std::string> quick_ops;
    std::vector<QueuedScriptRequest> deferred;
    // Runs on the test's thread. "tabs" and "send" go to the handler and are answered there, while
    // "open" is moved to the deferred list for a later answer. The result counts both kinds.
    std::size_t taken = drain_script_requests(
        endpoint->requests,
        [&](QueuedScriptRequest& r) {
            quick_ops.push_back(r.op);
            reply_ok(r, JsonValue(JsonObject()));
        },
        deferred);
    EXPECT_EQ(taken, 3u);
    // The three clients connect at the same time, so the order in which their requests are queued
    // is not fixed.
    std::sort(quick_ops.begin(), quick_ops.end());
    EXPECT_EQ(quick_ops, (std::vector<std::string>{"send", "tabs"}));
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].op, "open");
    reply_error(deferred[0], "No such session.");
    // Joined after the deferred answer, because the client that sent "open" reads until it gets
    // one.
    for (auto& c : clients) c.join();
    EXPECT_EQ(replies[0], R"({"ok":true,"result":{}})" "\n");
    EXPECT_EQ(replies[1], R"({"error":"No such session.","ok":false})" "\n");
    EXPECT_EQ(replies[2], R"({"ok":true,"result":{}})" "\n");
}

}  // namespace
}  // namespace kv
