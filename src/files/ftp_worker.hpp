// The FTP side of the file browser: the "file-browser" worker that connects
// (plain or explicit TLS), settles the server certificate with the user and
// the trusted-certificate file, logs in, and then runs browser commands one at
// a time with resumable transfers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/session_profile.hpp"
#include "files/browser.hpp"
#include "files/ftp_client.hpp"

namespace kv {

struct FtpWorkerInputs {
    SessionProfile profile;
    std::optional<std::string> stored_password;
    std::filesystem::path certificates;
    BrowserEvents events;
    Receiver<BrowserCommand> commands;
    Receiver<std::string> answers;
    CancelFlag cancel;
};

void run_ftp_worker(FtpWorkerInputs inputs);

// The next answer line without its line end; none when the window is gone.
std::optional<std::string> read_answer(Receiver<std::string>& answers);

std::expected<FolderListing, std::string> list_ftp_folder(FtpSession& session, std::string_view folder);

std::expected<void, std::string> download_ftp_item(FtpSession& session, std::string_view server_path, bool is_dir,
                                                   const std::filesystem::path& local_folder,
                                                   const BrowserEvents& events, const CancelFlag& cancel,
                                                   TransferTotals& totals);
std::expected<void, std::string> upload_ftp_item(FtpSession& session, const std::filesystem::path& local_path,
                                                 std::string_view server_folder, const BrowserEvents& events,
                                                 const CancelFlag& cancel, TransferTotals& totals);
std::expected<void, std::string> ftp_delete_tree(FtpSession& session, std::string_view server_path, bool is_dir);

}  // namespace kv
