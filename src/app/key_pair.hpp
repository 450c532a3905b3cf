// The Generate SSH Key Pair window's logic. ssh-keygen runs on a worker
// thread of its own: the window shows that it runs and takes the answer in a
// later frame. A passphrase reaches ssh-keygen only through askpass mode and
// is wiped from the form when it is no longer needed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "ssh/keygen.hpp"

namespace kv {

struct AppState;

using KeyGenResult = std::expected<GeneratedKey, std::string>;

inline constexpr std::uint8_t kKeyTypeEd25519 = 0, kKeyTypeRsa = 1;

// The window's state while it is open.
struct KeyGenDialog {
    std::string key_file;  // as typed; "~" and "~/" are expanded when generating
    std::string passphrase;
    std::string confirm;
    std::string comment = "kelvaran";
    std::string error;
    std::string public_key;  // empty: the form; else the result view
    std::uint32_t rsa_bits = 3072;
    std::uint8_t key_type = kKeyTypeEd25519;
    // The private key written, as shown in the result view.
    std::string private_key_path;
    // ssh-keygen at work.
    std::optional<Receiver<KeyGenResult>> running;
};

// The defaults: ~/.ssh/id_ed25519 under the home folder, comment "kelvaran",
// Ed25519, RSA length 3072.
KeyGenDialog new_key_gen_dialog();
// "kelvaran-" and the session's name trimmed, or "kelvaran" for a blank name.
std::string key_gen_comment(std::string_view session_name);
// 1024, then every multiple of 256 from 1280 through 16384.
std::vector<std::uint32_t> rsa_length_choices();

// Opens the window (replacing one already open) for the session Session
// Options edits.
void open_key_gen_window(AppState& app, std::string_view session_name);
// "Generate": refuses different passphrases (both emptied), else starts
// ssh-keygen on its worker.
void generate_key(AppState& app);
// Each frame: the worker's answer, once it has come.
void take_generated_key(AppState& app);
// "Copy Public Key" and "Copy to Server…" of the result view.
void copy_public_key(AppState& app);
void copy_key_to_server(AppState& app);
// The title bar's close button, "Cancel" and "Done": the form is dropped
// with its passphrases wiped.
void close_key_gen_window(AppState& app);

}  // namespace kv
