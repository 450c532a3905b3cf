// The browser's side on this computer: listing the folder a browser shows,
// and the three changes a user makes in it (a new folder, a rename, a
// delete). Every change names one entry inside the folder shown and works
// relative to that folder's descriptor, so a symbolic link is never followed
// out of it: a link is renamed or removed as a link, and deleting a folder
// removes what is inside it, never what a link inside it points to.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "files/remote_entry.hpp"

namespace kv {

// The folder's entries sorted with sort_entries: sizes and times follow
// links (a broken link gives its own), a link to a folder counts as a
// folder, names that are not UTF-8 have U+FFFD in place of the bad bytes.
// Failure: "Cannot open FOLDER: ERROR".
std::expected<std::vector<RemoteEntry>, std::string> list_local_folder(const std::filesystem::path& folder);

// A failed change: the system's text, and whether the target was there
// already (a rename onto an existing name).
struct LocalChangeError {
    std::string text;
    bool exists = false;
};

// One new folder named `name` in `folder` (parents are not made).
std::expected<void, LocalChangeError> make_local_folder(const std::filesystem::path& folder, std::string_view name);
// Renames the entry `from` in `folder` to `to`, never over an existing entry.
std::expected<void, LocalChangeError> rename_local_entry(const std::filesystem::path& folder, std::string_view from,
                                                         std::string_view to);
// Removes the entry `name` of `folder`: a link (or anything not a folder) as
// itself, a folder with everything in it.
std::expected<void, LocalChangeError> delete_local_entry(const std::filesystem::path& folder, std::string_view name);

}  // namespace kv
