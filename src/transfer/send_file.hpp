// A local file opened for sending: its descriptor, size and modification time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace kv {

struct SendFile {
    UniqueFd file;
    std::string name;          // the file name, as text
    std::uint64_t size = 0;    // 0 when unknown
    std::uint64_t mtime = 0;   // seconds since 1970, 0 when unknown or earlier
};

// The error text of the system on failure.
std::expected<SendFile, std::string> open_send_file(const std::filesystem::path& path);
// Takes paths from the front of the queue until one opens; none when the
// queue runs out. Files that cannot be opened are skipped.
std::optional<SendFile> open_next_send_file(std::vector<std::filesystem::path>& queue);
// Reads up to out.size() bytes, fewer only at the end of the file.
std::expected<std::size_t, std::string> read_send_file(SendFile& file, std::span<std::uint8_t> out);
// Moves the read position; false when the system refuses.
bool seek_send_file(SendFile& file, std::uint64_t position);
// The size and time of a batch header: "{size} {octal mtime}".
std::string size_and_octal_time(const SendFile& file);

}  // namespace kv
