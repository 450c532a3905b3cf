// Copying a public key into ~/.ssh/authorized_keys on the server of an SSH
// session: the key-file check, the "copy-key" worker (login, the install
// script run by sh on the server, a test login with only the key) and the
// model of its window (events, prompts, answers), without drawing.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/session_profile.hpp"
#include "core/channel.hpp"
#include "ssh/connect.hpp"
#include "ssh/session.hpp"
#include "transport/connection.hpp"

namespace kv {

struct PublicKeyInfo {
    std::string line;
    std::string key_type;
    std::string key_data;
    std::string comment;
};

struct CopyKeyEvent {
    struct Done {
        std::string text;
    };
    struct Failed {
        std::string text;
    };
    struct Output {
        std::string text;
    };
    struct Status {
        std::string text;
    };
    std::variant<Done, Failed, Output, Status> value;
};

// Shared by a window and its worker: the sender of answers of the login
// that is waiting now.
struct AnswerSlot {
    std::mutex mutex;
    std::optional<WriterChannel> sender;
};

struct CopyKeyJob {
    Sender<CopyKeyEvent> events;
    SessionProfile profile;
    PublicKeyInfo key;
    std::optional<std::filesystem::path> private_key_path;
    std::string remote_folder;  // "$HOME/.ssh" from the window
    std::shared_ptr<AnswerSlot> answer_slot;
};

std::expected<PublicKeyInfo, std::string> check_public_key(const std::filesystem::path& path);

// The POSIX sh script that installs the key.
std::string copy_key_script(const std::string& remote_folder, const PublicKeyInfo& key);

// The script's result: empty on success, else the failure sentence.
std::optional<std::string> interpret_copy_output(const std::string& out, const std::string& err,
                                                 std::optional<std::uint32_t> exit_status);

// Why the script could not be written to the server: a server whose command
// ended at once (no shell to run it) closes the channel before the script
// is sent, and its exit status says more than the write's failure does.
std::string script_not_written(const std::string& write_error, std::optional<std::uint32_t> exit_status);

// One login of a run; prompts go out as Output events, answers come
// through the slot.
std::expected<SshSession, std::string> log_in_for_copy_key(const SessionProfile& profile,
                                                            const Sender<CopyKeyEvent>& events,
                                                            const std::shared_ptr<AnswerSlot>& answer_slot,
                                                            const LoginLimits& limits = {});

// The "copy-key" thread's body: ends with one Done or Failed.
void install_public_key(CopyKeyJob job);

// Checks the key again and starts the worker; gives the receiving end of
// its events, or the failure sentence.
std::expected<Receiver<CopyKeyEvent>, std::string> start_copy_key(const std::string& selected_key,
                                                                  const SessionProfile& profile,
                                                                  const std::string& remote_folder,
                                                                  const std::shared_ptr<AnswerSlot>& answer_slot);

// The model of one Copy Public Key window.
struct CopyKeyWindow {
    std::optional<std::variant<CopyKeyEvent::Done, CopyKeyEvent::Failed>> result;
    std::optional<Receiver<CopyKeyEvent>> events;
    std::string target;
    SessionProfile profile;
    std::vector<std::filesystem::path> keys;
    std::string selected_key;
    std::string remote_folder = "$HOME/.ssh";
    std::string transcript;
    std::string answer;
    std::string status;
    std::shared_ptr<AnswerSlot> answer_slot = std::make_shared<AnswerSlot>();
    std::uint64_t salt = 0;
    bool open = true;
};

std::vector<std::filesystem::path> find_public_keys(const SessionProfile& profile);
CopyKeyWindow open_copy_key_window(std::uint64_t salt, const SessionProfile& profile,
                                   const std::optional<std::filesystem::path>& preselected);
// Takes every waiting event without blocking.
void take_copy_key_events(CopyKeyWindow& window);
// Whether the transcript ends in a question, and whether its answer is hidden.
bool copy_key_prompt_waits(const std::string& transcript);
bool copy_key_answer_hidden(const std::string& transcript);
// Sends the answer field (plus CR) to the waiting login and empties it.
void send_copy_key_answer(CopyKeyWindow& window);
// "Try Again": back to the setup view, the key choice kept.
void retry_copy_key(CopyKeyWindow& window);

}  // namespace kv
