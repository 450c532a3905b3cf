/*
 * Pumps bytes from a reader callback to a writer callback through one buffer, reporting progress
 * along the way, and separately turns raw terminal bytes into log text.
 */
#include "files/transfer_copy.hpp"

#include <chrono>
#include <vector>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

// "NAME: ERROR"; a cancel stays "Cancelled", whoever noticed it.
std::string named_failure(const std::string& name, const std::string& error) {
    if (error == kCancelled) return error;
    return quoted_part(name) + ": " + error;
}

}  // namespace

// Counting starts at done: begun at 500, a copy of 200 bytes ends by reporting 700. The total is
// only passed on and never ends the loop.
std::expected<void, std::string> copy_with_progress(const CopyReader& reader, const CopyWriter& writer,
                                                    const std::string& name, std::uint64_t done, std::uint64_t total,
                                                    const BrowserEvents& events, const CancelFlag& cancel) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> buffer(kCopyBlock);
    auto last_report = Clock::now();
    send_worker_event(events, BrowserEvent{BrowserEvent::Progress{name, done, total}});
    while (true) {
        // Tested only between blocks, so a reader or writer that waits must notice the flag
        // itself.
        if (cancel && cancel->load()) return std::unexpected(std::string("Cancelled"));
        auto got = reader(buffer);
        if (!got) return std::unexpected(named_failure(name, got.error()));
        if (*got == 0) {
            // Skips the 150 ms limit, or the last blocks might go unreported.
            send_worker_event(events, BrowserEvent{BrowserEvent::Progress{name, done, total}});
            return {};
        }
        // After a short read the buffer's tail is stale, so only the bytes just read go out.
        if (auto written = writer(std::span(buffer).first(*got)); !written)
            return std::unexpected(named_failure(name, written.error()));
        done += *got;
        auto now = Clock::now();
        if (now - last_report > std::chrono::milliseconds(150)) {
            send_worker_event(events, BrowserEvent{BrowserEvent::Progress{name, done, total}});
            last_report = now;
        }
    }
}

std::string terminal_output_as_log(std::string_view bytes) {
    std::string text = utf8_lossy(bytes);
    std::string out;
    out.reserve(text.size());
    // Bytewise is enough: UTF-8 never has a CR byte inside a longer character.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;  // CR LF keeps its LF; a lone CR goes
        out += text[i];
    }
    return out;
}

}  // namespace kv
