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

bool exists_no_follow(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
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

fs::path renamed_candidate(const fs::path& folder, std::string_view name, unsigned n) {
    std::size_t dot = name.rfind('.');
    std::string stem(name), ext;
    if (dot != std::string_view::npos && dot > 0) {
        stem = std::string(name.substr(0, dot));
        ext = std::string(name.substr(dot));
    }
    return folder / (stem + " (" + std::to_string(n) + ")" + ext);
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
    std::size_t dots = 0;
    while (dots < kept.size() && kept[dots] == U'.') ++dots;
    if (dots > 0) {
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
    // A name the sender had to be stopped from using never replaces or
    // hides behind an existing file.
    std::string_view rule = cleaned.reduced ? std::string_view("Rename") : policy;
    fs::path final_path = folder / cleaned.name;
    if (exists_no_follow(final_path)) {
        if (rule == "Skip") return ReceivedSkipped{cleaned.name};
        if (rule != "Overwrite") {
            for (unsigned n = 1;; ++n) {
                fs::path candidate = renamed_candidate(folder, cleaned.name, n);
                if (!exists_no_follow(candidate)) {
                    final_path = candidate;
                    break;
                }
            }
        }
    }
    ReceivedFile file;
    file.final_path = final_path;
    file.name = utf8_lossy(final_path.filename().string());
    file.replace = rule == "Overwrite";
    for (unsigned n = 0;; ++n) {
        fs::path temporary = final_path;
        temporary += n == 0 ? std::string(".part") : "." + std::to_string(n) + ".part";
        if (exists_no_follow(temporary)) continue;
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return ReceivedFailed{"Could not create " + temporary.string() + ": " + os_error_text(errno)};
        }
        file.file.reset(fd);
        file.temporary_path = temporary;
        break;
    }
    return file;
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
    std::string name = file.final_path.filename().string();
    for (unsigned n = 1; n < 10000; ++n) {
        if (::renameat2(AT_FDCWD, file.temporary_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target.string();
        if (errno != EEXIST) break;
        target = renamed_candidate(file.final_path.parent_path(), name, n);
    }
    return file.temporary_path.string();
}

void discard_received_file(ReceivedFile file) {
    file.file.reset();
    if (!file.temporary_path.empty()) ::unlink(file.temporary_path.c_str());
}

}  // namespace kv
