// The SFTP side of the file browser: the "file-browser" worker that logs in
// with the SSH login it is handed (the built-in engine's, in the program) and
// runs browser commands over SFTP with resumable transfers; downloads keep
// several read requests in flight.
#pragma once

#include <chrono>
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
#include "ssh/sftp.hpp"
#include "transport/connection.hpp"

namespace kv {

// How long a server that sends nothing may keep an SFTP operation waiting:
// as long as the FTP engine waits for a server that falls silent during a
// transfer.
inline constexpr std::chrono::milliseconds kSftpSilenceLimit =
    std::chrono::seconds(kFtpDataIoSeconds + kFtpControlIoSeconds);

struct SftpWorkerInputs {
    SessionProfile profile;
    SshToolLogin login;
    BrowserEvents events;
    Receiver<BrowserCommand> commands;
    Receiver<std::string> answers;
    // Ends any operation's wait for the server within a second.
    CancelFlag cancel;
    std::chrono::milliseconds silence_limit = kSftpSilenceLimit;
};

void run_sftp_worker(SftpWorkerInputs inputs);

// Turns the engine's terminal output into Log events until its channel closes.
void relay_engine_events(EventReceiver engine, BrowserEvents events);

// The folder's sorted entries, read one by one within the limits; the
// targets of links are looked up together at the end.
std::expected<FolderListing, std::string> list_remote_folder(SftpSession& sftp, const std::string& folder,
                                                             const ListingLimits& limits = {});
std::optional<RemoteEntry> remote_entry_from_attributes(SftpSession& sftp, const std::string& folder,
                                                        const SftpAttributes& attributes);

std::expected<void, std::string> sftp_download(SftpSession& sftp, const std::string& server_path, bool is_dir,
                                               const std::filesystem::path& local_folder, const BrowserEvents& events,
                                               const CancelFlag& cancel, TransferTotals& totals);
std::expected<void, std::string> sftp_upload(SftpSession& sftp, const std::filesystem::path& local_path,
                                             const std::string& server_folder, const BrowserEvents& events,
                                             const CancelFlag& cancel, TransferTotals& totals);
std::expected<void, std::string> sftp_delete_tree(SftpSession& sftp, const std::string& server_path, bool is_dir);

}  // namespace kv
