// Replacing a file that others read in one step: the bytes go to a temporary
// file in the same folder, which is flushed to disk and renamed over the
// target, and then the folder itself is flushed. A failure leaves the target
// as it was and removes the temporary file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

// temp must be in the target's folder. It is opened with O_NOFOLLOW (a link
// planted there is refused) and created with `mode`. The error is the
// system's text with its number, as os_error_text gives it.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         const std::filesystem::path& temp, std::string_view bytes,
                                                         mode_t mode = 0600);

}  // namespace kv
