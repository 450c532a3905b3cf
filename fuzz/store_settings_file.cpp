// Loads arbitrary bytes as settings.json, saves what was loaded and loads it
// again: nothing may crash, every load that allows saving must save, and the
// second load must keep the items the first one held.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/settings_store.hpp"

namespace {

// A private folder, removed when the process ends.
struct WorkFolder {
    std::filesystem::path path;
    WorkFolder() {
        std::string t = (std::filesystem::temp_directory_path() / "kelvaran-fuzz-settings-XXXXXX").string();
        if (!mkdtemp(t.data())) std::abort();
        path = t;
    }
    ~WorkFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::filesystem::path& work_folder() {
    static const WorkFolder folder;
    return folder.path;
}

// Nothing but this target writes its folder: the waits for a file to hold
// still pass at once, the clock moving on by them, so every input takes the
// steps it takes in the program (a file just written is read again once it
// has settled; one that cannot be read is taken as broken after holding
// still) without a quarter of a second's sleep each.
class InstantClock : public kv::WaitClock {
public:
    struct timespec now() override {
        struct timespec at = kv::WaitClock::now();
        const auto total = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec) + passed_;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total);
        at.tv_sec = static_cast<time_t>(seconds.count());
        at.tv_nsec = static_cast<long>((total - seconds).count());
        return at;
    }
    void pause(std::chrono::nanoseconds span) override { passed_ += span; }

private:
    std::chrono::nanoseconds passed_{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& folder = work_folder();
    for (const auto& e : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(e.path());
    {
        std::ofstream out(folder / "settings.json", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    static InstantClock clock;
    auto first = kv::read_settings_file(folder, clock);
    if (first.settings.load_error) return 0;
    if (!kv::save_settings_in(folder, first.settings)) std::abort();
    auto second = kv::read_settings_file(folder, clock);
    if (second.settings.unread_items.size() != first.settings.unread_items.size()) std::abort();
    if (second.settings.sessions.size() != first.settings.sessions.size()) std::abort();
    return 0;
}
