// The private folder of the script request server and the files in it.
//
// The base folder is $XDG_RUNTIME_DIR when it is set and names a folder, else
// a new mkdtemp folder in the system's temporary folder. Before anything is put
// in it the base folder is checked with lstat: it must be a real folder (not a
// link), owned by this user and closed to group and others. The server's own
// folder inside it is "kelvaran-{pid}-{n}" (n counts the starts of this
// process from 0), made with mode 0700 and checked the same way.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

// Empty when the folder is a private folder of this user; else the sentence
// that says why it is refused.
std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder);

class RuntimeFolder {
public:
    RuntimeFolder() = default;
    RuntimeFolder(RuntimeFolder&& other) noexcept;
    RuntimeFolder& operator=(RuntimeFolder&& other) noexcept;
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;
    // Removes the folder with everything in it (and the mkdtemp base folder
    // when one was made for it); errors are ignored.
    ~RuntimeFolder();

    const std::filesystem::path& path() const { return path_; }

    // Makes the next runtime folder of this process; a folder of the same name
    // left by an earlier run is removed first.
    static std::expected<RuntimeFolder, std::string> create();

private:
    void remove() noexcept;
    std::filesystem::path path_;
    std::filesystem::path made_base_;
};

// Writes a file of mode 0600 into the folder, replacing a file of that name
// in one step: the contents go to a new temporary file that is renamed over
// the name, so a reader sees the old file or the whole new one, and a link
// planted under the name is replaced, never followed.
std::expected<void, std::string> write_private_file(const std::filesystem::path& folder, std::string_view name,
                                                    std::string_view contents);

}  // namespace kv
