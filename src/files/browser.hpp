// The messages between a file browser window and its "file-browser" worker
// thread: commands one way, events the other, typed answer lines for
// whatever the worker waits on, and a shared flag that cancels a transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/session_profile.hpp"
#include "core/channel.hpp"
#include "files/remote_entry.hpp"
#include "ssh/session.hpp"
#include "transport/connection.hpp"

namespace kv {

struct BrowserCommand {
    struct List {
        std::string folder;
    };
    struct Download {
        std::vector<TransferItem> items;
        std::filesystem::path local_folder;
    };
    struct Upload {
        std::vector<std::filesystem::path> paths;
        std::string remote_folder;
    };
    struct MakeFolder {
        std::string path;
    };
    struct Rename {
        std::string from;
        std::string to;
    };
    struct Delete {
        std::vector<TransferItem> items;
    };
    struct SetPermissions {
        std::vector<std::string> paths;
        std::uint32_t mode = 0;
    };
    std::variant<List, Download, Upload, MakeFolder, Rename, Delete, SetPermissions> value;
};

struct BrowserEvent {
    struct Log {
        std::string text;
    };
    struct Connected {
        std::string folder;
    };
    struct Listing {
        std::string folder;
        std::vector<RemoteEntry> entries;
        std::string note;  // what was left out of the listing; empty when it is whole
    };
    struct Progress {
        std::string name;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
    };
    struct Done {
        std::string status;
    };
    struct Failed {
        std::string status;
    };
    struct Disconnected {
        std::string reason;
    };
    // A typed password was accepted; the window may offer to remember it.
    struct Ask {
        std::string user;
        std::string password;
    };
    std::variant<Log, Connected, Listing, Progress, Done, Failed, Disconnected, Ask> value;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using BrowserEvents = Sender<BrowserEvent>;

// What an FTP browser needs besides the profile.
struct FtpStart {
    std::optional<std::string> stored_password;
    std::filesystem::path certificates;  // the FTP trusted-certificate file
};

// Connects and logs in for a tool with the built-in SSH engine: prompts and
// messages go to the events as terminal output, typed answers come from the
// input. The application hands in the engine's login; tests hand in their own.
using SshToolLogin =
    std::function<std::expected<SshSession, std::string>(const SessionProfile&, EventSender, WriterReceiver)>;

// The window's ends of a running worker.
struct BrowserWorker {
    Sender<BrowserCommand> commands;
    Receiver<BrowserEvent> events;
    Sender<std::string> answers;
    CancelFlag cancel;
};

// Sends the event, then wakes the GUI; an event for a browser that is gone is
// dropped.
void send_worker_event(const BrowserEvents& events, BrowserEvent event);

// Starts the "file-browser" thread for the profile: the FTP worker when ftp is
// given, else the SFTP worker, which logs in with ssh_login (the built-in
// engine's open_ssh_for_tool when none is given). When the thread
// cannot start, the returned event channel has no sender, so the window sees
// it end at once.
BrowserWorker open_browser_worker(const SessionProfile& profile, std::optional<FtpStart> ftp,
                                  SshToolLogin ssh_login = {});
BrowserWorker open_ftp_browser_worker(const SessionProfile& profile, std::optional<std::string> stored_password);

}  // namespace kv
