// Downloading BBS lists with the system's curl, one "bbs-list" thread per list,
// and taking their results on the GUI thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "bbs/directory.hpp"

namespace kv {

inline constexpr std::size_t kMaxListBytes = 8'388'608;
// ETag and Last-Modified values longer than this, or with control characters,
// are not kept (and never sent back).
inline constexpr std::size_t kMaxValidatorBytes = 1024;

struct ListDownloadSettings {
    std::string curl_program = "curl";
    std::chrono::seconds max_time{60};
    std::size_t max_bytes = kMaxListBytes;
};

struct ListDownloadJob {
    ListSource list;
    std::filesystem::path folder;  // bbs-lists
    bool cached = false;           // the cached copy existed as a regular file at the start
    Sender<ListResultMessage> results;
    ListDownloadSettings settings;
};

// The arguments after the program name, in order; the address last, after "--url".
std::vector<std::string> curl_list_arguments(const ListSource& list, const std::filesystem::path& header_path,
                                             const std::filesystem::path& download_path, bool cached,
                                             const ListDownloadSettings& settings = {});

ListDownloadResult download_bbs_list(const ListSource& list, const std::filesystem::path& folder, bool cached,
                                     const ListDownloadSettings& settings = {});

// ETag and Last-Modified of the last "HTTP/" header block of a dump.
std::pair<std::string, std::string> parse_response_headers(std::string_view dump);
// The text when it may be kept as a validator, else empty.
std::string usable_validator(std::string_view value);

void run_list_download(ListDownloadJob job);

// Starts downloading every list (nothing while an update runs).
void update_bbs_lists(BbsDirectory& dir, const ListDownloadSettings& settings = {});
// Takes every result that has arrived; saves the directory after the last one.
void poll_list_downloads(BbsDirectory& dir);

}  // namespace kv
