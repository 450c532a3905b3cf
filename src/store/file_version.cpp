#include "store/file_version.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace kv {

namespace {

FileVersion version_of(const struct stat& st) {
    FileVersion v;
    v.device = st.st_dev;
    v.inode = st.st_ino;
    v.size = st.st_size;
    v.modified_s = st.st_mtim.tv_sec;
    v.modified_ns = st.st_mtim.tv_nsec;
    v.changed_s = st.st_ctim.tv_sec;
    v.changed_ns = st.st_ctim.tv_nsec;
    return v;
}

}  // namespace

std::chrono::nanoseconds settling_left(const FileVersion& v, const struct timespec& now) {
    using std::chrono::nanoseconds;
    // The kernel stamps most changes from its coarse clock, which lags the
    // real one by up to a tick; a file system whose times hold no fractions
    // of a second (FAT keeps two seconds) stamps a whole second or two.
    nanoseconds tick = std::chrono::seconds(2);
    if (v.changed_ns != 0 || v.modified_ns != 0) {
        struct timespec res {};
        tick = std::chrono::milliseconds(4);
        if (::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0)
            tick = std::max(tick, nanoseconds(std::int64_t{res.tv_sec} * 1'000'000'000 + res.tv_nsec));
        // The lag, and the tick itself.
        tick *= 2;
    }
    const nanoseconds changed(v.changed_s * 1'000'000'000 + v.changed_ns);
    const nanoseconds at(std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
    // A stamp from the future (another machine's clock on a network file
    // system) says nothing about ticks: only the other checks hold then.
    if (changed > at + tick || changed + tick <= at) return nanoseconds::zero();
    return changed + tick - at;
}

namespace {

// ---- the truncation guard ----
//
// Each slot watches one mapped file: a bus error inside it means the file
// lost the page touched (it was shortened). The handler maps zero pages over
// the rest of the map, so the access reads zeros when it is made again, and
// notes the loss. Any other bus error goes to the handler that was there
// before (the program's crash report, a sanitiser), or ends the program as
// it would have.

constexpr int kGuardSlots = 8;

struct GuardSlot {
    std::atomic<bool> taken{false};
    std::atomic<std::uintptr_t> begin{0}, end{0};
    std::atomic<bool> hit{false};
};

GuardSlot g_guards[kGuardSlots];
std::mutex g_install_mutex;
struct sigaction g_previous {};
std::uintptr_t g_page_size = 4096;

void on_bus_error(int signal_number, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
    for (GuardSlot& slot : g_guards) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= end) continue;
        const std::uintptr_t page = address & ~(g_page_size - 1);
        if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                   0) != MAP_FAILED) {
            slot.hit.store(true, std::memory_order_release);
            return;
        }
    }
    const struct sigaction& previous = g_previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal_number, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal_number);
    } else {
        // The access faults again on return and ends the program the default way.
        ::signal(signal_number, SIG_DFL);
    }
}

// Puts the handler in place unless it is there already (a handler set up
// later by someone else is kept, as the one to pass other bus errors to).
bool install_guard() {
    std::lock_guard lock(g_install_mutex);
    struct sigaction current {};
    if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_bus_error) return true;
    if (const long size = ::sysconf(_SC_PAGESIZE); size > 0) g_page_size = static_cast<std::uintptr_t>(size);
    g_previous = current;
    struct sigaction mine {};
    mine.sa_sigaction = on_bus_error;
    mine.sa_flags = SA_SIGINFO;
    sigemptyset(&mine.sa_mask);
    return ::sigaction(SIGBUS, &mine, nullptr) == 0;
}

// A free slot watching [data, data + size), or -1.
int watch(void* data, std::size_t size) {
    if (!install_guard()) return -1;
    for (int i = 0; i < kGuardSlots; ++i) {
        bool expected = false;
        if (!g_guards[i].taken.compare_exchange_strong(expected, true)) continue;
        g_guards[i].hit.store(false);
        g_guards[i].end.store(reinterpret_cast<std::uintptr_t>(data) + size, std::memory_order_release);
        g_guards[i].begin.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
        return i;
    }
    return -1;
}

void unwatch(int slot) {
    if (slot < 0) return;
    g_guards[slot].begin.store(0, std::memory_order_release);
    g_guards[slot].end.store(0, std::memory_order_release);
    g_guards[slot].taken.store(false, std::memory_order_release);
}

}  // namespace

FileBytes::FileBytes(FileBytes&& other) noexcept { *this = std::move(other); }

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this == &other) return *this;
    release();
    fd_ = std::move(other.fd_);
    version_ = other.version_;
    owned_ = std::move(other.owned_);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    guard_ = std::exchange(other.guard_, -1);
    until_settled_ = other.until_settled_;
    return *this;
}

FileBytes::~FileBytes() { release(); }

void FileBytes::release() {
    unwatch(std::exchange(guard_, -1));
    if (map_) ::munmap(std::exchange(map_, nullptr), map_size_);
    map_size_ = 0;
}

bool FileBytes::unchanged() const {
    struct stat st {};
    if (!settled() || !fd_ || ::fstat(fd_.get(), &st) != 0 || version_of(st) != version_) return false;
    if (guard_ >= 0 && g_guards[guard_].hit.load(std::memory_order_acquire)) return false;
    return map_ ? map_size_ == static_cast<std::size_t>(version_.size)
                : owned_.size() == static_cast<std::size_t>(version_.size);
}

struct timespec WaitClock::now() {
    struct timespec at {};
    ::clock_gettime(CLOCK_REALTIME, &at);
    return at;
}

void WaitClock::pause(std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); }

WaitClock& real_wait_clock() {
    static WaitClock* const clock = new WaitClock;
    return *clock;
}

std::expected<FileBytes, int> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit,
                                              std::uint64_t map_from, WaitClock& clock) {
    // Looked at before it is opened: opening a device can do something of
    // its own (a serial port's lines change), and a pipe would never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(kFileNotRegular);
    FileBytes out;
    const struct timespec opened = clock.now();
    out.fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!out.fd_) return std::unexpected(errno);
    // What was opened may have come in the place of what was looked at.
    if (::fstat(out.fd_.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(kFileNotRegular);
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(kFileTooLarge);
    out.version_ = version_of(st);
    out.until_settled_ = settling_left(out.version_, opened);
    const auto size = static_cast<std::size_t>(st.st_size);

    if (size > 0 && static_cast<std::uint64_t>(size) >= map_from) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, out.fd_.get(), 0);
        if (map != MAP_FAILED) {
            const int guard = watch(map, size);
            if (guard >= 0) {
                out.map_ = map;
                out.map_size_ = size;
                out.guard_ = guard;
                // The pages not in memory are read ahead while the first are used.
                (void)::madvise(map, size, MADV_WILLNEED);
                return out;
            }
            ::munmap(map, size);
        }
    }

    // Room for the whole file at once: growing by doubling copies a large
    // file several times into fresh pages.
    if (size > 0) out.owned_.reserve(size + 1);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(out.fd_.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        if (out.owned_.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(kFileTooLarge);
        out.owned_.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace kv
