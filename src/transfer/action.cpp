/*
 * Collects the results of one transfer operation in order until take() hands them to the caller,
 * and builds the text of the closing message. Sends and progress reports are merged only with the
 * last list item, so their order relative to other actions is kept. Trailing bytes are stored
 * apart, since they may come before or after finish(), and join the Finished item in take().
 */
#include "transfer/action.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kv {

void PendingActions::send(std::span<const std::uint8_t> bytes) {
    // Empty input adds no action, so no empty Send enters the list.
    if (bytes.empty()) return;
    if (!list_.empty()) {
        if (auto* last = std::get_if<TransferAction::Send>(&list_.back().value)) {
            last->bytes.insert(last->bytes.end(), bytes.begin(), bytes.end());
            return;
        }
    }
    list_.push_back({TransferAction::Send{Bytes(bytes.begin(), bytes.end())}});
}

void PendingActions::progress(std::string name, std::uint64_t done, std::uint64_t total) {
    // Only the latest of several progress reports in a row matters.
    if (!list_.empty()) {
        if (auto* last = std::get_if<TransferAction::Progress>(&list_.back().value)) {
            *last = {std::move(name), done, total};
            return;
        }
    }
    list_.push_back({TransferAction::Progress{std::move(name), done, total}});
}

void PendingActions::finish(std::string message, bool ok) {
    // The trailing field starts empty; take() fills it.
    list_.push_back({TransferAction::Finished{std::move(message), {}, ok}});
    finished_ = true;
}

void PendingActions::trail(std::span<const std::uint8_t> bytes) { trailing_.insert(trailing_.end(), bytes.begin(), bytes.end()); }

TransferActions PendingActions::take() {
    for (TransferAction& action : list_) {
        if (auto* end = std::get_if<TransferAction::Finished>(&action.value)) {
            // Without a Finished item this is not reached, and the trailing bytes wait for a later
            // take().
            end->trailing.insert(end->trailing.end(), trailing_.begin(), trailing_.end());
            trailing_.clear();
            break;
        }
    }
    // The flag is cleared with the list, so finished() has to be asked before take().
    finished_ = false;
    return std::exchange(list_, {});
}

std::string elapsed_seconds_text(SteadyInstant start, SteadyInstant now) {
    double seconds = std::chrono::duration<double>(now - start).count();
    seconds = std::max(seconds, 0.001);
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

std::string transfer_summary(std::string_view prefix, const std::vector<std::string>& done, SteadyInstant start,
                             SteadyInstant now) {
    std::string out(prefix);
    if (done.empty()) return out + ": nothing transferred.";
    out += ": " + std::to_string(done.size()) + " file(s) in " + elapsed_seconds_text(start, now) + " s: ";
    // The separator goes before each name but the first: two files give "a, b".
    for (std::size_t i = 0; i < done.size(); ++i) out += (i ? ", " : "") + done[i];
    return out;
}

}  // namespace kv
