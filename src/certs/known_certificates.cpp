/*
 * Keeps accepted server certificates in text files, one "host:port fingerprint" pair per line, and
 * checks a presented fingerprint against them. Each check reads the file afresh, so a line added
 * by another call counts at once. Accepting a certificate appends a line and leaves earlier ones
 * in place. Both directions build the first piece with certificate_key, which is why a lookup
 * finds what was added.
 */
#include "certs/known_certificates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace {

// The pieces of a line between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < line.size()) {
        // next_code_point moves pos past the character, so its start is kept first; a piece begins
        // or ends there.
        std::size_t at = pos;
        char32_t cp = next_code_point(line, pos);
        if (is_white_space(cp)) {
            if (start != std::string_view::npos) pieces.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A piece that reaches the end of the line has no white space after it to close it.
    if (start != std::string_view::npos) pieces.push_back(line.substr(start));
    return pieces;
}

// A missing file and one that cannot be read both give empty text.
std::string read_whole_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return text;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes or be interrupted by a signal, so the loop goes on
        // with what is left.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A zero return sets no errno, and the caller builds its message from errno.
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::filesystem::path rdp_certificates_path() { return config_dir() / "known_rdp_certificates"; }
std::filesystem::path ftp_certificates_path() { return config_dir() / "known_ftp_certificates"; }

// " Example.org " with port 3389 gives "example.org:3389".
std::string certificate_key(std::string_view host, std::uint16_t port) {
    return unicode_lower(trim(host)) + ":" + std::to_string(port);
}

std::string certificate_fingerprint(std::span<const std::uint8_t> der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1) length = 0;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "SHA256:";
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        // High half first: byte 0x0A becomes "0A". The 32 bytes of a digest give 102 characters
        // with the prefix and colons, none of them white space, so the text stays one piece when a
        // line is split.
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0F];
    }
    return text;
}

CertificateCheck check_known_certificate(const std::filesystem::path& file, std::string_view host,
                                         std::uint16_t port, std::string_view fingerprint) {
    std::string text = read_whole_file(file);
    // Text that is not valid UTF-8 counts as empty, so its hosts come out as unknown, not changed.
    if (!is_valid_utf8(text)) text.clear();
    std::string key = certificate_key(host, port);
    std::optional<std::string> accepted;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        auto pieces = split_white_space(line);
        if (pieces.size() < 2 || pieces[0] != key) continue;
        // A match on any line of the host wins. With lines A and then B, both are known, while C
        // is reported as changed from B, the last one read.
        if (pieces[1] == fingerprint) return CertificateKnown{};
        accepted = std::string(pieces[1]);
    }
    if (accepted) return CertificateChanged{std::move(*accepted)};
    return CertificateUnknown{};
}

std::expected<void, std::string> add_known_certificate(const std::filesystem::path& file, std::string_view host,
                                                       std::uint16_t port, std::string_view fingerprint) {
    std::filesystem::path folder = file.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected("Cannot create " + folder.string() + ": " + os_error_text(ec.value()));
    }
    struct stat st {};
    // Must be asked before open, which creates the file; only a new file gets the header.
    bool existed = ::stat(file.c_str(), &st) == 0;
    // O_APPEND puts each write at the end of the file, and O_NOFOLLOW makes the call fail when the
    // file itself is a symbolic link.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("Cannot write " + file.string() + ": " + last_os_error());
    // A failed header is ignored; the entry's own write decides the result.
    if (!existed) (void)write_all(fd, std::string(kKnownCertificatesHeader) + "\n");
    std::string entry = certificate_key(host, port) + " " + std::string(fingerprint) + "\n";
    bool ok = write_all(fd, entry);
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    if (!ok) return std::unexpected("Cannot write " + file.string() + ": " + os_error_text(error));
    return {};
}

}  // namespace kv
