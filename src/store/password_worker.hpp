// Calls on the desktop password store, run one after another on a thread of
// their own ("password-store"). A locked keyring answers a call only once
// the user has dealt with its unlock prompt, which may take as long as the
// user likes; no other thread of the program ever waits for it unless it
// asks to (a connection thread reading the password it logs in with).
// Calls run in the order they were queued, so a password read after it was
// set reads the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "store/password_store.hpp"

namespace kv {

// How long a reader waits before it tells the user that it waits.
inline constexpr auto kPasswordStorePatience = std::chrono::milliseconds(300);

// One call, by credential name.
struct PasswordCall {
    enum class Kind : std::uint8_t { Store, Load, Delete };
    Kind kind = Kind::Load;
    std::string name;
    std::string password;  // Store only; wiped once it has been used
};

// Store and Delete: none; Load: the password, or none when nothing is stored
// under the name. A failure is the store's sentence.
using PasswordAnswer = std::expected<std::optional<std::string>, std::string>;
using PasswordAnswers = std::vector<PasswordAnswer>;

class PasswordWorker {
public:
    // Empty keeper: the process-wide one at the time each call is queued
    // (the job holds it, so a job still running while the program ends never
    // finds it gone).
    explicit PasswordWorker(std::shared_ptr<SecretKeeper> keeper = nullptr);
    ~PasswordWorker();
    PasswordWorker(const PasswordWorker&) = delete;
    PasswordWorker& operator=(const PasswordWorker&) = delete;

    // Queues the calls behind every call queued before. Their answers, one
    // per call and in order, arrive together on the receiver; the GUI is
    // woken then. The thread starts with the first call; when it cannot, the
    // answers say so at once.
    Receiver<PasswordAnswers> submit(std::vector<PasswordCall> calls);
    // For a thread that may wait (never the GUI's): the password of the
    // credential, read behind the calls queued before. `waiting` is called
    // once when no answer came within `patience`.
    PasswordAnswer read(std::string name, std::chrono::milliseconds patience, const std::function<void()>& waiting);

private:
    struct Job {
        std::vector<PasswordCall> calls;
        Sender<PasswordAnswers> reply;
        std::shared_ptr<SecretKeeper> keeper;
    };
    std::shared_ptr<SecretKeeper> keeper_;
    std::mutex mutex_;
    std::optional<Sender<Job>> jobs_;  // set once the thread runs
};

}  // namespace kv
