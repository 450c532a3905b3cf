#include "app/clipboard.hpp"

#include <thread>

#include "core/unicode.hpp"
#include "platform/process.hpp"

namespace kv {

namespace {

std::string crlf_as_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

std::string clipboard_failure_text(const ClipboardFailure& failure) {
    switch (failure.kind) {
        case ClipboardFailureKind::ContentNotAvailable:
            return "The clipboard contents were not available in the requested format or the clipboard is empty.";
        case ClipboardFailureKind::NotSupported:
            return "The selected clipboard is not supported with the current system configuration.";
        case ClipboardFailureKind::Occupied:
            return "The native clipboard is not accessible due to being held by another party.";
        case ClipboardFailureKind::ConversionFailure:
            return "The image or the text that was about the be transferred to/from the clipboard could not be "
                   "converted to the appropriate format.";
        case ClipboardFailureKind::Unknown:
            break;
    }
    return "Unknown error while interacting with the clipboard: " + failure.description;
}

std::expected<std::size_t, std::string> write_clipboard_text(
    SystemClipboard& clipboard, std::string_view text, const std::function<void(std::chrono::milliseconds)>& wait) {
    const std::size_t count = count_code_points(text);
    const std::string wanted = crlf_as_lf(text);
    std::string failure;
    for (int attempt = 0; attempt < kClipboardAttempts; ++attempt) {
        if (auto set = clipboard.set_text(std::string(text)); !set) {
            failure = clipboard_failure_text(set.error());
        } else if (auto got = clipboard.get_text(); !got) {
            failure = clipboard_failure_text(got.error());
        } else if (crlf_as_lf(*got) == wanted) {
            return count;
        } else {
            failure = "another program changed it straight away";
        }
        if (wait)
            wait(kClipboardRetryWait);
        else
            std::this_thread::sleep_for(kClipboardRetryWait);
    }
    return std::unexpected(failure);
}

std::string clipboard_refused_message(const std::expected<std::size_t, std::string>& result, std::string_view prefix) {
    if (!result) return "NOT copied, the clipboard refused it: " + result.error();
    if (*result == 1) return std::string(prefix) + " 1 character";
    return std::string(prefix) + " " + std::to_string(*result) + " characters";
}

std::vector<std::vector<std::string>> clipboard_reader_programs() {
    return {{"wl-paste", "--no-newline"}, {"xclip", "-selection", "clipboard", "-o"}, {"xsel", "--clipboard", "--output"}};
}

std::string read_clipboard_text(SystemClipboard* clipboard) {
    if (clipboard)
        if (auto text = clipboard->get_text()) return *text;
    RunOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kClipboardProgramLimit);
    for (const auto& argv : clipboard_reader_programs()) {
        auto run = run_program(argv, options);
        if (!run || run->timed_out || run->exit_code != 0) continue;
        return utf8_lossy(run->out);
    }
    return {};
}

std::string read_clipboard_for_remote(SystemClipboard* clipboard) {
    if (!clipboard) return {};
    auto text = clipboard->get_text();
    return text ? *text : std::string();
}

}  // namespace kv
