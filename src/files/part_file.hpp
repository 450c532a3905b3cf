// Local ".part" files of downloads: created fresh with O_CREAT|O_EXCL|
// O_NOFOLLOW and mode 0600, or reopened to resume when they are a plain
// file that fits the source; renamed into place when complete.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "files/remote_entry.hpp"
#include "platform/unique_fd.hpp"

namespace kv {

struct PartFile {
    UniqueFd fd;
    std::filesystem::path path;
    std::uint64_t start = 0;  // bytes already there
    bool resumed = false;
};

// Resumes when the part is a regular file (no link), 1 <= its size <=
// source_size, the source time is known and the part was last written no
// earlier than it; otherwise starts a new part. Failure: "PART: ERROR".
std::expected<PartFile, std::string> open_download_part(const std::filesystem::path& part,
                                                        std::uint64_t source_size,
                                                        const std::optional<TimeStamp>& source_time);

std::expected<void, std::string> write_part(PartFile& part, std::span<const std::uint8_t> bytes);

// Sets the modification time (when known, failures ignored), gives the file
// the mode a new file would get, closes it and renames it over target.
// Failure: "TARGET: ERROR".
std::expected<void, std::string> finish_download_part(PartFile part, const std::filesystem::path& target,
                                                      const std::optional<TimeStamp>& modified);

// After a failure: a part with data stays for a later resume, an empty one
// (or one whose size cannot be read) is removed.
void abandon_download_part(PartFile part);

// The modification time of an open file.
std::optional<TimeStamp> file_modified(int fd);

}  // namespace kv
