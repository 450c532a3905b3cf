/*
 * Runs the store of accepted server certificates and the certificate reader against real files and
 * real DER data. The store tests add lines to a file in a temporary folder and then check a host,
 * port and fingerprint against it, which gives known, unknown or changed. They use fingerprints of
 * arbitrary bytes, so they need no certificate. The reader tests build self-signed certificates
 * with OpenSSL and compare the summary, the key and the reported problem.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "certs/known_certificates.hpp"
#include "certs/server_certificate.hpp"

namespace kv {
namespace {

class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer; a const
        // c_str() would not do.
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-certs-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempFolder() {
        // With an error_code, remove_all reports file system errors instead of throwing them. An
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

std::string read_text(const std::filesystem::path& p) {
    // Binary mode hands over the bytes unchanged, so the comparisons see line ends exactly as
    // stored. A file that cannot be opened gives an empty string.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::filesystem::path& p, std::string_view text) {
    // Opening truncates, so each table case replaces the text of the one before. The stream closes
    // on return, and only then is the text sure to be on disk for the check that follows.
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::string kA = certificate_fingerprint(bytes("first"));
const std::string kB = certificate_fingerprint(bytes("second"));

bool is_known(const CertificateCheck& c) { return std::holds_alternative<CertificateKnown>(c); }
bool is_unknown(const CertificateCheck& c) { return std::holds_alternative<CertificateUnknown>(c); }
// Gives the fingerprint on file when the check reports a mismatch, else nullopt. One comparison
// thus tests both the kind of result and its content.
std::optional<std::string> changed(const CertificateCheck& c) {
    if (auto* ch = std::get_if<CertificateChanged>(&c)) return ch->accepted;
    return std::nullopt;
}

TEST(KnownCertificates, FingerprintsAndKeys) {
    EXPECT_EQ(certificate_fingerprint(bytes("abc")),
              "SHA256:BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
    // "SHA256:" has 7 characters, 32 bytes give 64 hex digits, and 31 colons stand between them: 7
    // + 64 + 31 = 102.
    EXPECT_EQ(kA.size(), 102u);
    EXPECT_EQ(certificate_key("  FTP.Example.COM ", 21), "ftp.example.com:21");
    // An IPv6 address gets no brackets, so only the last colon separates the port.
    EXPECT_EQ(certificate_key("::1", 990), "::1:990");
}

TEST(KnownCertificates, FirstContactWritesHeaderAndOneLine) {
    TempFolder dir;
    // Neither the folder nor the file exists yet. Checking must treat that as unknown, and adding
    // must create the folder first.
    auto file = dir.path / "deeper" / "known_ftp_certificates";
    EXPECT_TRUE(is_unknown(check_known_certificate(file, "host", 21, kA)));
    ASSERT_TRUE(add_known_certificate(file, " Host ", 21, kA));
    EXPECT_EQ(read_text(file), "# Server certificates accepted in Kelvaran: host:port fingerprint\nhost:21 " + kA + "\n");
    EXPECT_TRUE(is_known(check_known_certificate(file, "  HOST ", 21, kA)));
    // The result carries the fingerprint accepted earlier (kA), not the one just offered (kB).
    EXPECT_EQ(changed(check_known_certificate(file, "host", 21, kB)), kA);
    // The port is part of the key, so the same host on 990 counts as a first contact.
    EXPECT_TRUE(is_unknown(check_known_certificate(file, "host", 990, kA)));
    // Accepting again appends a duplicate; reading stays right.
    ASSERT_TRUE(add_known_certificate(file, "host", 21, kA));
    EXPECT_TRUE(is_known(check_known_certificate(file, "host", 21, kA)));
}

// A line matches if its key and fingerprint both fit, wherever it stands in the file. If only keys
// fit, the last such line supplies the fingerprint reported as changed.
TEST(KnownCertificates, HandWrittenLines) {
    TempFolder dir;
    auto file = dir.path / "known";
    std::string lower_hex = kA;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    // The prefix is put back afterwards, so that only the hex digits differ from kA.
    for (auto& c : lower_hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower_hex.replace(0, 6, "SHA256");
    struct Case {
        const char* what;
        std::string text;
        std::string host;
        std::string fingerprint;
        std::string outcome;  // known, unknown or the accepted fingerprint
    };
    // Only the host asked for is lower-cased, not the one in the file, which is why "Host:21" is
    // never found. In the last case the first line would match, yet the invalid bytes after it
    // make the whole file count as empty.
    const std::vector<Case> cases = {
        {"capital host never matches", "Host:21 " + kA + "\n", "host", kA, "unknown"},
        {"lower-case hex is another fingerprint", "host:21 " + lower_hex + "\n", "host", kA, lower_hex},
        {"third word ignored", "host:21 " + kA + " extra words\n", "host", kA, "known"},
        {"key alone skipped", "host:21\n", "host", kA, "unknown"},
        {"indented comment", "   # host:21 " + kA + "\n", "host", kA, "unknown"},
        {"either of two lines", "host:21 " + kB + "\nhost:21 " + kA + "\n", "host", kA, "known"},
        {"last of two lines reported", "host:21 " + kA + "\nhost:21 " + kB + "\n", "host",
         certificate_fingerprint(bytes("third")), kB},
        {"CR LF lines", "# c\r\nhost:21 " + kA + "\r\n", "host", kA, "known"},
        {"tabs between words", "host:21\t\t" + kA, "host", kA, "known"},
        {"not UTF-8 reads as empty", "host:21 " + kA + "\n\xff\xfe\n", "host", kA, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(file, c.text);
        auto check = check_known_certificate(file, c.host, 21, c.fingerprint);
        // A fingerprint starts with "SHA256:", so it cannot be confused with the two words.
        if (c.outcome == "known")
            EXPECT_TRUE(is_known(check));
        else if (c.outcome == "unknown")
            EXPECT_TRUE(is_unknown(check));
        else
            EXPECT_EQ(changed(check), c.outcome);
    }
    // Appending to a file that is not valid UTF-8 writes no header.
    write_text(file, "\xff\n");
    ASSERT_TRUE(add_known_certificate(file, "host", 21, kA));
    EXPECT_EQ(read_text(file), "\xff\nhost:21 " + kA + "\n");
}

TEST(KnownCertificates, WriteFailuresAreSentences) {
    TempFolder dir;
    // A plain file where a folder is needed, and below a folder where a file is needed, fail
    // whatever the user's rights are. Only the start of each message is compared, because the rest
    // depends on the system.
    write_text(dir.path / "plain", "x");
    auto blocked = add_known_certificate(dir.path / "plain" / "known", "h", 1, kA);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Cannot create " + (dir.path / "plain").string() + ": ")) << blocked.error();
    std::filesystem::create_directory(dir.path / "folder");
    auto folder = add_known_certificate(dir.path / "folder", "h", 1, kA);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("Cannot write " + (dir.path / "folder").string() + ": ")) << folder.error();
}

// A self-signed certificate valid from not_before to not_after (seconds from now).
std::vector<std::uint8_t> make_certificate(long not_before, long not_after, const char* common_name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
    // This pointer belongs to the certificate: the entries added through it change the certificate
    // directly, and it must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Example, Inc"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Copies the name, so it has to follow the last entry; otherwise issuer and subject would
    // differ.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // The signature covers all the fields set above, so signing comes last.
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller must release it
    // with OPENSSL_free.
    int length = i2d_X509(cert, &der);
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

TEST(ServerCertificates, SummaryNamesDatesAndProblems) {
    auto der = make_certificate(-86400, 86400, "ftp.example.org");
    auto read = read_server_certificate(der, "ftp.example.org:21");
    ASSERT_TRUE(read) << read.error();
    const auto& [summary, key] = *read;
    EXPECT_EQ(summary.target, "ftp.example.org:21");
    EXPECT_EQ(summary.fingerprint, certificate_fingerprint(der));
    // The entries appear in reverse of the order they were added, and the comma inside the
    // organisation is escaped so that it does not read as a separator.
    EXPECT_EQ(summary.subject, "CN=ftp.example.org,O=Example\\, Inc,C=DE");
    EXPECT_EQ(summary.issuer, summary.subject);
    // The dates change with the day of the run, so only the length is compared: 10 + 4 + 10 = 24
    // characters.
    EXPECT_EQ(summary.validity.size(), std::string("2024-01-01 to 2024-01-02").size());
    EXPECT_EQ(summary.security, "");
    EXPECT_EQ(summary.problem, std::nullopt);
    EXPECT_EQ(key.size(), 65u);  // an uncompressed P-256 point

    // An expired or not yet valid certificate still reads successfully; its dates only fill in the
    // problem. Bytes that are no certificate give an error instead.
    auto expired = read_server_certificate(make_certificate(-3 * 86400, -86400, "old"), "old:21");
    ASSERT_TRUE(expired);
    ASSERT_TRUE(expired->first.problem);
    EXPECT_TRUE(expired->first.problem->starts_with("The certificate expired on ")) << *expired->first.problem;
    auto early = read_server_certificate(make_certificate(86400, 3 * 86400, "new"), "new:21");
    ASSERT_TRUE(early);
    ASSERT_TRUE(early->first.problem);
    EXPECT_TRUE(early->first.problem->starts_with("The certificate is not valid until "));

    auto broken = read_server_certificate(bytes("not a certificate"), "x:1");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("The server certificate could not be read: "));
}

}  // namespace
}  // namespace kv
