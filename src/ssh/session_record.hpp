// Inside the libssh layer only: the record behind an SshSession, its lock
// discipline and the error mapping shared by sessions, channels and SFTP.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/session.hpp"

namespace kv::detail {

struct SessionRecord {
    std::mutex mutex;
    bool poisoned = false;  // a thread failed while it held the lock
    std::vector<ssh_channel> pending_agent_channels;
    ssh_session session = nullptr;
    // libssh keeps a pointer to this table, so the record never moves.
    ssh_callbacks_struct callbacks{};
    AuthPromptCallback prompt;

    SessionRecord() = default;
    SessionRecord(const SessionRecord&) = delete;
    SessionRecord& operator=(const SessionRecord&) = delete;
    ~SessionRecord();
};

// Takes the session lock for one operation; a poisoned lock stops the
// program. Leaving the scope by an exception poisons it.
class SessionLock {
public:
    explicit SessionLock(SessionRecord& record);
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

private:
    SessionRecord& record_;
    int exceptions_;
};

// Puts the session in non-blocking mode for one call or a few (the lock
// held) and back as it was afterwards, so libssh waits for nothing in them.
class NonBlockingSpan {
public:
    explicit NonBlockingSpan(ssh_session session) : session_(session), blocking_(ssh_is_blocking(session) != 0) {
        if (blocking_) ssh_set_blocking(session_, 0);
    }
    ~NonBlockingSpan() {
        if (blocking_) ssh_set_blocking(session_, 1);
    }
    NonBlockingSpan(const NonBlockingSpan&) = delete;
    NonBlockingSpan& operator=(const NonBlockingSpan&) = delete;

private:
    ssh_session session_;
    bool blocking_;
};

// libssh's recorded error on the session (read under the lock): code 1
// (request denied) gives RequestDenied, any other non-zero code Fatal; none
// when libssh recorded no error.
std::optional<SshError> recorded_error(ssh_session session);
// recorded_error, else Fatal with the fallback text.
SshError library_error(ssh_session session, std::string_view fallback);

// Text that libssh gives back, decoded as UTF-8 with replacement; null: empty.
std::string from_c(const char* text);

}  // namespace kv::detail
