// The recorder of typed input. It follows the line being typed, so that a
// password prompt is judged by what the host printed for that line, not by
// the user's own echoed command ("grep password log") and not by an earlier
// prompt that the host's next prompt shares a row with ("Password: $ ").
#include <algorithm>
#include <array>

#include "core/escape_sequences.hpp"
#include "core/unicode.hpp"
#include "emulator/screen.hpp"
#include "terminal/tab.hpp"

namespace kv {

namespace {

// What asks for a secret, in lower case.
constexpr std::array<std::string_view, 4> kSecretWords = {"password", "passphrase", "passcode", "pin:"};

bool asks_for_secret(std::string_view row) {
    const std::string text = unicode_lower(without_escape_sequences(row));
    return std::ranges::any_of(kSecretWords, [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// The host printed a password prompt between the two positions, and it is
// still on the screen left of the cursor (a full-screen program's redraw of
// some other row does not count).
bool prompted_for_secret(const TerminalTab& tab, std::uint64_t from, std::uint64_t to) {
    if (!asks_for_secret(transcript_row_text(tab.transcript, from, to).text)) return false;
    const Grid& grid = active_grid(tab.screen);
    return asks_for_secret(row_text(current_row(grid), 0, grid.cursor.col));
}

// Typed bytes that end the line: Enter and Ctrl+C.
bool ends_line(char c) { return c == '\r' || c == '\n' || c == '\x03'; }

std::size_t input_size(const RecordedInput& input) {
    if (const auto* text = std::get_if<RecordedInput::Text>(&input.value)) return text->text.size();
    if (const auto* bytes = std::get_if<RecordedInput::Bytes>(&input.value)) return bytes->bytes.size();
    return 0;
}

// A part [from, to) of typed input of the same kind.
RecordedInput part_of(const RecordedInput& input, std::size_t from, std::size_t to) {
    if (const auto* text = std::get_if<RecordedInput::Text>(&input.value))
        return RecordedInput{RecordedInput::Text{text->text.substr(from, to - from)}};
    const auto& bytes = std::get<RecordedInput::Bytes>(input.value).bytes;
    return RecordedInput{RecordedInput::Bytes{Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                                    bytes.begin() + static_cast<std::ptrdiff_t>(to))}};
}

char byte_at(const RecordedInput& input, std::size_t i) {
    if (const auto* text = std::get_if<RecordedInput::Text>(&input.value)) return text->text[i];
    return static_cast<char>(std::get<RecordedInput::Bytes>(input.value).bytes[i]);
}

// Where the next input would go: a new entry, or the end of the last one
// when it is of the same kind.
std::pair<std::size_t, std::size_t> next_place(const std::vector<RecordedInput>& entries, const RecordedInput& input) {
    if (!entries.empty() && entries.back().value.index() == input.value.index() &&
        !std::holds_alternative<RecordedInput::PasswordStep>(input.value))
        return {entries.size() - 1, input_size(entries.back())};
    return {entries.size(), 0};
}

void append(std::vector<RecordedInput>& entries, RecordedInput input) {
    if (std::holds_alternative<RecordedInput::PasswordStep>(input.value)) {
        if (entries.empty() || !std::holds_alternative<RecordedInput::PasswordStep>(entries.back().value))
            entries.push_back(std::move(input));
        return;
    }
    if (!entries.empty()) {
        if (auto* text = std::get_if<RecordedInput::Text>(&input.value)) {
            if (auto* last = std::get_if<RecordedInput::Text>(&entries.back().value)) {
                last->text += text->text;
                return;
            }
        } else if (auto* bytes = std::get_if<RecordedInput::Bytes>(&input.value)) {
            if (auto* last = std::get_if<RecordedInput::Bytes>(&entries.back().value)) {
                last->bytes.insert(last->bytes.end(), bytes->bytes.begin(), bytes->bytes.end());
                return;
            }
        }
    }
    entries.push_back(std::move(input));
}

// The line was typed ahead of a password prompt: what it recorded so far
// goes, a password step takes its place.
void drop_line_so_far(std::vector<RecordedInput>& entries, const TypedLine& line) {
    if (line.entry < entries.size()) {
        RecordedInput& first = entries[line.entry];
        const bool keep_first = line.offset > 0;
        if (auto* text = std::get_if<RecordedInput::Text>(&first.value)) text->text.resize(line.offset);
        else if (auto* bytes = std::get_if<RecordedInput::Bytes>(&first.value)) bytes->bytes.resize(line.offset);
        entries.resize(line.entry + (keep_first ? 1 : 0));
    }
    append(entries, RecordedInput{RecordedInput::PasswordStep{}});
}

// Follows the line's own text for the words of a password prompt.
void note_typed_text(TypedLine& line, const RecordedInput& input) {
    constexpr std::size_t kTail = 16;  // longer than any of the words
    for (std::size_t i = 0; i < input_size(input); ++i) line.typed_tail += byte_at(input, i);
    if (!line.typed_word) line.typed_word = asks_for_secret(line.typed_tail);
    if (line.typed_tail.size() > kTail) line.typed_tail.erase(0, line.typed_tail.size() - kTail);
}

// A key of the line (not its end), typed when the transcript ends at `now`.
void record_key(TerminalTab& tab, RecordedInput input, std::uint64_t now) {
    TypedLine& line = tab.typed_line;
    if (!line.started) {
        line.started = true;
        line.first_key = now;
        line.last_key = now;
    }
    if (!tab.recorder) {
        line.last_key = now;
        note_typed_text(line, input);
        return;
    }
    std::vector<RecordedInput>& entries = *tab.recorder;
    if (!line.secret) {
        // What the host printed on this row before the line's first key.
        line.secret = prompted_for_secret(tab, line.since, line.first_key);
        std::tie(line.entry, line.offset) = next_place(entries, input);
    } else if (!*line.secret && !line.typed_word && now > line.last_key &&
               prompted_for_secret(tab, line.last_key, now)) {
        // A password prompt came while the user typed: it takes the line's
        // keys from here on, and those typed ahead of it.
        line.secret = true;
        drop_line_so_far(entries, line);
    }
    line.last_key = now;
    note_typed_text(line, input);
    append(entries, *line.secret ? RecordedInput{RecordedInput::PasswordStep{}} : std::move(input));
}

}  // namespace

void start_recording(TerminalTab& tab, std::vector<RecordedInput> events) {
    tab.recorder = std::move(events);
    // The line being typed is judged again for this recording at its next key.
    tab.typed_line.secret.reset();
}

void record_input(TerminalTab& tab, RecordedInput input) {
    if (tab.state != TabState::Connected || input_size(input) == 0) return;
    const std::uint64_t now = tab.transcript.end_position();
    const std::size_t size = input_size(input);
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (!ends_line(byte_at(input, i))) continue;
        if (i > start) record_key(tab, part_of(input, start, i), now);
        // The line's end is kept, at a password prompt too.
        if (tab.recorder) append(*tab.recorder, part_of(input, i, i + 1));
        tab.typed_line = TypedLine{.since = now};
        start = i + 1;
    }
    if (start == 0) record_key(tab, std::move(input), now);
    else if (start < size) record_key(tab, part_of(input, start, size), now);
}

}  // namespace kv
