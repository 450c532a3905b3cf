// The FTP side of the file browser: the "file-browser" worker that connects
// (plain or explicit TLS), settles the server certificate with the user and
// the trusted-certificate file, logs in, and then runs browser commands one at
// a time with resumable transfers.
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

// What the folders an upload command writes into held when the command
// listed them: whether a part is there is read from that listing instead of
// being asked of the server file by file (SIZE and DELE of a part that is not
// there each cost a refusal, a "550" in the server's log). A listing counts
// for the command that made it, and for kFtpListingTrustedFor; a folder the
// worker last saw with more than kFtpListBeforeUploadAtMost entries is not
// listed for it (the file-by-file questions cost less there), nor can a
// listing tell of a name that starts with "." (a plain LIST may leave it
// out), or one that was cut or left names out.
class FtpUploadFolders {
public:
    // A new command: every listing made for the last one is forgotten.
    void begin_command();
    // Whether the folder holds `name` (ASCII letters of either case, as a
    // server that ignores case takes them), from this command's listing of
    // it, made now when there is none; none when no listing can tell.
    std::optional<bool> holds(FtpSession& session, const std::string& folder, const std::string& name);
    // The command made the folder: it holds nothing yet.
    void made(const std::string& folder);
    // The command's own step put `name` there (true) or took it away.
    void changed(const std::string& folder, const std::string& name, bool there);
    // A listing of the folder, whoever asked for it, and how many entries it had.
    void saw(const std::string& folder, std::size_t entries);

private:
    struct Listed {
        std::vector<std::string> lower_names;  // sorted
        std::chrono::steady_clock::time_point when;
    };
    std::vector<std::pair<std::string, Listed>> listed_;
    std::vector<std::pair<std::string, std::size_t>> sizes_;
};

inline constexpr std::chrono::seconds kFtpListingTrustedFor{30};
inline constexpr std::size_t kFtpListBeforeUploadAtMost = 20'000;

std::expected<void, std::string> download_ftp_item(FtpSession& session, std::string_view server_path, bool is_dir,
                                                   const std::filesystem::path& local_folder,
                                                   const BrowserEvents& events, const CancelFlag& cancel,
                                                   TransferTotals& totals);
std::expected<void, std::string> upload_ftp_item(FtpSession& session, const std::filesystem::path& local_path,
                                                 std::string_view server_folder, const BrowserEvents& events,
                                                 const CancelFlag& cancel, TransferTotals& totals,
                                                 FtpUploadFolders& folders);
std::expected<void, std::string> ftp_delete_tree(FtpSession& session, std::string_view server_path, bool is_dir);

}  // namespace kv
