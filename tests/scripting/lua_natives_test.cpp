#include "scripting/lua_natives.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "scripting/lua_rpc.hpp"
#include "scripting/lua_state.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

using test::EnvGuard;
using test::new_lua_state;
using test::read_text_file;
using test::run_chunk;
using test::TempFolder;
using test::write_text_file;

// Runs `code` with the natives as the global `native`; its one result as text.
std::string lua_result(const std::string& code) {
    auto L = new_lua_state();
    push_native_table(L.get());
    lua_setglobal(L.get(), "native");
    std::string error = run_chunk(L.get(), code, 1);
    if (!error.empty()) return "error: " + error;
    const char* text = lua_tostring(L.get(), -1);
    return text ? text : "(not text)";
}

// Results of native.NAME(args...) joined by ",", or "raised".
std::string call(const std::string& name, const std::string& args) {
    return lua_result("local r = table.pack(pcall(native." + name + ", " + args + R"())
        if not r[1] then return "raised" end
        local out = {}
        for i = 2, r.n do out[#out + 1] = tostring(r[i]) end
        return table.concat(out, ","))");
}

TEST(LuaNatives, SleepNowAndBase64) {
    const std::string kRange = "nil,Sleep requires milliseconds between 0 and 2147483647.";
    struct Case {
        std::string name, args, expected;
    };
    const Case cases[] = {
        {"sleep", "0", "true"},
        {"sleep", "'10'", "true"},
        {"sleep", "0.5", "true"},
        {"sleep", "2147483648", kRange},
        {"sleep", "-1", kRange},
        {"sleep", "0/0", kRange},
        {"sleep", "math.huge", kRange},
        {"sleep", "nil", "raised"},
        {"sleep", "'soon'", "raised"},
        {"base64", "''", ""},
        {"base64", "'a'", "YQ=="},
        {"base64", "'ab'", "YWI="},
        {"base64", "'\\xFB\\xFF'", "+/8="},
        {"base64", "12", "MTI="},
        {"base64", "nil", "raised"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.expected) << c.name << "(" << c.args << ")";

    EXPECT_EQ(lua_result(R"(
        local first = native.now()
        assert(math.type(first) == "float" and first >= 0 and first < 60, "first reading near 0")
        native.sleep(20)
        local second = native.now()
        return tostring(second - first >= 0.02))"),
              "true");
}

class FileNatives : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (folder_.path() / name).string(); }
    static std::string q(const std::string& text) { return "[==[" + text + "]==]"; }
    TempFolder folder_;
};

TEST_F(FileNatives, ReadFile) {
    write_text_file(path("empty"), "");
    write_text_file(path("bytes"), std::string("a\0\xFF", 3));
    {
        int fd = ::open(path("huge").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLuaFileLimit) + 1), 0);
        ::close(fd);
    }
    EXPECT_EQ(call("read_file", q(path("empty"))), "");
    EXPECT_EQ(lua_result("local b = native.read_file(" + q(path("bytes")) + ") return tostring(b == 'a\\0\\xFF')"),
              "true");
    EXPECT_EQ(call("read_file", q(path("huge"))), "nil,Lua file helpers are limited to 16 MB.");
    std::string missing = call("read_file", q(path("missing")));
    EXPECT_EQ(missing.rfind("nil,No such file or directory", 0), 0u) << missing;
    EXPECT_EQ(call("read_file", "'\\xFF'"), "raised");
    EXPECT_EQ(call("read_file", "{}"), "raised");
}

TEST_F(FileNatives, WriteFileReplacesAtomically) {
    std::string target = path("out.txt");
    write_text_file(target, "old", 0640);
    EXPECT_EQ(call("write_file", q(target) + ", 'new\\0bytes'"), "true");
    EXPECT_EQ(read_text_file(target), std::string("new\0bytes", 9));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "the target keeps its permissions";
    // Only the target is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.txt"});

    // A rename that fails (the target is a folder with contents) removes the
    // temporary file and leaves the target alone.
    std::filesystem::create_directory(path("busy.d"));
    write_text_file(path("busy.d/inside"), "keep");
    std::string failed = call("write_file", q(path("busy.d")) + ", 'x'");
    EXPECT_EQ(failed.rfind("nil,", 0), 0u) << failed;
    EXPECT_EQ(read_text_file(path("busy.d/inside")), "keep");
    EXPECT_FALSE(std::filesystem::exists(path("busy.tmp-" + std::to_string(::getpid()))));

    EXPECT_EQ(call("write_file", q(path("nested/missing/out")) + ", 'x'").rfind("nil,No such file", 0), 0u);
    EXPECT_EQ(call("write_file", q(target)), "raised");
    // Too large to write: nothing is touched.
    EXPECT_EQ(call("write_file", q(target) + ", string.rep('x', " + std::to_string(kLuaFileLimit + 1) + ")"),
              "nil,Lua file helpers are limited to 16 MB.");
    EXPECT_EQ(read_text_file(target), std::string("new\0bytes", 9));
}

// A loopback server that takes one request line and answers with `reply`
// (nothing at all when it is empty), then closes.
class OneShotServer {
public:
    explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // The request line the client sent (after the server finished).
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void serve() {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[65536];
        while (request_.find('\n') == std::string::npos) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request_.append(buffer, static_cast<std::size_t>(n));
        }
        if (!reply_.empty()) ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(client);
    }

    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string request_;
};

class Rpc : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* prefix : {"KELVARAN_", "DROVAINE_", "FENWARY_"}) {
            env_.set(std::string(prefix) + "TOKEN", std::nullopt);
            env_.set(std::string(prefix) + "API_PORT", std::nullopt);
        }
    }
    void connect_to(std::uint16_t port) {
        env_.set("KELVARAN_TOKEN", "T0K");
        env_.set("KELVARAN_API_PORT", std::to_string(port));
    }
    EnvGuard env_;
};

// Describes rpc's two results.
const std::string kShowRpc = R"(
    local function show(v)
        if type(v) ~= "table" then return tostring(v) end
        local keys = {}
        for k, x in pairs(v) do keys[#keys + 1] = tostring(k) .. "=" .. show(x) end
        table.sort(keys)
        return "{" .. table.concat(keys, ",") .. "}"
    end
    local result, message = native.rpc(REQUEST)
    return show(result) .. "|" .. tostring(message))";

std::string rpc_with(const std::string& request) {
    std::string code = kShowRpc;
    code.replace(code.find("REQUEST"), 7, request);
    return lua_result(code);
}

TEST_F(Rpc, RepliesBecomeResultsOrMessages) {
    struct Case {
        std::string reply, expected;
    };
    const Case cases[] = {
        {"{\"ok\":true,\"result\":{\"tabs\":[1,null,3],\"name\":\"x\"}}\n", "{name=x,tabs={1=1,3=3}}|nil"},
        {"{\"ok\":true}\n", "nil|nil"},
        {"{\"ok\":true,\"result\":2.5}\n", "2.5|nil"},
        {"  {\"ok\":true,\"result\":1}  \n", "1|nil"},
        {"{\"ok\":1,\"error\":\"x\"}\n", "nil|x"},
        {"{\"ok\":false}\n", "nil|Application request failed."},
        {"[1]\n", "nil|Application request failed."},
        {"{\"ok\":true,\"result\":7}\nignored after the line", "7|nil"},
        {"{\"ok\":true,\"result\":\"no line feed\"}", "no line feed|nil"},
        {"", "nil|Invalid application API reply (EOF while parsing a value at line 1 column 0): "},
    };
    for (const Case& c : cases) {
        OneShotServer server(c.reply);
        connect_to(server.port());
        std::string got = rpc_with("{op = 'tabs', token = 'mine'}");
        if (c.reply.empty()) {
            // The reader's own wording of end-of-input follows the fixed prefix.
            EXPECT_EQ(got.rfind("nil|Invalid application API reply (", 0), 0u) << got;
            EXPECT_EQ(got.substr(got.size() - 3), "): ") << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.reply;
        }
        EXPECT_EQ(server.request(), "{\"op\":\"tabs\",\"token\":\"T0K\"}\n") << "the program's token replaces the script's";
    }
}

TEST_F(Rpc, BadRepliesAreQuotedShort) {
    OneShotServer server("not json at all, and a long tail " + std::string(200, 'z') + "\n");
    connect_to(server.port());
    std::string got = rpc_with("{op = 'tabs'}");
    const std::string prefix = "nil|Invalid application API reply (";
    ASSERT_EQ(got.rfind(prefix, 0), 0u) << got;
    std::string quoted = got.substr(got.find("): ") + 3);
    EXPECT_EQ(quoted, ("not json at all, and a long tail " + std::string(200, 'z')).substr(0, 120));
}

TEST_F(Rpc, RefusedBeforeConnecting) {
    const std::string kMenu = "nil|Run scripts from Kelvaran's Script menu.";
    EXPECT_EQ(rpc_with("{op = 'tabs'}"), kMenu);
    env_.set("KELVARAN_TOKEN", "");
    env_.set("DROVAINE_TOKEN", "T");
    env_.set("KELVARAN_API_PORT", "1");
    EXPECT_EQ(rpc_with("{op = 'tabs'}"), kMenu) << "an empty first variable hides the later ones";
    env_.set("KELVARAN_TOKEN", "T");
    env_.set("KELVARAN_API_PORT", "");
    env_.set("FENWARY_API_PORT", "2");
    EXPECT_EQ(rpc_with("{op = 'tabs'}"), kMenu);

    env_.set("KELVARAN_API_PORT", "65536");
    EXPECT_EQ(rpc_with("{op = 'tabs'}"), "nil|Bad application API port.");
    EXPECT_EQ(rpc_with("nil"), "nil|API request must be a table with string keys.");
    EXPECT_EQ(rpc_with("{'tabs'}"), "nil|API request must be a table with string keys.");
    EXPECT_EQ(rpc_with("{op = 0/0}"), "nil|API numbers must be finite.");
    EXPECT_EQ(rpc_with("{op = print}"), "nil|The API accepts strings, numbers, booleans, nil and tables.");
}

TEST_F(Rpc, RequestSizeLimit) {
    // {"op":"x","pad":"…","token":"T0K"} is 33 bytes besides the padding.
    const std::size_t overhead = std::string(R"({"op":"x","pad":"","token":"T0K"})").size();
    const std::size_t largest = kRpcRequestLimit - 1 - overhead;
    {
        OneShotServer server("{\"ok\":true,\"result\":1}\n");
        connect_to(server.port());
        EXPECT_EQ(rpc_with("{op = 'x', pad = string.rep('a', " + std::to_string(largest) + ")}"), "1|nil");
        EXPECT_EQ(server.request().size(), kRpcRequestLimit);  // the line feed included
    }
    // One byte more is refused without connecting (nothing listens on the port).
    const test::ClosedLoopbackPort closed;
    connect_to(closed.port());
    EXPECT_EQ(rpc_with("{op = 'x', pad = string.rep('a', " + std::to_string(largest + 1) + ")}"),
              "nil|API request exceeds 4 MB.");
    EXPECT_EQ(rpc_with("{op = 'x'}").rfind("nil|Application API: ", 0), 0u);
}

TEST(ScriptEnv, OnlyDialogOperationsWaitWithoutLimit) {
    struct Case {
        JsonValue op;
        int seconds;
    };
    const Case cases[] = {
        {JsonValue("dialog.prompt"), 0}, {JsonValue("dialog."), 0},  {JsonValue("dialogs"), 60},
        {JsonValue("dialog"), 60},       {JsonValue("tabs"), 60},    {JsonValue::from_u64(1), 60},
        {JsonValue(), 60},
    };
    for (const Case& c : cases) {
        JsonObject request;
        if (!c.op.is_null()) request.insert_or_assign("op", c.op);
        EXPECT_EQ(rpc_reply_timeout_seconds(request), c.seconds);
    }
}

TEST(ScriptEnv, ApiPortText) {
    struct Case {
        std::string text;
        std::optional<unsigned> port;
    };
    const Case cases[] = {
        {"8080", 8080}, {"+8080", 8080}, {"0", 0},       {"65535", 65535},   {"65536", std::nullopt},
        {"-1", std::nullopt}, {" 80", std::nullopt}, {"80 ", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt},  {"-", std::nullopt},   {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_api_port(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace kv
