#include <gtest/gtest.h>

#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "files/ftp_client.hpp"

namespace kv {
namespace {

// A session whose control connection is one end of a socket pair; the test
// plays the server on the other end.
struct ScriptedControl {
    FtpSession session;
    UniqueFd server;

    ScriptedControl() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        session.control.plain = UniqueFd(fds[0]);
        server = UniqueFd(fds[1]);
    }
    void say(std::string_view text) { ASSERT_EQ(::write(server.get(), text.data(), text.size()), (ssize_t)text.size()); }
    std::string heard() {
        char buffer[4096];
        ssize_t n = ::recv(server.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

// An MLST server is asked to leave out the facts it sends and no listing
// reads; the four it reads stay as the server has them.
TEST(FtpReply, MlstFactsAskedForOnlyWhenTheServerSendsUnreadOnes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"MLST TYPE*;SIZE*;MODIFY*;PERM*;UNIX.MODE*;", "OPTS MLST type;size;modify;unix.mode;"},
        // pyftpdlib's line
        {"MLST type*;perm*;size*;modify*;unique*;unix.mode;unix.uid;unix.gid;", "OPTS MLST type;size;modify;"},
        {"MLST Type*;Size*;Modify*;UNIQUE*;unix.owner*", "OPTS MLST type;size;modify;"},
        {"MLST type;size*;perm*;", "OPTS MLST type;size;"},
        {"MLST type;size*;modify*;", "OPTS MLST type;size;modify;"},
        {"MLST type*;size*;modify*;unix.mode*;", std::nullopt},
        {"MLST type*;size;modify*;perm;", std::nullopt},
        {"MLST size*;modify*;perm*;", std::nullopt},
        {"MLST", std::nullopt},
        {"MLSD", std::nullopt},
        {"MLSTX type*;perm*;", std::nullopt},
    };
    for (const auto& [line, command] : cases) EXPECT_EQ(mlst_facts_command(line), command) << line;
}

TEST(FtpReply, RepliesOfOneAndManyLines) {
    struct Case {
        const char* what;
        std::string wire;
        std::uint32_t code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"greeting of three lines", "220-Welcome\r\n to the server\r\n220 Ready\r\n", 220,
         "Welcome\nto the server\nReady"},
        {"features", "211-Features:\r\n MLSD\r\n UTF8\r\n211 End\r\n", 211, "Features:\nMLSD\nUTF8\nEnd"},
        {"three digits only", "200\r\n", 200, ""},
        {"three digits and one more", "200 \r\n", 200, ""},
        {"digits without space do not end", "211-a\r\n211\r\n211-b\r\n211 end\r\n", 211, "a\n211\n211-b\nend"},
        {"other code inside", "226-x\r\n150 y\r\n226 z\r\n", 226, "x\n150 y\nz"},
        {"last line without line feed", "200 ok", 200, "ok"},
        {"invalid UTF-8 replaced", "250 caf\xe9\r\n", 250, "caf\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedControl control;
        control.say(c.wire);
        if (c.wire.back() != '\n') ::shutdown(control.server.get(), SHUT_WR);
        auto reply = read_reply(control.session);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->code, c.code);
        EXPECT_EQ(reply->text, c.text);
        EXPECT_EQ(control.session.last_reply, c.text);
    }
}

TEST(FtpReply, BrokenReplies) {
    struct Case {
        const char* what;
        std::string wire;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no code", "SSH-2.0-OpenSSH\r\n", "This is not an FTP server (it said: SSH-2.0-OpenSSH)"},
        {"closed", "", "The FTP server closed the connection."},
        {"closed inside a reply", "220-a\r\n", "The FTP server closed the connection."},
        {"line too long", "200 " + std::string(16400, 'x') + "\r\n", "The FTP server sent a reply that is too long."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedControl control;
        control.say(c.wire);
        ::shutdown(control.server.get(), SHUT_WR);
        auto reply = read_reply(control.session);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
    }
    // A long multi-line reply ends once its text passes 256 KiB.
    ScriptedControl control;
    std::thread writer([&] {
        std::string line = " " + std::string(1000, 'y') + "\r\n";
        control.say("211-start\r\n");
        for (int i = 0; i < 300; ++i) {
            if (::send(control.server.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::shutdown(control.server.get(), SHUT_WR);
    });
    auto reply = read_reply(control.session);
    ::shutdown(control.session.control.plain.get(), SHUT_RD);
    writer.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The FTP server sent a reply that is too long.");
}

TEST(FtpReply, CommandsAndCheckedNames) {
    ScriptedControl control;
    control.say("257 \"/with \"\"quotes\"\" here\" is current\r\n");
    auto pwd = ftp_pwd(control.session);
    ASSERT_TRUE(pwd) << pwd.error();
    EXPECT_EQ(*pwd, "/with \"quotes\" here");
    EXPECT_EQ(control.heard(), "PWD\r\n");

    control.say("550 No such file\r\n");
    auto cwd = ftp_delete_file(control.session, "gone.txt");
    ASSERT_FALSE(cwd);
    EXPECT_EQ(cwd.error(), "Cannot delete gone.txt: No such file");
    EXPECT_EQ(control.heard(), "DELE gone.txt\r\n");

    // A name with a line break is refused before anything is sent.
    auto renamed = ftp_rename(control.session, "a", "b\nDELE x");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "The name has a line break in it, which FTP cannot send.");
    EXPECT_EQ(control.heard(), "");

    control.say("200 ok\r\n");
    ASSERT_TRUE(ftp_chmod(control.session, "f", 0100644));
    EXPECT_EQ(control.heard(), "SITE CHMOD 644 f\r\n");

    control.say("502 no\r\n");
    auto download = ftp_download(control.session, "f", 1000, [](auto) -> std::expected<void, std::string> { return {}; });
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), "The server cannot continue a download part-way: no");
    EXPECT_EQ(control.heard(), "REST 1000\r\n");

    control.say("257 no quotes\r\n");
    EXPECT_FALSE(ftp_pwd(control.session));
    control.heard();
    control.say("213 +1234 \r\n");
    EXPECT_EQ(ftp_size(control.session, "f"), 1234u);
    control.heard();
    control.say("213 20240131120000\r\n");
    EXPECT_EQ(ftp_mdtm(control.session, "f"), (TimeStamp{1706702400, 0}));
}

TEST(FtpReply, PassiveAnswers) {
    EXPECT_EQ(epsv_port("Entering Extended Passive Mode (|||6446|)"), 6446);
    EXPECT_EQ(epsv_port("Entering Extended Passive Mode (|||+80|)"), 80);
    EXPECT_EQ(epsv_port("Entering Extended Passive Mode (|||x|)"), std::nullopt);
    EXPECT_EQ(epsv_port("Entering Extended Passive Mode (|||70000|)"), std::nullopt);
    EXPECT_EQ(epsv_port("no parenthesis |||6446|"), std::nullopt);
    EXPECT_EQ(pasv_port("Entering Passive Mode (10,0,0,5,19,137)."), 19 * 256 + 137);
    EXPECT_EQ(pasv_port("Entering Passive Mode 10,0,0,5,19,137"), 19 * 256 + 137);
    EXPECT_EQ(pasv_port("Entering Passive Mode (10,0,0,5,300,137)").error(),
              "The server's passive mode answer could not be read.");
    EXPECT_FALSE(pasv_port("Entering Passive Mode (10,0,5,19,137)"));
    EXPECT_EQ(first_reply_line("a\r\nb"), "a");
}

TEST(FtpReply, EpsvRefusedOnceFallsBackToPasvForTheSession) {
    ScriptedControl control;
    // EPSV refused; PASV points at a port nothing listens on.
    control.say("500 EPSV not understood\r\n227 Entering Passive Mode (127,0,0,1,0,1)\r\n");
    control.session.peer.ss_family = AF_INET;
    auto& v4 = reinterpret_cast<sockaddr_in&>(control.session.peer);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto data = open_data_connection(control.session, "LIST", "Cannot list the folder");
    ASSERT_FALSE(data);
    EXPECT_TRUE(data.error().starts_with("The data connection failed: ")) << data.error();
    EXPECT_FALSE(control.session.try_epsv);
    EXPECT_EQ(control.heard(), "EPSV\r\nPASV\r\n");
    control.say("227 Entering Passive Mode (127,0,0,1,0,1)\r\n");
    EXPECT_FALSE(open_data_connection(control.session, "LIST", "Cannot list the folder"));
    EXPECT_EQ(control.heard(), "PASV\r\n");
}

}  // namespace
}  // namespace kv
