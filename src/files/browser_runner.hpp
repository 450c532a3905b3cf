// The part of a browser worker that does not depend on the protocol: running
// one browser command over a small table of the backend's operations, the
// events that report it, and the local side of an upload.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/browser.hpp"
#include "files/remote_entry.hpp"

namespace kv {

// What one backend can do. Each failure is the full sentence the window shows.
struct BrowserOperations {
    std::function<std::expected<FolderListing, std::string>(const std::string& folder)> list;
    std::function<std::expected<void, std::string>(const TransferItem& item, const std::filesystem::path& local_folder,
                                                   TransferTotals& totals)>
        download;
    std::function<std::expected<void, std::string>(const std::filesystem::path& local_path,
                                                   const std::string& remote_folder, TransferTotals& totals)>
        upload;
    std::function<std::expected<void, std::string>(const std::string& path)> make_folder;
    std::function<std::expected<void, std::string>(const std::string& from, const std::string& to)> rename;
    std::function<std::expected<void, std::string>(const std::string& path, bool is_dir)> delete_tree;
    std::function<std::expected<void, std::string>(const std::string& path, std::uint32_t mode)> set_permissions;
    // The window's cancel flag when the backend's operations read it: cleared
    // before the listing that follows a command, so that a Cancel meant for
    // the command does not stop the listing too.
    CancelFlag cancel;
};

// Runs the command and sends its outcome (Listing, Done or Failed); every
// command that changes the server lists the current folder again afterwards.
// current follows a successful List.
void run_browser_command(const BrowserOperations& operations, std::string& current, const BrowserEvents& events,
                         const BrowserCommand& command);

// Lists the folder and sends the Listing, or Failed.
void refresh_listing(const BrowserOperations& operations, const std::string& folder, const BrowserEvents& events);

// What a download of server items needs of its backend.
struct DownloadSteps {
    std::function<std::expected<FolderListing, std::string>(const std::string& folder)> list;
    // Copies one server file to local_folder / name (name is a safe plain name).
    std::function<std::expected<void, std::string>(const std::string& server_path, const std::string& name,
                                                   const std::filesystem::path& local_folder, TransferTotals& totals)>
        file;
    // The links a folder download does not follow; each counts in links_skipped.
    std::function<bool(const RemoteEntry& entry)> skipped_link;
};

// A folder download goes no deeper than this below the chosen item, so a
// server folder that contains itself is not followed for ever.
inline constexpr unsigned kDownloadDepthLimit = 100;

// Downloads a server item into local_folder: a file through steps.file, a
// folder made locally and filled entry by entry (the cancel flag is read
// before each). Every local name comes from safe_file_name and every local
// path stays under local_folder. A folder whose listing is not whole is not
// copied in part. Failures: "Unsafe file name: {server path}", "{local path}:
// {error}", "Stopped at {server path}: folders nested more than 100 deep (does
// a folder contain itself?)", "Stopped at {server path}: ..." for a listing
// that left entries out or was cut, "Cancelled" and those of the steps; server
// paths are quoted cut (quoted_part).
std::expected<void, std::string> download_item(const DownloadSteps& steps, const std::string& server_path, bool is_dir,
                                               const std::filesystem::path& local_folder, const CancelFlag& cancel,
                                               TransferTotals& totals);

void send_log(const BrowserEvents& events, std::string text);
void send_disconnected(const BrowserEvents& events, std::string reason);
inline bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

// The entries of a local folder, sorted by path.
std::expected<std::vector<std::filesystem::path>, std::string> sorted_children(const std::filesystem::path& folder);

// A symbolic link to a folder, which uploads skip.
bool is_link_to_folder(const std::filesystem::path& path);

// Size and modification time of an open local file, when fstat gives them.
struct LocalFileFacts {
    std::uint64_t size = 0;
    TimeStamp modified;
};
std::optional<LocalFileFacts> local_file_facts(int fd);

// read(2) into the buffer, again after EINTR; the error text on failure.
std::expected<std::size_t, std::string> read_local(int fd, std::span<std::uint8_t> buffer);

}  // namespace kv
