#include "terminal/tab.hpp"

#include <algorithm>
#include <utility>

#include "core/step_trace.hpp"
#include "core/unicode.hpp"
#include "platform/bell.hpp"
#include "terminal/tab_transfer.hpp"
#include "transport/connection.hpp"

namespace kv {

namespace {

void handle_connected(TerminalTab& tab, ConnectionHandle handle) {
    const Grid& grid = active_grid(tab.screen);
    resize_connection(handle, grid.col_count, grid.row_count);
    if (tab.connection) close_connection(*tab.connection);
    tab.connection.emplace(std::move(handle));
    const Instant now = tab.now();
    tab.state = TabState::Connected;
    tab.connected_at = now;
    tab.reconnect_at.reset();
    tab.status_text = "Connected";
    tab.last_send = now;
    tab.expect_steps = parse_expect_steps(tab.profile.expect_send);
    tab.expect_buffer.clear();
    tab.next_step = 0;
    if (tab.profile.initial_cr) {
        static constexpr std::uint8_t cr[] = {'\r'};
        send_to_connection(tab, cr);
    }
    tab.stream_start = tab.transcript.end_position();
    tab.logon_script_due = !trim(tab.profile.logon_script).empty();
    const auto transports =
        tab.environment.transports ? tab.environment.transports : shared_default_transport_table();
    if (use_builtin_engine(tab.profile, *transports)) {
        tab.logged_in = false;
        tab.status_text = "Logging in";
    } else {
        tab.logged_in = true;
    }
}

// The bytes may be taken over by the transcript (and left empty). True
// unless they were text that left the screen as it was, which asks for no
// frame: a host that writes its cells again as they are (a status line
// redrawn in place) costs no drawing.
bool handle_data(TerminalTab& tab, Bytes& bytes) {
    tab.last_receive = tab.now();
    if (tab.session_log && tab.session_log->raw) write_log_bytes(*tab.session_log, bytes);
    if (tab.transfer) {
        tab.received_tail.clear();
        tab.transfer->feed(tab, bytes);
        settle_transfer(tab);
        return true;
    }
    keep_received_tail(tab, bytes);
    const bool repaint = std::exchange(tab.repaint, false);
    const bool upload_requested = tab.zmodem_upload_requested;
    if (tab.profile.disable_zmodem) {
        process_received_data(tab, bytes, &bytes);
    } else if (tab.environment.detect_transfer_start) {
        tab.environment.detect_transfer_start(tab, bytes);
    } else {
        detect_transfer_start(tab, bytes, &bytes);
    }
    const bool shown = tab.repaint || tab.transfer || tab.zmodem_upload_requested != upload_requested;
    tab.repaint = tab.repaint || repaint;
    return shown;
}

// Handles one event; returns the received bytes it took, and sets `shown`
// when the event may change what the tab shows.
std::size_t handle_event(TerminalTab& tab, ConnectionEvent event, bool& shown) {
    shown = true;
    return std::visit(
        [&](auto& e) -> std::size_t {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ConnectionEvent::Connected>) {
                handle_connected(tab, std::move(e.handle));
            } else if constexpr (std::is_same_v<E, ConnectionEvent::Established>) {
                tab.logged_in = true;
                tab.status_text = "Connected";
            } else if constexpr (std::is_same_v<E, ConnectionEvent::Data>) {
                const std::size_t size = e.bytes.size();
                trace_step("ingest");
                shown = handle_data(tab, e.bytes);
                return size;
            } else if constexpr (std::is_same_v<E, ConnectionEvent::InputFlushed>) {
                if (tab.transfer) {
                    tab.transfer->input_flushed(tab);
                    settle_transfer(tab);
                }
            } else if constexpr (std::is_same_v<E, ConnectionEvent::Closed>) {
                report_connection_closed(tab, std::move(e.text), true);
            } else {
                report_connection_closed(tab, std::move(e.text), false);
            }
            return 0;
        },
        event.value);
}

bool poll_remote_desktop(TerminalTab& tab) {
    std::vector<RemoteEvent> events = tab.remote_desktop->take_events();
    for (RemoteEvent& event : events) {
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, RemoteEvent::Connected>) {
                    tab.state = TabState::Connected;
                    tab.connected_at = tab.now();
                    tab.reconnect_at.reset();
                    tab.logged_in = true;
                    tab.status_text = "Connected";
                } else if constexpr (std::is_same_v<E, RemoteEvent::Status>) {
                    tab.status_text = std::move(e.text);
                } else if constexpr (std::is_same_v<E, RemoteEvent::Closed>) {
                    if (tab.state != TabState::Closed) report_connection_closed(tab, std::move(e.text), e.closed);
                } else {
                    tab.clipboard_writes.push_back(std::move(e.text));
                }
            },
            event.value);
    }
    tab_timers(tab);
    if (events.empty()) return false;
    tab.repaint = true;
    return true;
}

bool rstrip_ends_with(std::string_view text, std::string_view suffix) {
    auto rstrip = [](std::string_view s) {
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                              s.back() == '\f' || s.back() == '\v'))
            s.remove_suffix(1);
        return s;
    };
    return rstrip(text).ends_with(rstrip(suffix));
}

void paste_step(TerminalTab& tab) {
    if (tab.paste_line_left() == 0 && tab.paste_lines.empty()) return;
    const Instant now = tab.now();
    const SessionProfile& p = tab.profile;
    if (tab.paste_wait_since) {
        bool matched = rstrip_ends_with(tab.prompt_tail, p.paste_prompt);
        bool timed_out = p.paste_wait_ms > 0 && now - *tab.paste_wait_since >= std::chrono::milliseconds(p.paste_wait_ms);
        if (!matched && !timed_out) return;
        tab.paste_wait_since.reset();
        tab.paste_next_at = now + std::chrono::milliseconds(p.line_delay_ms);
    }
    if (tab.paste_next_at && *tab.paste_next_at > now) return;
    if (tab.paste_line_left() == 0) {
        if (tab.paste_lines.empty()) return;
        tab.paste_line = std::move(tab.paste_lines.front());
        tab.paste_lines.pop_front();
        tab.paste_line_sent = 0;
    }
    std::span<const std::uint8_t> rest(tab.paste_line.data() + tab.paste_line_sent, tab.paste_line_left());
    if (p.char_delay_ms > 0) {
        send_to_connection(tab, rest.first(1));
        tab.paste_line_sent += 1;
        tab.paste_next_at = now + std::chrono::milliseconds(p.char_delay_ms);
    } else {
        send_to_connection(tab, rest);
        tab.paste_line_sent = tab.paste_line.size();
    }
    if (tab.paste_line_left() == 0) {
        tab.paste_line.clear();
        tab.paste_line_sent = 0;
        if (!p.paste_prompt.empty() && !tab.paste_lines.empty()) {
            tab.prompt_tail.clear();
            tab.paste_wait_since = now;
        } else {
            tab.paste_next_at = now + std::chrono::milliseconds(p.line_delay_ms);
        }
    }
}

void ring_bell(TerminalTab& tab) {
    const Instant now = tab.now();
    if (tab.screen.audible_bell_count != tab.bell_seen) {
        if (tab.profile.visual_bell) tab.flash_until = now + kFlashTime;
        if (tab.profile.audio_bell && now - tab.last_beep > kBeepInterval) {
            bell_beep();
            tab.last_beep = now;
        }
        tab.bell_seen = tab.screen.audible_bell_count;
    }
    if (tab.screen.visual_bell_count != tab.flash_seen) {
        tab.flash_until = now + kFlashTime;
        tab.flash_seen = tab.screen.visual_bell_count;
    }
}

bool writer_full(const TerminalTab& tab) { return tab.connection && tab.connection->writer.full(); }

// Received buffers at least this long that are valid UTF-8 become transcript
// blocks as they are.
constexpr std::size_t kTakeBytes = 4096;

// The text of received bytes into the transcript. A large buffer of valid
// UTF-8 its owner gives away (and that is not mostly spare room) is taken
// over whole; anything else is decoded and copied.
void record_received_text(TerminalTab& tab, std::span<const std::uint8_t> bytes, Bytes* owner) {
    TextDecoder& decoder = tab.decoder;
    std::string& text = tab.received_text;
    text.clear();
    if (owner != nullptr && decoder.charset.kind == CharsetKind::Utf8 && bytes.size() >= kTakeBytes &&
        owner->data() == bytes.data() && owner->size() == bytes.size() && owner->capacity() <= 2 * owner->size()) {
        std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::uint64_t units = 0;
        const std::size_t used = finish_utf8_carry(decoder, chunk, text, units);
        const std::string_view rest = chunk.substr(used);
        const std::size_t tail = incomplete_utf8_tail(rest);
        if (decoder.carry.empty()) {
            if (std::optional<std::uint64_t> body = valid_utf8_units(rest.substr(0, rest.size() - tail))) {
                append_transcript(tab.transcript, text, units);
                decoder.carry.assign(rest.end() - static_cast<std::ptrdiff_t>(tail), rest.end());
                take_into_transcript(tab.transcript, std::move(*owner), used, bytes.size() - tail, *body);
                owner->clear();
                return;
            }
            units += decode_received(decoder, bytes.subspan(used), text);
        }
        append_transcript(tab.transcript, text, units);
        return;
    }
    const std::uint64_t units = decode_received(decoder, bytes, text);
    append_transcript(tab.transcript, text, units);
}

// What follows taking in a tab's events.
bool settle_poll(TerminalTab& tab, bool active) {
    if (tab.transfer) {
        if (tab.transfer->tick(tab)) active = true;
        settle_transfer(tab);
    }
    paste_step(tab);
    tab_timers(tab);
    ring_bell(tab);
    if (active) tab.repaint = true;
    return active;
}

}  // namespace

bool poll_tab(TerminalTab& tab) {
    if (tab.remote_desktop) return poll_remote_desktop(tab);

    bool active = false;
    std::size_t bytes = 0;
    for (std::size_t taken = 0; taken < kEventsPerPoll && bytes < kBytesPerPoll; ++taken) {
        // While the host does not take what was sent (answers pile up), take
        // nothing more from it: its reader then waits and TCP or the pseudo
        // terminal slows the host.
        if (writer_full(tab)) break;
        std::optional<ConnectionEvent> event = tab.events.try_recv();
        if (!event) break;
        bool shown = true;
        bytes += handle_event(tab, std::move(*event), shown);
        active = active || shown;
    }
    return settle_poll(tab, active);
}

bool take_in_reply(TerminalTab& tab, std::chrono::microseconds wait) {
    using Clock = std::chrono::steady_clock;
    // An echo is a few bytes; more waits for the reader.
    constexpr std::size_t kMostRead = 4096;
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        if (tab.events.queued() > 0) return poll_tab(tab);
        if (!tab.connection || tab.connection->closed || !tab.connection->transport || tab.remote_desktop ||
            writer_full(tab))
            break;
        Transport& transport = *tab.connection->transport;
        // What is read here joins the connection's events behind all the
        // reader sent before, and is taken from there.
        const ReaderRead read = transport.read_for_reader(kMostRead);
        if (read == ReaderRead::Taken) continue;
        // The reader has it, or nothing but the channel can bring it.
        if (read != ReaderRead::Nothing) break;
        if (Clock::now() >= deadline || !transport.wait_for_reader_input(deadline, tab.events)) break;
    }
    const Clock::duration left = deadline - Clock::now();
    if (left > Clock::duration::zero() && tab.events.wait_for_value(left)) return poll_tab(tab);
    return false;
}

void tab_timers(TerminalTab& tab) {
    const Instant now = tab.now();
    if (tab.reconnect_at && *tab.reconnect_at <= now) {
        tab.reconnect_at.reset();
        start_connection(tab);
    }
    if (tab.state == TabState::Connected && !tab.profile.idle_string.empty()) {
        auto idle = std::chrono::seconds(std::max<std::uint32_t>(tab.profile.idle_seconds, 1));
        if (now - tab.last_send >= idle) {
            // send_to_connection renews last_send only when the bytes leave: a
            // send dropped while a transfer runs is no send, and the idle string
            // goes out once the transfer has ended.
            DecodedEscapes idle_bytes = decode_escapes(tab.profile.idle_string);
            send_to_connection(tab, idle_bytes.bytes);
        }
    }
}

void process_received_data(TerminalTab& tab, std::span<const std::uint8_t> bytes, Bytes* owner) {
    if (bytes.empty()) return;

    Grid& before_grid = active_grid(tab.screen);
    const bool was_alternate = alternate_screen_active(tab.screen);
    const std::uint64_t lines_before = absolute_line_count(before_grid);

    FilterOutput& out = tab.filter_output;
    out.replies.clear();
    out.clipboard_writes.clear();
    out.log_text.clear();
    out.offered_clipboard.reset();
    // The log text is built only for what reads it below.
    out.collect_log_text = (tab.session_log && !tab.session_log->raw) || tab.next_step < tab.expect_steps.size() ||
                           !tab.paste_lines.empty() || tab.paste_wait_since.has_value();
    filter_received_chunk(tab.translator, tab.incoming_filter, bytes, tab.screen, out);
    // After the filter: the transcript may take over the buffer the bytes are.
    record_received_text(tab, bytes, owner);

    if (alternate_screen_active(tab.screen) == was_alternate) {
        const std::uint64_t lines_after = absolute_line_count(active_grid(tab.screen));
        if (lines_after > lines_before) tab.new_lines += lines_after - lines_before;
    }
    if (!out.replies.empty() && tab.connection) send_reply(*tab.connection, out.replies);
    for (std::string& text : out.clipboard_writes) tab.clipboard_writes.push_back(std::move(text));
    if (out.offered_clipboard) {
        std::size_t n = count_code_points(*out.offered_clipboard);
        tab.status_message = tab.title + " offers " + std::to_string(n) + " copied character" + (n == 1 ? "" : "s") +
                             ": Ctrl+Shift+C or right-click, Copy takes " + (n == 1 ? "it" : "them");
        tab.offered_clipboard = OfferedClipboard{std::move(*out.offered_clipboard), tab.now()};
    }
    if (!out.log_text.empty()) {
        if (tab.session_log) write_log_text(*tab.session_log, out.log_text);
        if (tab.next_step < tab.expect_steps.size()) advance_expect_steps(tab, out.log_text);
        if (!tab.paste_lines.empty() || tab.paste_wait_since) {
            tab.prompt_tail += out.log_text;
            keep_utf8_tail(tab.prompt_tail, kPromptTailLimit);
        }
    }
    // Text that left the screen as it was shows nothing new.
    if (take_screen_changes(tab.screen)) {
        tab.last_change = tab.last_receive;
        tab.repaint = true;
    }
    if (!out.clipboard_writes.empty() || out.offered_clipboard) tab.repaint = true;
}

void advance_expect_steps(TerminalTab& tab, std::string_view text) {
    for (const ExpectStep* step : advance_expect(tab.expect_steps, tab.expect_buffer, tab.next_step, text))
        send_to_connection(tab, step->send);
}

}  // namespace kv
