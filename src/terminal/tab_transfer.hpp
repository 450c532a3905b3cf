// File transfers inside a terminal tab: starting them by command or when
// their start appears in the received data, routing received bytes and timer
// steps to them, and applying what they return (bytes for the host, progress
// in the status text, the end with its message).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "terminal/tab.hpp"

namespace kv {

enum class TransferKind : std::uint8_t {
    ZmodemUpload = 0,
    XmodemUpload = 1,
    YmodemUpload = 2,
    XmodemDownload = 3,
    YmodemDownload = 4,
    KermitUpload = 5,
    KermitDownload = 6,
};

// "Zmodem upload", "Xmodem download", …
std::string_view transfer_kind_name(TransferKind kind);

// The session's download folder: trimmed, "~" expanded; empty means ".".
std::string download_folder(const SessionProfile& profile);

// Starts a transfer by command. Zmodem uploads wait for the host's receiver;
// the others need a connected tab with no transfer running. `initial` is
// received data for the transfer to consume first.
void drive_transfer(TerminalTab& tab, TransferKind kind, std::vector<std::filesystem::path> files,
                    std::span<const std::uint8_t> initial = {});
// Sends the files once the host's Zmodem receiver is seen (at once when it
// already was).
void start_zmodem_upload(TerminalTab& tab, std::vector<std::filesystem::path> files);
// Ends a running transfer ("Transfer cancelled."), or tells a Zmodem
// receiver of the host that waits for files that none will come; files
// chosen for a receiver the host has not started yet are dropped.
void cancel_transfer(TerminalTab& tab);
// Drops a transfer that has ended, then passes the bytes that followed its
// end to the terminal (so that what they trigger may send again).
void settle_transfer(TerminalTab& tab);
// Keeps the last bytes received while no transfer runs: an Xmodem or Ymodem
// receiver that the host started before the upload asks for its first block
// there (lrzsz's rx asks again only 10 s later).
void keep_received_tail(TerminalTab& tab, std::span<const std::uint8_t> bytes);
// Looks for the start of a Zmodem or Kermit download or a waiting Zmodem
// receiver in received data; what belongs to the terminal goes on to
// process_received_data (with `owner`, the buffer the bytes are, when they go
// on whole).
void detect_transfer_start(TerminalTab& tab, std::span<const std::uint8_t> bytes, Bytes* owner = nullptr);

}  // namespace kv
