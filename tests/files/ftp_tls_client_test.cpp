// The FTP client's TLS rules against a scripted server.
#include <gtest/gtest.h>

#include "files/ftp_client.hpp"
#include "files/peers.hpp"

namespace kv {
namespace {

TEST(FtpTlsClient, DataConnectionMustPresentTheControlCertificate) {
    for (std::string mode : {"same", "other"}) {
        SCOPED_TRACE(mode);
        test::SwitchingTlsServer server(mode);
        ASSERT_NE(server.port(), 0) << server.log();
        std::vector<std::uint8_t> seen;
        auto session = ftp_connect("127.0.0.1", server.port(), true, [&](std::vector<std::uint8_t> der) {
            seen = std::move(der);
            return true;
        });
        ASSERT_TRUE(session) << session.error();
        EXPECT_FALSE(seen.empty());
        EXPECT_EQ(session->control_certificate, seen);
        ASSERT_TRUE(ftp_user(*session, "u"));
        ASSERT_TRUE(ftp_negotiate(*session));
        EXPECT_TRUE(session->data_protected);
        auto listing = ftp_list(*session, "/");
        if (mode == "same") {
            ASSERT_TRUE(listing) << listing.error() << server.log();
            ASSERT_EQ(listing->entries.size(), 1u);
            EXPECT_EQ(listing->entries[0].name, "listed.txt");
        } else {
            ASSERT_FALSE(listing);
            EXPECT_EQ(listing.error(),
                      "The data connection presented a different server certificate than the control connection, "
                      "so it was refused.");
        }
        // The control connection stays in step either way.
        auto noop = ftp_command(*session, "NOOP");
        ASSERT_TRUE(noop) << noop.error();
        EXPECT_EQ(noop->text, "still here");
    }
}

TEST(FtpTlsClient, RefusedCertificateEndsTheConnection) {
    test::SwitchingTlsServer server("same");
    ASSERT_NE(server.port(), 0) << server.log();
    auto session = ftp_connect("127.0.0.1", server.port(), true, [](auto) { return false; });
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "The server certificate was not accepted.");
}

TEST(FtpTlsClient, ServerNames) {
    EXPECT_EQ(tls_server_name("ftp.example.org"), "ftp.example.org");
    EXPECT_EQ(tls_server_name("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(tls_server_name("::1"), "::1");
    EXPECT_EQ(tls_server_name("fe80::1"), "fe80::1");
    EXPECT_EQ(tls_server_name("bad name"), "ftp-server");
    EXPECT_EQ(tls_server_name("under_score-ok.example"), "under_score-ok.example");
    EXPECT_EQ(tls_server_name(""), "ftp-server");
    EXPECT_EQ(tls_server_name("-lead.example"), "ftp-server");
}

TEST(FtpTlsClient, PlainServerRefusingAuthTls) {
    // A server without TLS answers AUTH TLS with an error.
    test::TempDir root;
    test::PyFtpServer server(root.path(), "u", "p");
    ASSERT_TRUE(server.ok());
    auto session = ftp_connect("127.0.0.1", server.port(), true, [](auto) { return true; });
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().starts_with("The server does not do FTP over TLS (AUTH TLS: ")) << session.error();
    EXPECT_TRUE(session.error().ends_with("). Turn TLS off for this session to connect without encryption."));
    const test::ClosedLoopbackPort closed;
    auto nobody = ftp_connect("127.0.0.1", closed.port(), false, {});
    ASSERT_FALSE(nobody);
    EXPECT_TRUE(nobody.error().starts_with("Cannot connect to 127.0.0.1:")) << nobody.error();
}

}  // namespace
}  // namespace kv
