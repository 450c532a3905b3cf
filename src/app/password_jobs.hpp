// Work of the windows and commands on the desktop password store. Each job's
// calls run on the store's own thread (store/password_worker.hpp), never
// with the application lock held: a locked keyring may keep them waiting
// for as long as its unlock prompt is up. The answers are carried out in a
// later frame (apply_password_answers), like those of the file dialogs;
// meanwhile the window that waits shows that it does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "store/password_worker.hpp"

namespace kv {

struct AppState;

// Who waits for a job's answers.
enum class PasswordJobKind : std::uint8_t {
    Credentials,      // the Credentials window
    BbsImport,        // the Import BBS List window
    RememberLogin,    // a password remembered for a file browser or a remote desktop
    OpenFileBrowser,  // an FTP session opening with its credential's password
};

// Carries out the answers, one per call, in the frame they arrived in.
using PasswordJobFinish = std::function<void(AppState&, PasswordAnswers)>;
// What is kept of a job when the program quits before the store answered
// it (a credential saved without its password, and the note that says so).
using PasswordJobCutShort = std::function<void(AppState&)>;

struct PendingPasswordJob {
    PasswordJobKind kind = PasswordJobKind::Credentials;
    PasswordJobFinish finish;
    PasswordJobCutShort cut_short;
    Receiver<PasswordAnswers> answers;
    std::size_t calls = 0;
    // The job put the waiting sentence in the status line, to be taken away
    // with the answer unless something else was shown meanwhile.
    bool status_shown = false;
};

struct PasswordJobs {
    std::shared_ptr<PasswordWorker> worker = std::make_shared<PasswordWorker>();
    std::vector<PendingPasswordJob> pending;  // in the order they were started
};

// A job of one call.
std::vector<PasswordCall> one_password_call(PasswordCall::Kind kind, std::string name, std::string password = {});
// Queues the calls; `finish` runs in a later frame with their answers. With
// `show_status` the status line says that the store is being waited for.
// `cut_short` runs instead of `finish` when the program quits first.
void start_password_job(AppState& app, PasswordJobKind kind, std::vector<PasswordCall> calls,
                        PasswordJobFinish finish, bool show_status = false, PasswordJobCutShort cut_short = {});
// Whether a job of that kind still waits for its answers.
bool password_job_waiting(const AppState& app, PasswordJobKind kind);
// In each frame: carries out the answers that arrived, in the order the jobs
// were started. A job whose worker went away fails with a sentence.
void apply_password_answers(AppState& app);
// Waits at most `patience` for the jobs still waiting, carrying out their
// answers as they come.
void wait_for_password_answers(AppState& app, std::chrono::milliseconds patience);
// At exit: waits at most `patience` for the jobs still waiting and carries
// out the answers that came, so that a password just stored is not left
// without its credential; the jobs still unanswered then are cut short.
void finish_password_jobs(AppState& app, std::chrono::milliseconds patience);

// A reader of the credential's password for a connection's own thread, which
// may wait for the store. `waiting` is called once when the store is slow.
std::function<PasswordAnswer(const std::function<void()>& waiting)> password_reader(const AppState& app,
                                                                                   std::string name);

}  // namespace kv
