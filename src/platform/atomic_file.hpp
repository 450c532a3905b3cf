// Replacing a file that others read in one step: the new bytes go to an
// unnamed temporary file in the target's folder (O_TMPFILE), which is flushed
// to disk, linked under a fresh random name and renamed over the target; then
// the folder itself is flushed. A failure before the rename leaves the target
// as it was and removes the temporary file.
//
// Temporary names are "." + stem + "." + pid + "." + 16 random hexadecimal
// digits + ".tmp" (the stem is the target's file name unless given). A save
// that a crash interrupted may leave one behind; every later save of the same
// stem removes such leftovers of processes that no longer run, and the older
// "." + stem + "." + pid + ".tmp" form too, and only regular files: a link is
// never followed nor removed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

// The error is the system's text with its number, as os_error_text gives it.
// Once the rename has happened the file is saved: a folder that cannot be
// flushed afterwards is not reported as a failure.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         mode_t mode = 0600, std::string_view temp_stem = {});

// True when the file name is a temporary name of the stem, in either form.
bool is_temporary_name(std::string_view file_name, std::string_view stem);

// Removes the leftover temporary files of the stem in the folder (see above).
void remove_leftover_temporaries(const std::filesystem::path& folder, std::string_view stem);

}  // namespace kv
