// Where received files go. A download is written to a private temporary file
// next to its final name ("name.part", created exclusively, never through a
// link, readable only by the user) and moved into place when it completes;
// an unfinished download leaves nothing behind. The name a sender offers is
// reduced to a plain file name, so a sender can never write outside the
// download folder or plant a hidden file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "platform/unique_fd.hpp"

namespace kv {

struct ReceivedFile {
    UniqueFd file;                       // invalid once closed
    std::filesystem::path temporary_path;
    std::filesystem::path final_path;
    std::string name;                    // last component of the final path
    std::uint64_t written = 0;
    bool replace = false;                // policy Overwrite
};

struct ReceivedSkipped {
    std::string name;  // the cleaned name
};
struct ReceivedFailed {
    std::string message;
};
using ReceivedFileOpen = std::variant<ReceivedFile, ReceivedSkipped, ReceivedFailed>;

struct CleanedName {
    std::string name;
    // Something other than surrounding blanks had to go: a folder part, a
    // leading dot, a control or reserved character, or the name was unusable.
    bool reduced = false;
};

// The offered name as a plain file name: "\" counts as "/", only the last
// component stays, blanks around it, control characters and < > : " | ? *
// are removed, and leading dots go with the blanks after them (so "." and
// ".." in any disguise are gone too); an empty result becomes "download".
CleanedName clean_offered_name(std::string_view offered);

// Places a new download in `folder` (empty: "."; created with its parents)
// under the existing-file policy "Rename", "Overwrite" or "Skip" (anything
// else: Rename). A name longer than the folder's file system takes is
// shortened, its extension kept. A name that had to be reduced or shortened
// is always renamed on a clash. The searches for a free name are bounded; a
// name that cannot be looked up is a failure, "Could not create {}: {}".
ReceivedFileOpen open_received_file(std::string_view folder, std::string_view offered, std::string_view policy);
// "file closed" after close; "Could not write {temporary}: {error}".
std::expected<void, std::string> write_received_file(ReceivedFile& file, std::span<const std::uint8_t> bytes);
// Closes, gives the file the user's normal permissions and moves it to its
// final name; returns where the data now is (the temporary name when the
// move failed).
std::string finish_received_file(ReceivedFile file);
// Closes and deletes the temporary file.
void discard_received_file(ReceivedFile file);

}  // namespace kv
