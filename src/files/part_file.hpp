// Local ".part" files of downloads: created fresh with O_CREAT|O_EXCL|
// O_NOFOLLOW and mode 0600, or reopened to resume when they are a plain
// file that fits the source; renamed into place when complete.
//
// A part is locked (an open file description lock over the whole file) from
// the moment it is opened until it is renamed into place, kept or removed,
// so a second transfer of the same file (another window, in this process or
// another) never resumes, appends to, replaces or renames a part that one is
// still writing; it is refused with a sentence instead. A part left by a
// transfer that ended or crashed holds no lock and resumes as before.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "files/remote_entry.hpp"
#include "platform/unique_fd.hpp"

namespace kv {

struct PartFile {
    UniqueFd fd;  // holds the part's lock
    std::filesystem::path path;
    std::uint64_t start = 0;  // bytes already there
    bool resumed = false;
    // Why a part that was there was set aside for a new one, for the log
    // (set_aside_text); empty when there was none or it simply did not fit.
    std::string note;
};

// Why a part found where a transfer's part goes is not taken up: it is not
// only that transfer's file, so writing it would change another one, or the
// server does not tell whether it is (UnknownLinks: no link count).
enum class PartSetAside { SymbolicLink, HardLink, NotPlain, UnknownLinks };
// "{path} is a symbolic link, so it was not resumed: a new part was
// started." and its kin; `path` as the user is to read it.
std::string set_aside_text(std::string_view path, PartSetAside why);

// Resumes when the part is a regular file (no link) with no other name (one
// link), 1 <= its size <= source_size, the source time is known and the part
// was last written no earlier than it; otherwise starts a new part, and a
// part that was a link or had other names loses only its name (note says
// so). Failure: "PART: ERROR", or kPartBusy's sentence while another
// transfer writes the part.
std::expected<PartFile, std::string> open_download_part(const std::filesystem::path& part,
                                                        std::uint64_t source_size,
                                                        const std::optional<TimeStamp>& source_time);

std::expected<void, std::string> write_part(PartFile& part, std::span<const std::uint8_t> bytes);

// Sets the modification time (when known, failures ignored), gives the file
// the mode a new file would get, renames it over target while it is still
// locked, then closes it. Failure: "TARGET: ERROR".
std::expected<void, std::string> finish_download_part(PartFile part, const std::filesystem::path& target,
                                                      const std::optional<TimeStamp>& modified);

// After a failure: a part with data stays for a later resume, an empty one
// (or one whose size cannot be read) is removed before its lock goes.
void abandon_download_part(PartFile part);

// "{part} is being written by another transfer. ..." for the quoted path.
std::string part_busy_text(const std::filesystem::path& part);

// Held while an upload writes one server file: a lock file in this user's
// cache folder named after the server and the file's path on it, so that two
// uploads of this program (two windows, in one process or two) never write
// one server file (its ".part") at once. Released when dropped.
class ServerFileClaim {
public:
    ServerFileClaim() = default;
    ServerFileClaim(ServerFileClaim&& other) noexcept = default;
    ServerFileClaim& operator=(ServerFileClaim&& other) noexcept;
    ServerFileClaim(const ServerFileClaim&) = delete;
    ServerFileClaim& operator=(const ServerFileClaim&) = delete;
    ~ServerFileClaim();

private:
    friend std::expected<ServerFileClaim, std::string> claim_server_file(std::string_view, std::string_view);
    void release();
    UniqueFd fd_;
    std::filesystem::path path_;
};

// The claim on `path` of `server` (any text that names the server the same
// way for every window of it). Refused with "{path} is being uploaded by
// another transfer. ..." while another upload holds it. Where no lock file
// can be made (no cache folder) the upload goes on unclaimed.
std::expected<ServerFileClaim, std::string> claim_server_file(std::string_view server, std::string_view path);

// The modification time of an open file.
std::optional<TimeStamp> file_modified(int fd);

}  // namespace kv
