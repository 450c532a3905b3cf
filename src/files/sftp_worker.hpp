// The SFTP side of the file browser.
#pragma once

#include <string>

#include "config/session_profile.hpp"
#include "files/browser.hpp"

namespace kv {

struct SftpWorkerInputs {
    SessionProfile profile;
    BrowserEvents events;
    Receiver<BrowserCommand> commands;
    Receiver<std::string> answers;
    CancelFlag cancel;
};

void run_sftp_worker(SftpWorkerInputs inputs);

}  // namespace kv
