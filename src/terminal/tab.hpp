// One open session in a tab: its own copy of the profile, its connection
// (opened by the "connect" thread), the received-data pipeline into its
// emulator screen, the text kept for scripts, logon steps, the paste queue,
// the session log and the recorder of typed input.
//
// A tab is used only by the thread holding the application lock (the GUI
// thread or the background thread); connection threads reach it only
// through its event channel. Everything here runs without a window: the
// frame draws the screen and takes the outputs (notices, clipboard writes,
// status message, close request) after polling.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/session_profile.hpp"
#include "core/text.hpp"
#include "emulator/screen.hpp"
#include "termio/charset.hpp"
#include "termio/incoming_filter.hpp"
#include "termio/wyse_sco.hpp"
#include "transport/connect.hpp"
#include "transport/connection.hpp"
#include "transport/transport_table.hpp"
#include "terminal/clock.hpp"
#include "terminal/logon_steps.hpp"
#include "terminal/remote_desktop_link.hpp"
#include "terminal/session_lists.hpp"
#include "terminal/session_log.hpp"
#include "terminal/text_decoder.hpp"
#include "terminal/transcript.hpp"

namespace kv {

struct TerminalTab;

enum class TabState : std::uint8_t { Connecting = 0, Connected = 1, Closed = 2 };

// Limits of one tab.
inline constexpr std::size_t kEventsPerPoll = 256;
// Received bytes one poll takes at most (it stops after the event that
// passes it), so a flood cannot hold the window up for long.
inline constexpr std::size_t kBytesPerPoll = 1 << 20;
inline constexpr std::size_t kPromptTailLimit = 512;
inline constexpr std::size_t kMaxScrollback = 1'000'000;
inline constexpr auto kBeepInterval = std::chrono::milliseconds(250);
inline constexpr auto kFlashTime = std::chrono::milliseconds(150);
inline constexpr auto kClosedStraightAway = std::chrono::seconds(10);
inline constexpr std::uint64_t kMaxReconnectDelay = 300;  // seconds

// A file transfer running in the tab. While one runs it takes every received
// chunk, and nothing the user types, pastes or the logon steps send reaches
// the host. The transfer subsystem implements it.
class TabTransfer {
public:
    virtual ~TabTransfer() = default;
    // Received bytes; bytes after the end of the transfer go to
    // process_received_data.
    virtual void feed(TerminalTab& tab, std::span<const std::uint8_t> bytes) = 0;
    // Once a poll: time-outs and retries. True when it produced output.
    virtual bool tick(TerminalTab& tab) = 0;
    // The user or a script cancels: tell the peer and end with the reason.
    virtual void cancel(TerminalTab& tab, std::string_view reason) = 0;
    // The host's program threw away its unread input (InputFlushed).
    virtual void input_flushed(TerminalTab&) {}
    // The connection closed: end at once without sending.
    virtual void connection_closed() = 0;
    // Whether it has ended; the tab then drops it.
    virtual bool finished() const = 0;
};

// What a tab needs from outside besides its profile: its clocks, the
// transports its "connect" thread opens, how it starts that thread, and
// where received data is searched for the start of a file transfer. Tests
// replace them.
struct TabEnvironment {
    TabClock clock = system_tab_clock();
    // The connector of each protocol (the SSH subsystem adds the built-in
    // engine to it). Empty: default_transport_table().
    std::shared_ptr<const TransportTable> transports;
    // Empty: start_connect_thread with `transports`.
    std::function<void(ConnectRequest, EventSender)> start_connect;
    // Gets every chunk while no transfer runs and the session allows
    // automatic transfers, and hands what belongs to the terminal to
    // process_received_data. Empty: detect_transfer_start.
    std::function<void(TerminalTab&, std::span<const std::uint8_t>)> detect_transfer_start;
};

// One entry of a recording of typed input.
struct RecordedInput {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Bytes {
        kv::Bytes bytes;
        bool operator==(const Bytes&) const = default;
    };
    // A secret typed at a password prompt; what was typed is not kept.
    struct PasswordStep {
        bool operator==(const PasswordStep&) const = default;
    };
    std::variant<Text, Bytes, PasswordStep> value;
    bool operator==(const RecordedInput&) const = default;
};

// The line the user is typing, as the recorder follows it. A line ends at
// an Enter (CR or LF) or Ctrl+C typed; the host's output after that end is
// what it printed for the next line (a prompt, the output of a command).
struct TypedLine {
    std::uint64_t since = 0;      // the transcript's end when the last line ended
    std::uint64_t first_key = 0;  // its end at this line's first key
    std::uint64_t last_key = 0;   // its end at this line's latest key
    bool started = false;         // a key of this line was typed
    // At a password prompt: decided while recording, from what the host
    // printed on the row before the line's first key. A password prompt the
    // host prints while the line is typed (typed ahead of it) makes the line
    // secret too, unless the line's own text has such a word (the host's
    // redraw of the line would show it); never the other way until the line
    // ends.
    std::optional<bool> secret;
    bool typed_word = false;  // the line's text so far asks for a secret
    std::string typed_tail;   // its last bytes, where a word may go on
    // Where this line's input begins in the recording: the entry and, for
    // input joined to an entry, the offset in it.
    std::size_t entry = 0;
    std::size_t offset = 0;
};

struct OfferedClipboard {
    std::string text;
    Instant offered_at;
};

struct TerminalTab {
    // Session and connection
    SessionProfile profile;
    std::string title;
    ConnectRequest connect_request;
    EventSender event_sender;
    EventReceiver events;
    std::optional<ConnectionHandle> connection;
    TabState state = TabState::Connecting;
    std::string status_text;
    bool logged_in = false;
    bool logon_script_due = false;
    bool user_disconnected = false;
    bool close_requested = false;
    std::optional<Instant> connected_at;
    std::optional<Instant> reconnect_at;
    std::uint32_t reconnect_attempts = 0;
    Instant last_send;
    Instant last_receive;
    // When received data last changed what the screen shows: a blinking
    // cursor's phase starts there (output that leaves the screen as it was
    // neither restarts it nor asks for a frame).
    Instant last_change;
    std::unique_ptr<RemoteDesktopSession> remote_desktop;

    // Received data
    TextDecoder decoder;
    SessionCharset outgoing_charset;
    Transcript transcript;
    std::string received_text;  // scratch for decoding received text, capacity kept
    std::uint64_t stream_start = 0;
    std::optional<WyseScoTranslator> translator;
    IncomingFilter incoming_filter;
    EmulatorScreen screen;
    std::uint64_t new_lines = 0;
    std::uint64_t bell_seen = 0;
    std::uint64_t flash_seen = 0;
    std::optional<Instant> flash_until;
    Instant last_beep;
    bool repaint = true;

    // Logon steps, prompt tail and paste queue
    std::vector<ExpectStep> expect_steps;
    std::string expect_buffer;
    std::size_t next_step = 0;
    std::string prompt_tail;
    std::deque<Bytes> paste_lines;
    Bytes paste_line;               // the line being sent
    std::size_t paste_line_sent = 0;  // bytes of it already sent
    std::optional<Instant> paste_next_at;
    std::optional<Instant> paste_wait_since;

    // A file transfer in progress
    std::unique_ptr<TabTransfer> transfer;
    Bytes transfer_trailing;  // received after the end of a transfer, for the terminal once it is gone
    Bytes detect_carry;  // the tail of the last chunk, for starts split across chunks
    Bytes received_tail;  // the last bytes received while no transfer ran (a receiver's request to start)
    std::size_t received_tail_chunk = 0;  // the size of the chunk that ended received_tail
    std::vector<std::filesystem::path> zmodem_upload_files;  // waiting for the host's receiver
    Bytes zmodem_upload_pending;  // the host's receiver waits: its bytes from ZRINIT on
    bool zmodem_upload_requested = false;  // the frame asks the user for files

    // Outputs the frame takes
    std::vector<std::string> clipboard_writes;
    std::optional<OfferedClipboard> offered_clipboard;
    std::vector<std::string> notices;
    std::optional<std::string> status_message;
    // Lines for the Activity log (a terminal size cut to what the screen keeps).
    std::vector<std::string> activity_notes;
    // The size asked for that was last cut and noted (columns, rows).
    std::optional<std::pair<std::uint32_t, std::uint32_t>> noted_size_cut;

    // Other
    std::vector<Keyword> keywords;
    std::vector<KeyMapping> key_mappings;
    std::optional<SessionLog> session_log;
    std::optional<std::vector<RecordedInput>> recorder;
    TypedLine typed_line;
    TabEnvironment environment;
    FilterOutput filter_output;  // reused for every chunk

    std::size_t paste_line_left() const { return paste_line.size() - paste_line_sent; }
    Instant now() const { return environment.clock.now(); }
};

// ---- lifecycle ---------------------------------------------------------------

// Opens a tab on a copy of the profile and starts its connection (RDP and
// VNC: its remote-desktop session). Fails, adding no tab, when the session's
// program cannot be set up or its automatic log cannot be opened.
std::expected<TerminalTab, std::string> open_session_tab(const SessionProfile& profile, const SessionLogin& login,
                                                         std::uint16_t columns, std::uint16_t rows,
                                                         TabEnvironment environment = {});

// The size the tab's screen takes for a size asked for (by the profile, the
// window, a script or the host): at least 10 columns and 2 rows, at most
// kMaxScreenColumns and kMaxScreenRows. A cut is noted once for the Activity
// log (activity_notes). Columns first.
std::pair<std::uint16_t, std::uint16_t> screen_size_for(TerminalTab& tab, std::uint32_t columns,
                                                        std::uint32_t rows);

// (Re)starts the connection on a fresh event channel; the old connection is
// not touched (callers close it first).
void start_connection(TerminalTab& tab);
void disconnect_tab(TerminalTab& tab);
void reconnect_tab(TerminalTab& tab);
// A fresh screen of the current size; the connection is not told.
void reset_terminal(TerminalTab& tab);
// After the Session Options saved a profile open in this tab. The live
// connection is never restarted.
void apply_session_settings(TerminalTab& tab, const SessionProfile& profile);
// The end of the connection: `closed` is true for Closed, false for Failed.
// Decides whether and when to reconnect.
void report_connection_closed(TerminalTab& tab, std::string text, bool closed);

// "Logging to {path}", or the failure text (the old log stays).
std::expected<std::string, std::string> start_session_log(TerminalTab& tab,
                                                          std::optional<std::string_view> path = std::nullopt);
void stop_session_log(TerminalTab& tab);

// The received text from a position on (for the script stream).
StreamedText stream_text_since(const TerminalTab& tab, std::uint64_t position);

// "local shell", the serial device, or host:port.
std::string connection_target_text(const SessionProfile& profile);

// ---- polling and the received-data pipeline ------------------------------------

// Takes the connection events that arrived (at most 256, and at most
// kBytesPerPoll received bytes), advances a transfer and the paste queue,
// runs the timers and the bell. True when the tab's window needs a repaint.
bool poll_tab(TerminalTab& tab);
// Waits at most `wait` for the connection's next output and takes it in as
// poll_tab does; true when something was taken. Where the connection offers
// its reader's reads (a local program's pseudo terminal) the reader's next
// read is done here, on this thread, as soon as the bytes are there; they
// join the connection's events behind everything the reader sent before.
// For an answer the caller is waiting for (the echo of typed text): the
// reader thread's wake-up and hand-over are then off its way.
bool take_in_reply(TerminalTab& tab, std::chrono::microseconds wait);
// Received bytes on their way to the transcript, the emulator, the session
// log and the logon steps; the filter's answers go back at once. `owner`, when
// given, is the buffer the bytes are, which the transcript may take over
// instead of copying its text (it is then left empty).
void process_received_data(TerminalTab& tab, std::span<const std::uint8_t> bytes, Bytes* owner = nullptr);
// The reconnect timer and the idle string.
void tab_timers(TerminalTab& tab);
// Answers the logon steps whose prompts arrived in the text.
void advance_expect_steps(TerminalTab& tab, std::string_view text);

// ---- sending -------------------------------------------------------------------

// The common send path: nothing while not connected or while a transfer
// runs; local echo shows the bytes as received data.
void send_to_connection(TerminalTab& tab, std::span<const std::uint8_t> bytes);
// Text typed or sent by a command, a button or a script, in the session's
// character set; recorded as text.
void send_text(TerminalTab& tab, std::string_view text);
// Key bytes from the terminal widget; recorded as text or as bytes.
void send_typed_bytes(TerminalTab& tab, std::span<const std::uint8_t> bytes);
// A paste: bracketed when the application asked for it, paced when the
// session sets delays or a prompt, else sent at once. Not recorded.
void paste_text(TerminalTab& tab, std::string_view text);
// Follows the line being typed and appends to a recording in progress: what
// is typed at a password prompt becomes a password step, the Enter (or
// Ctrl+C) that ends it is kept. Whether a line is at a password prompt comes
// from what the host printed on its row before the user began typing it.
void record_input(TerminalTab& tab, RecordedInput input);
// Starts a recording of typed input, or goes on with one that was taken.
void start_recording(TerminalTab& tab, std::vector<RecordedInput> events = {});

}  // namespace kv
