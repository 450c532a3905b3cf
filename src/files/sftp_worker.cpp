#include "files/sftp_worker.hpp"

namespace kv {

void run_sftp_worker(SftpWorkerInputs inputs) {
    send_worker_event(inputs.events,
                      BrowserEvent{BrowserEvent::Disconnected{"SFTP browsing is not available in this build."}});
}

}  // namespace kv
