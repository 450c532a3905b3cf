/*
 * Runs ssh-keygen to write a key pair and returns the public half as text. The request is checked
 * and the folder made before anything starts. A passphrase goes through an askpass environment,
 * which is wiped and released as soon as the run is over, before its result is looked at.
 */
#include "ssh/keygen.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "ssh/askpass.hpp"

namespace kv {

namespace {

// lstat looks at the link itself, so a dangling symbolic link counts as taken; stat would find
// nothing there.
bool exists_at(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// At most `count` characters of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    // Each round steps over one lead byte and its continuation bytes (10xxxxxx), so a character is
    // never cut: with a count of 1, "é" (C3 A9) gives both bytes.
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

}  // namespace

std::expected<GeneratedKey, std::string> generate_key_pair(const KeyGenRequest& request) {
    // 3072 is 12 times 256 and passes, 3000 is refused. The length is not looked at for Ed25519.
    if (request.rsa && (request.rsa_bits < 1024 || request.rsa_bits > 16384 || request.rsa_bits % 256 != 0))
        return std::unexpected("RSA key length must be a multiple of 256 from 1024 through 16384 bits.");
    if (request.path.empty()) return std::unexpected("Choose a private-key filename.");
    const std::string public_path = request.path + ".pub";
    if (exists_at(request.path) || exists_at(public_path))
        return std::unexpected(
            "A key already exists at that location. Choose a new filename; existing keys are never overwritten.");
    // A bare file name such as "id_new" has an empty parent path and is refused below.
    const std::filesystem::path folder = std::filesystem::path(request.path).parent_path();
    if (folder.empty()) return std::unexpected("Choose a key location.");
    // A new folder (~/.ssh) is private, as OpenSSH makes it.
    if (auto made = create_private_directories(folder); !made)
        return std::unexpected("Cannot create the key folder: " + os_error_text(made.error()));

    std::vector<std::string> argv{"ssh-keygen", "-q", "-f", request.path, "-C", request.comment};
    RunOptions options;
    options.timeout = std::chrono::minutes(10);  // long RSA keys take a while
    std::optional<std::filesystem::path> askpass_folder;
    if (request.passphrase.empty()) {
        // An empty -N answers the passphrase question in advance, so ssh-keygen does not prompt. A
        // real passphrase is kept out of the arguments, which other processes can list.
        argv.insert(argv.end(), {"-N", ""});
    } else {
        auto prepared = prepare_askpass();
        if (!prepared) return std::unexpected(prepared.error());
        askpass_folder = *prepared;
        std::filesystem::path program = request.askpass_program;
        if (program.empty()) {
            auto self = current_exe_path();
            if (!self) {
                // This return comes before the common release after the run, so it has to release
                // the askpass folder itself.
                release_askpass(*askpass_folder);
                return std::unexpected(self.error());
            }
            program = *self;
        }
        // No mark: ssh-keygen asks for the passphrase and its confirmation.
        options.env = askpass_environment(program, request.passphrase);
    }
    if (request.rsa) argv.insert(argv.end(), {"-t", "rsa", "-b", std::to_string(request.rsa_bits)});
    else argv.insert(argv.end(), {"-t", "ed25519"});

    auto ran = run_program(argv, options);
    wipe_environment(options.env);
    if (askpass_folder) release_askpass(*askpass_folder);
    if (!ran) {
        std::string error = ran.error();
        // Keeps what follows the first ": ", so that the sentence built below does not say "Could
        // not start" twice.
        if (auto at = error.find(": "); error.starts_with("Could not start") && at != std::string::npos)
            error = error.substr(at + 2);
        return std::unexpected("Could not start ssh-keygen: " + error + ". Install OpenSSH client tools.");
    }
    if (ran->exit_code != 0 || ran->timed_out)
        return std::unexpected("Key generation failed: " +
                               first_characters(std::string(trim(utf8_lossy(ran->err))), 600));

    if (!request.passphrase.empty()) {
        // ssh-keygen takes a failed question as an empty passphrase and
        // writes the key unprotected; that must not pass as success.
        auto loads = run_program({"ssh-keygen", "-y", "-P", "", "-f", request.path}, RunOptions{});
        if (loads && loads->exit_code == 0)
            return std::unexpected(std::string("Key generation failed: the new key is not protected by the passphrase."));
    }

    std::ifstream in(public_path, std::ios::binary);
    if (!in) return std::unexpected("Cannot read the public key: " + last_os_error());
    std::ostringstream text;
    text << in.rdbuf();
    std::string public_text = text.str();
    // Both types made here pass the prefix test: their lines begin with "ssh-rsa" or
    // "ssh-ed25519".
    if (public_text.size() < 4 || public_text.size() > 65'536 || !public_text.starts_with("ssh-"))
        return std::unexpected(std::string("The generated public key has an unexpected format."));
    return GeneratedKey{request.path, utf8_lossy(public_text)};
}

}  // namespace kv
