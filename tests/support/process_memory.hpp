// The resident memory of this process, for the request server's memory
// tests, the server they start in a process of its own, and its bench.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

namespace kv::test {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when missing.
// It allocates nothing, so sampling it often does not itself grow the
// process (freed memory stays resident for a while under the address
// sanitizer).
inline std::uint64_t status_bytes(std::string_view field) {
    char text[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    const std::string_view status(text, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < status.size();) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        const std::string_view line = status.substr(at, end - at);
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            std::uint64_t kib = 0;
            for (char c : line.substr(field.size() + 1))
                if (c >= '0' && c <= '9') kib = kib * 10 + static_cast<std::uint64_t>(c - '0');
            return kib * 1024;
        }
        at = end + 1;
    }
    return 0;
}

// The highest resident size while it runs: sampled, and the kernel's own
// peak when it can be reset at the start.
class PeakResident {
public:
    PeakResident() {
        const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        hwm_reset_ = fd >= 0 && ::write(fd, "5", 1) == 1;
        if (fd >= 0) ::close(fd);
        peak_ = status_bytes("VmRSS");
        sampler_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max<std::uint64_t>(peak_, status_bytes("VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    PeakResident(const PeakResident&) = delete;
    PeakResident& operator=(const PeakResident&) = delete;
    ~PeakResident() {
        if (sampler_.joinable()) finish();
    }
    // The peak so far; the sampling goes on.
    std::uint64_t peak() const {
        std::uint64_t peak = peak_;
        if (hwm_reset_) peak = std::max(peak, status_bytes("VmHWM"));
        return peak;
    }
    std::uint64_t finish() {
        stop_ = true;
        sampler_.join();
        return peak();
    }

private:
    bool hwm_reset_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread sampler_;
};

}  // namespace kv::test
