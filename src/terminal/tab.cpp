/*
 * Builds a terminal tab from a session profile and takes it through connecting, closing,
 * reconnecting and changes of settings. open_session_tab prepares the log, filter, decoder and
 * screen, then starts either a remote-desktop session or a connection attempt that reports on the
 * tab's event channel. Each new attempt gets a new channel, so late events of an old one do not
 * reach the tab. report_connection_closed handles the end of a connection and may set
 * reconnect_at; nothing here waits for that time.
 */
#include "terminal/tab.hpp"

#include <algorithm>
#include <utility>

#include "config/enums.hpp"
#include "termio/filter_options.hpp"
#include "transport/process_session.hpp"

namespace kv {

namespace {

constexpr std::string_view kAutowrapOff = "\x1b[?7l";
constexpr std::string_view kAutowrapOn = "\x1b[?7h";
constexpr std::string_view kEraseAndHome = "\x1b[2J\x1b[H";

std::size_t scrollback_lines(const SessionProfile& profile) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(profile.scrollback, kMaxScrollback));
}

bool needs_process_command(Protocol protocol) {
    return protocol == Protocol::Ssh2 || protocol == Protocol::Sftp || protocol == Protocol::LocalShell;
}

bool is_remote_desktop(Protocol protocol) { return protocol == Protocol::Rdp || protocol == Protocol::Vnc; }

// Depends on the encoding as well as the terminal type, so a change of either needs a new
// translator.
std::optional<WyseScoTranslator> translator_for(const SessionProfile& profile) {
    return emulation_for_terminal_type(profile.terminal_type,
                                       charset_from_name(profile.encoding).kind == CharsetKind::Utf8);
}

void start_connect(TerminalTab& tab) {
    if (tab.environment.start_connect) tab.environment.start_connect(tab.connect_request, tab.event_sender);
    else start_connect_thread(tab.connect_request, tab.event_sender, tab.environment.transports);
}

// Gives the tab a new event channel: events of earlier attempts go to a
// channel nobody reads (a Connected dropped there closes its connection).
void replace_event_channel(TerminalTab& tab) {
    auto [sender, receiver] = make_event_channel();
    tab.event_sender = std::move(sender);
    tab.events = std::move(receiver);
}

void drop_connection(TerminalTab& tab) {
    if (!tab.connection) return;
    close_connection(*tab.connection);
    tab.connection.reset();
}

// Clears the queued lines, the half-sent line and both times together, so that the next paste
// starts with nothing left over.
void clear_paste_queue(TerminalTab& tab) {
    tab.paste_lines.clear();
    tab.paste_line.clear();
    tab.paste_line_sent = 0;
    tab.prompt_tail.clear();
    tab.paste_next_at.reset();
    tab.paste_wait_since.reset();
}

}  // namespace

std::string connection_target_text(const SessionProfile& profile) {
    switch (profile.protocol) {
        case Protocol::LocalShell: return "local shell";
        case Protocol::Serial: return profile.device;
        default: return profile.hostname + ":" + std::to_string(profile.port);
    }
}

// Raises small sizes to 10 by 2 silently, but leaves a note when an upper limit cuts.
// noted_size_cut holds the last size noted, so asking for the same size again adds no second note.
std::pair<std::uint16_t, std::uint16_t> screen_size_for(TerminalTab& tab, std::uint32_t columns,
                                                        std::uint32_t rows) {
    const auto c = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(columns, 10, kMaxScreenColumns));
    const auto r = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(rows, 2, kMaxScreenRows));
    const bool cut = columns > kMaxScreenColumns || rows > kMaxScreenRows;
    if (cut && tab.noted_size_cut != std::pair(columns, rows)) {
        tab.noted_size_cut = std::pair(columns, rows);
        tab.activity_notes.push_back(tab.title + ": a terminal of " + std::to_string(columns) + " columns and " +
                                     std::to_string(rows) + " rows was asked for; it has " + std::to_string(c) +
                                     " columns and " + std::to_string(r) + " rows, since a terminal keeps at most " +
                                     std::to_string(kMaxScreenColumns) + " of each.");
    }
    return {c, r};
}

std::expected<TerminalTab, std::string> open_session_tab(const SessionProfile& profile, const SessionLogin& login,
                                                         std::uint16_t columns, std::uint16_t rows,
                                                         TabEnvironment environment) {
    if (needs_process_command(profile.protocol)) {
        // The command is built only to see whether it can be, and then discarded: a bad profile
        // fails before a log file is created.
        if (auto command = build_process_command(profile); !command) return std::unexpected(command.error());
    }
    const bool remote = is_remote_desktop(profile.protocol);

    TerminalTab tab;
    tab.environment = std::move(environment);
    if (profile.log_on_connect && !remote) {
        // Opened before the connection starts, so a log that cannot be opened stops the tab from
        // opening.
        auto log = open_session_log(profile, std::nullopt, tab.environment.clock.wall);
        if (!log) return std::unexpected(log.error());
        tab.session_log = std::move(*log);
    }

    tab.profile = profile;
    replace_event_channel(tab);
    tab.connect_request.profile = profile;
    tab.connect_request.client_user = login.client_user;
    tab.connect_request.server_user = login.server_user;
    tab.connect_request.read_client_user = login.read_client_user;
    tab.title = session_title(profile);
    const auto [screen_columns, screen_rows] = screen_size_for(tab, columns, rows);
    // The connection is told the size as passed, no more than the screen holds.
    tab.connect_request.columns = std::min(columns, kMaxScreenColumns);
    tab.connect_request.rows = std::min(rows, kMaxScreenRows);

    tab.incoming_filter = new_incoming_filter(filter_options_from_profile(profile));
    tab.translator = translator_for(profile);
    tab.decoder = make_text_decoder(charset_from_name(profile.encoding));
    tab.outgoing_charset = tab.decoder.charset;

    tab.screen = new_screen(screen_rows, screen_columns, scrollback_lines(profile));
    apply_line_wrap_setting(tab.incoming_filter, tab.screen);

    tab.keywords = parse_keyword_lines(profile.keywords, profile);
    tab.key_mappings = parse_keymap_lines(profile.keymap);
    tab.state = TabState::Connecting;
    tab.repaint = true;
    const Instant now = tab.now();
    tab.last_send = now;
    tab.last_receive = now;
    tab.last_change = now;
    tab.last_beep = now - std::chrono::seconds(1);

    // Starting comes last, so the failures above return before any attempt is made.
    if (remote) {
        RemoteDesktopServices services = remote_desktop_services();
        if (!services.open) return std::unexpected(std::string("Remote desktop sessions are not available."));
        auto session = services.open(profile, login);
        if (!session) return std::unexpected(session.error());
        tab.remote_desktop = std::move(*session);
    } else {
        start_connect(tab);
    }
    tab.status_text = "Connecting to " + connection_target_text(profile);
    return tab;
}

// Takes the size from the present grid and the profile from the tab, so resizes and edited
// settings count from this attempt on. A live connection is not closed here; reconnect_tab drops
// it first.
void start_connection(TerminalTab& tab) {
    replace_event_channel(tab);
    const Grid& grid = active_grid(tab.screen);
    tab.connect_request.columns = grid.col_count;
    tab.connect_request.rows = grid.row_count;
    tab.connect_request.profile = tab.profile;
    tab.state = TabState::Connecting;
    tab.status_text = "Connecting to " + connection_target_text(tab.profile);
    tab.user_disconnected = false;
    if (tab.remote_desktop) tab.remote_desktop->restart(tab.profile);
    else start_connect(tab);
}

// Cleans up after a connection, then either schedules a reconnect or shows the text to the user;
// after the user's own disconnect it does neither. closed is false when the attempt to connect
// failed.
void report_connection_closed(TerminalTab& tab, std::string text, bool closed) {
    // A second report of the same end is ignored; it would otherwise log another line and could
    // raise the attempt count.
    if (tab.state == TabState::Closed && !tab.connection) return;
    if (tab.connection) {
        // Must come before drop_connection, since the text is drawn from the connection itself.
        text = connection_closed_text(*tab.connection, std::move(text));
        drop_connection(tab);
    }
    if (tab.transfer) {
        tab.transfer->connection_closed();
        tab.transfer.reset();
    }
    tab.state = TabState::Closed;
    tab.logged_in = false;
    // The log stays open, so a reconnect goes on in the same file.
    if (tab.session_log && !tab.profile.log_disconnect.empty())
        write_log_event(*tab.session_log, tab.profile.log_disconnect);
    if (tab.profile.clear_on_disconnect) feed_bytes(tab.screen, kEraseAndHome);

    const Instant now = tab.now();
    std::optional<Instant::duration> lasted;
    // exchange clears connected_at, so a later failed attempt is not measured from this
    // connection.
    if (tab.connected_at) lasted = now - *std::exchange(tab.connected_at, std::nullopt);

    bool schedule = false;
    bool show_text = false;
    if (tab.user_disconnected) {
        tab.status_text = "Disconnected";
    } else if (!tab.profile.auto_reconnect) {
        tab.reconnect_attempts = 0;
        show_text = true;
    } else if (closed) {
        tab.reconnect_attempts = 0;
        // A connection that ended sooner than kClosedStraightAway is not retried; a host that
        // accepts and hangs up at once would otherwise be called over and over.
        if (lasted && *lasted >= kClosedStraightAway) {
            schedule = true;
        } else {
            text += "; it closed straight away, so it was not reconnected";
            show_text = true;
        }
    } else if (tab.reconnect_attempts == 0) {
        // A count of zero means no automatic retry is under way, so the failure is shown and ends
        // there. Scheduling a reconnect raises the count to at least 1, and failures after that
        // are retried.
        show_text = true;
    } else {
        schedule = true;
    }

    if (schedule) {
        const std::uint32_t n = tab.reconnect_attempts;
        // Zero seconds becomes 1, as doubling zero would never grow. With reconnect_seconds at 5
        // the delays run 5, 10, 20 and so on, up to kMaxReconnectDelay. The factor stops at 1024,
        // and a 32-bit base shifted by 10 fits in 64 bits.
        const std::uint64_t base = std::max<std::uint32_t>(tab.profile.reconnect_seconds, 1);
        const std::uint64_t delay = std::min<std::uint64_t>(base << std::min<std::uint32_t>(n, 10), kMaxReconnectDelay);
        tab.reconnect_attempts = n + 1;
        tab.reconnect_at = now + std::chrono::seconds(delay);
        tab.status_text = text + "; reconnecting in " + std::to_string(delay) + " s";
    }
    if (show_text) {
        tab.status_text = text;
        tab.notices.push_back(std::move(text));
    }
    // A tab waiting to reconnect stays open.
    if (tab.profile.close_on_disconnect && !schedule) tab.close_requested = true;
}

void disconnect_tab(TerminalTab& tab) {
    // Must be set before report_connection_closed runs, or auto_reconnect could schedule a new
    // attempt.
    tab.user_disconnected = true;
    tab.reconnect_at.reset();
    clear_paste_queue(tab);
    if (tab.remote_desktop) tab.remote_desktop->close();
    drop_connection(tab);
    // An attempt still connecting is abandoned with its channel, so it
    // cannot come up after the user disconnected.
    replace_event_channel(tab);
    // The connection is already dropped, so the report acts only because the state is not yet
    // Closed.
    if (tab.state != TabState::Closed) report_connection_closed(tab, "Disconnected", true);
    // Also replaces the countdown text of a tab that was already Closed and waiting to reconnect.
    tab.status_text = "Disconnected";
}

void reconnect_tab(TerminalTab& tab) {
    drop_connection(tab);
    // With the count at zero, a failure of this attempt is shown and not retried.
    tab.reconnect_attempts = 0;
    tab.reconnect_at.reset();
    feed_bytes(tab.screen, std::string_view("\r\n"));
    start_connection(tab);
}

// Builds a new screen of the same size and swaps it in; the connection, transcript and log are not
// touched. grid refers into the old screen and must not be used after the move.
void reset_terminal(TerminalTab& tab) {
    const Grid& grid = active_grid(tab.screen);
    EmulatorScreen fresh = new_screen(std::max<std::uint16_t>(grid.row_count, 2),
                                      std::max<std::uint16_t>(grid.col_count, 10), scrollback_lines(tab.profile));
    set_cell_pixel_size(fresh, tab.screen.cell_pixel_width, tab.screen.cell_pixel_height);
    tab.screen = std::move(fresh);
    apply_line_wrap_setting(tab.incoming_filter, tab.screen);
    tab.bell_seen = 0;
    tab.flash_seen = 0;
    tab.repaint = true;
}

void apply_session_settings(TerminalTab& tab, const SessionProfile& profile) {
    if (tab.remote_desktop) {
        RemoteDesktopServices services = remote_desktop_services();
        if (services.settings_changed && services.settings_changed(tab.profile, profile))
            tab.notices.emplace_back("The new settings apply from the next connection (Reconnect).");
    }
    // Differences are checked before tab.profile is overwritten below; after that nothing would
    // differ, and neither the new translator nor the notices would come.
    if (profile.terminal_type != tab.profile.terminal_type || profile.encoding != tab.profile.encoding)
        tab.translator = translator_for(profile);
    if (profile.scrollback != tab.profile.scrollback)
        tab.notices.emplace_back("The new scrollback length applies from the next connection.");
    tab.profile = profile;
    tab.connect_request.profile = profile;
    tab.title = session_title(profile);
    const SessionCharset charset = charset_from_name(profile.encoding);
    tab.outgoing_charset = charset;
    // An unchanged charset keeps the present decoder and whatever state it holds.
    if (charset != tab.decoder.charset) tab.decoder = make_text_decoder(charset);
    tab.incoming_filter = new_incoming_filter(filter_options_from_profile(profile));
    tab.keywords = parse_keyword_lines(profile.keywords, profile);
    tab.key_mappings = parse_keymap_lines(profile.keymap);
    feed_bytes(tab.screen, profile.line_wrap ? kAutowrapOn : kAutowrapOff);
    tab.repaint = true;
}

std::expected<std::string, std::string> start_session_log(TerminalTab& tab, std::optional<std::string_view> path) {
    if (tab.remote_desktop) return std::unexpected(std::string("Logging is not available for RDP and VNC sessions."));
    // The new log is opened before the old one is replaced, so on failure the running log goes on.
    auto log = open_session_log(tab.profile, path, tab.environment.clock.wall);
    if (!log) return std::unexpected(log.error());
    tab.session_log = std::move(*log);
    return "Logging to " + tab.session_log->path.string();
}

void stop_session_log(TerminalTab& tab) {
    if (!tab.session_log) return;
    // When a tab closes, report_connection_closed writes this line to its open log, so it is not
    // written a second time here.
    if (tab.state != TabState::Closed && !tab.profile.log_disconnect.empty())
        write_log_event(*tab.session_log, tab.profile.log_disconnect);
    tab.session_log.reset();
}

StreamedText stream_text_since(const TerminalTab& tab, std::uint64_t position) {
    return transcript_since(tab.transcript, position);
}

}  // namespace kv
