#include "transfer/received_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

bool removed_character(char32_t cp) {
    if (cp < 32 || (cp >= 127 && cp <= 159)) return true;
    switch (cp) {
        case '<': case '>': case ':': case '"': case '|': case '?': case '*': return true;
        default: return false;
    }
}

std::u32string trim_white(std::u32string text) {
    std::size_t start = 0, end = text.size();
    while (start < end && is_white_space(text[start])) ++start;
    while (end > start && is_white_space(text[end - 1])) --end;
    return text.substr(start, end - start);
}

// What lstat says about a path, without following a link there: 0 when
// something is there, ENOENT when it is free, any other errno when it
// cannot be told.
int probe_no_follow(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

std::string create_failure(const fs::path& path, int error) {
    return "Could not create " + path.string() + ": " + os_error_text(error);
}

// Searches for a free name never go on for ever.
constexpr unsigned kRenameTries = 9999;
constexpr unsigned kTemporaryTries = 99;
// Room left in a name for the longest temporary suffix, ".99.part".
constexpr std::size_t kTemporaryRoom = 8;

// The longest name the folder's file system takes, in bytes.
std::size_t name_limit(const fs::path& folder) {
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// Bytes a name may have so that its temporary names fit as well.
std::size_t name_budget(const fs::path& folder) {
    std::size_t limit = name_limit(folder);
    return limit > 2 * kTemporaryRoom ? limit - kTemporaryRoom : limit / 2;
}

// The first `length` bytes of a UTF-8 text, never ending inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t length) {
    if (length >= text.size()) return text;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return text.substr(0, length);
}

// The name with `marker` (" (n)" or nothing) put before its extension, the
// part before the extension shortened until the whole fits `budget` bytes.
// An extension too long to keep goes with the rest of the name.
std::string fitted_name(std::string_view name, std::string_view marker, std::size_t budget) {
    std::size_t dot = name.rfind('.');
    std::string_view stem = name, ext;
    if (dot != std::string_view::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    if (stem.size() + marker.size() + ext.size() <= budget)
        return std::string(stem) + std::string(marker) + std::string(ext);
    if (marker.size() + ext.size() >= budget / 2) {
        stem = name;
        ext = {};
    }
    std::size_t room = budget > marker.size() + ext.size() ? budget - marker.size() - ext.size() : 0;
    return std::string(utf8_prefix(stem, room)) + std::string(marker) + std::string(ext);
}

std::string numbered_name(std::string_view name, unsigned n, std::size_t budget) {
    return fitted_name(name, " (" + std::to_string(n) + ")", budget);
}

// The process's file-creation mask, read without changing it.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (...) {
                break;
            }
        }
    }
    return 022;
}

}  // namespace

CleanedName clean_offered_name(std::string_view offered) {
    std::string text(offered);
    for (char& c : text)
        if (c == '\\') c = '/';
    bool reduced = false;
    if (std::size_t slash = text.rfind('/'); slash != std::string::npos) {
        text = text.substr(slash + 1);
        reduced = true;
    }
    std::u32string chars = trim_white(to_u32(utf8_lossy(text)));
    std::u32string kept;
    for (char32_t cp : chars) {
        if (removed_character(cp)) reduced = true;
        else kept.push_back(cp);
    }
    kept = trim_white(kept);
    // Dots and blanks in turn (". .bashrc", ". .."), until neither leads.
    while (!kept.empty() && kept.front() == U'.') {
        std::size_t dots = 0;
        while (dots < kept.size() && kept[dots] == U'.') ++dots;
        reduced = true;
        kept = trim_white(kept.substr(dots));
    }
    std::string name = to_utf8(kept);
    if (name.empty()) return {"download", true};
    return {std::move(name), reduced};
}

ReceivedFileOpen open_received_file(std::string_view folder_text, std::string_view offered, std::string_view policy) {
    CleanedName cleaned = clean_offered_name(offered);
    fs::path folder = folder_text.empty() ? fs::path(".") : fs::path(std::string(folder_text));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (!fs::is_directory(folder, ec))
            return ReceivedFailed{"The download folder " + std::string(folder_text) +
                                  " does not exist and cannot be created."};
    }
    // A name longer than the file system takes is shortened, its extension kept.
    const std::size_t budget = name_budget(folder);
    std::string name = fitted_name(cleaned.name, "", budget);
    // A name the sender had to be stopped from using never replaces or
    // hides behind an existing file.
    std::string_view rule = cleaned.reduced || name != cleaned.name ? std::string_view("Rename") : policy;
    fs::path final_path = folder / name;
    if (int state = probe_no_follow(final_path); state == 0) {
        if (rule == "Skip") return ReceivedSkipped{name};
        if (rule != "Overwrite") {
            bool found = false;
            for (unsigned n = 1; n <= kRenameTries && !found; ++n) {
                fs::path candidate = folder / numbered_name(name, n, budget);
                state = probe_no_follow(candidate);
                if (state != 0 && state != ENOENT) return ReceivedFailed{create_failure(candidate, state)};
                if (state == ENOENT) {
                    final_path = candidate;
                    found = true;
                }
            }
            if (!found) return ReceivedFailed{create_failure(final_path, EEXIST)};
        }
    } else if (state != ENOENT) {
        return ReceivedFailed{create_failure(final_path, state)};
    }
    ReceivedFile file;
    file.final_path = final_path;
    file.name = utf8_lossy(final_path.filename().string());
    file.replace = rule == "Overwrite";
    for (unsigned n = 0; n <= kTemporaryTries; ++n) {
        fs::path temporary = final_path;
        temporary += n == 0 ? std::string(".part") : "." + std::to_string(n) + ".part";
        int state = probe_no_follow(temporary);
        if (state == 0) continue;
        if (state != ENOENT) return ReceivedFailed{create_failure(temporary, state)};
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return ReceivedFailed{create_failure(temporary, errno)};
        }
        file.file.reset(fd);
        file.temporary_path = temporary;
        return file;
    }
    fs::path temporary = final_path;
    temporary += ".part";
    return ReceivedFailed{create_failure(temporary, EEXIST)};
}

std::expected<void, std::string> write_received_file(ReceivedFile& file, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (!file.file) return std::unexpected("file closed");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(file.file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("Could not write " + file.temporary_path.string() + ": " + os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    file.written += bytes.size();
    return {};
}

std::string finish_received_file(ReceivedFile file) {
    if (file.file) {
        ::fchmod(file.file.get(), 0666 & ~current_umask());
        file.file.reset();
    }
    if (file.replace) {
        if (::rename(file.temporary_path.c_str(), file.final_path.c_str()) == 0) return file.final_path.string();
        return file.temporary_path.string();
    }
    // Never replace a file that appeared under the chosen name meanwhile.
    fs::path target = file.final_path;
    const fs::path folder = file.final_path.parent_path();
    const std::string name = file.final_path.filename().string();
    const std::size_t budget = name_budget(folder.empty() ? fs::path(".") : folder);
    for (unsigned n = 1; n <= kRenameTries; ++n) {
        if (::renameat2(AT_FDCWD, file.temporary_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target.string();
        if (errno != EEXIST) break;
        target = folder / numbered_name(name, n, budget);
    }
    return file.temporary_path.string();
}

void discard_received_file(ReceivedFile file) {
    file.file.reset();
    if (!file.temporary_path.empty()) ::unlink(file.temporary_path.c_str());
}

}  // namespace kv
