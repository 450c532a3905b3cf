/*
 * Starts the detached thread behind a file browser and gives the caller the window's ends of its
 * channels. Commands and typed answers travel to the worker, events come back, and both sides
 * share one cancel flag. Whether an FtpStart is given decides if the thread runs the FTP or the
 * SFTP worker.
 */
#include "files/browser.hpp"

#include "certs/known_certificates.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"
#include "files/ftp_worker.hpp"
#include "files/sftp_worker.hpp"
#include "ssh/connect.hpp"

namespace kv {

void send_worker_event(const BrowserEvents& events, BrowserEvent event) {
    // Queued before the wake, so that the GUI finds the event when it looks.
    events.send(std::move(event));
    wake_ui();
}

BrowserWorker open_browser_worker(const SessionProfile& profile, std::optional<FtpStart> ftp, SshToolLogin ssh_login) {
    auto [command_sender, command_receiver] = channel<BrowserCommand>();
    auto [event_sender, event_receiver] = channel<BrowserEvent>();
    auto [answer_sender, answer_receiver] = channel<std::string>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);

    // The thread body owns its inputs; when the thread cannot start they are
    // dropped with it, so the event channel has no sender left.
    if (!ftp && !ssh_login) ssh_login = &open_ssh_for_tool;
    // The profile is cloned because the thread can outlive the caller's reference. The body moves
    // its captures into the worker's inputs, so it can run only once.
    auto body = [profile = clone_session_profile(profile), ftp = std::move(ftp), login = std::move(ssh_login),
                 events = std::move(event_sender),
                 commands = std::make_shared<Receiver<BrowserCommand>>(std::move(command_receiver)),
                 answers = std::make_shared<Receiver<std::string>>(std::move(answer_receiver)),
                 cancel]() mutable {
        if (ftp) {
            run_ftp_worker(FtpWorkerInputs{std::move(profile), std::move(ftp->stored_password),
                                           std::move(ftp->certificates), std::move(events), std::move(*commands),
                                           std::move(*answers), cancel});
        } else {
            run_sftp_worker(SftpWorkerInputs{std::move(profile), std::move(login), std::move(events), std::move(*commands),
                                             std::move(*answers), cancel});
        }
    };
    // Nothing joins the thread; after this the channels and the cancel flag are the only ties to
    // it.
    if (auto thread = spawn_thread("file-browser", std::move(body))) thread->detach();
    return BrowserWorker{std::move(command_sender), std::move(event_receiver), std::move(answer_sender),
                         std::move(cancel)};
}

BrowserWorker open_ftp_browser_worker(const SessionProfile& profile, std::optional<std::string> stored_password) {
    return open_browser_worker(profile, FtpStart{std::move(stored_password), ftp_certificates_path()});
}

}  // namespace kv
