/*
 * Carries out the requests scripts send about tabs, sessions, the clipboard, logging and file
 * transfers. builtin_script_ops fills a table of named operations; dispatch_script_request looks a
 * request up there, finds its tab when one is needed, runs the operation and passes the result to
 * answer. The result is an error, a JSON answer, or a mark that the request was taken, meaning the
 * operation has replied itself or kept it. A stream read with nothing new is kept in the runtime's
 * stream_waits, so poll_pending_requests has to be called again and again for such reads to be
 * answered.
 */
#include "scripting/script_ops.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "app/clipboard.hpp"
#include "app/connect.hpp"
#include "config/key_action.hpp"
#include "config/script_lists.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "emulator/screen.hpp"
#include "scripting/bbsdir_ops.hpp"
#include "scripting/profile_options.hpp"
#include "scripting/script_dialogs.hpp"
#include "scripting/script_runtime.hpp"
#include "store/profile_check.hpp"
#include "terminal/tab_transfer.hpp"

namespace kv {

namespace {

constexpr std::string_view kTabGone = "Tab was closed or does not exist.";
constexpr std::string_view kBbsPrefix = "bbsdir.";
// In seconds. A script that asks for a wait of 30 is answered after about 1 and has to ask again.
constexpr double kMaxStreamWait = 1.0;
// A "stream" text at least this long is sent as the script reads it; the
// frame is what its answer holds besides the text.
constexpr std::size_t kStreamedAnswer = 64 * 1024;
constexpr std::size_t kStreamedAnswerFrame = 128;
constexpr std::string_view kNoRoomForAnswer =
    "Other scripts have not yet read the large answers they asked for; try this request again in a moment.";

// Builds a JSON object from key and value pairs. The values are copied, since the elements of an
// initializer list are const, and a repeated key keeps its last value.
JsonValue object_of(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
    JsonObject object;
    for (const auto& [key, value] : members) object.insert_or_assign(std::string(key), value);
    return JsonValue(std::move(object));
}

// Ids leave as decimal text, so a 64-bit id also survives a reader that holds JSON numbers as
// doubles, which are exact only up to 2^53. parse_script_id turns the text back into a number.
JsonValue id_text(std::uint64_t id) { return JsonValue(std::to_string(id)); }

std::string not_for_remote_desktop(std::string_view what) {
    return std::string(what) + " is not available for RDP and VNC sessions.";
}

// The protocol is checked as well as the desktop object, so an RDP or VNC tab counts even while it
// holds no such object.
bool is_remote_desktop(const TerminalTab& tab) {
    return tab.remote_desktop != nullptr || tab.profile.protocol == Protocol::Rdp ||
           tab.profile.protocol == Protocol::Vnc;
}

// Connected and past its login: what scripts call connected.
bool tab_connected(const TerminalTab& tab) { return tab.state == TabState::Connected && tab.logged_in; }

bool saved_session_exists(const AppState& app, std::uint64_t id) {
    return std::any_of(app.settings.sessions.begin(), app.settings.sessions.end(),
                       [id](const SessionProfile& p) { return p.id == id; });
}

// A number key as a whole 64-bit position: negative gives 0, fractions are
// cut, too large gives the largest; absent gives 0.
std::uint64_t request_position(const QueuedScriptRequest& request, std::string_view key) {
    const std::optional<double> number = request_number(request, key);
    if (!number || std::isnan(*number) || *number <= 0) return 0;
    // As a double this constant is 2^64, one more than the largest position. Whatever passes the
    // test is below 2^64 and fits the cast, which would be undefined for a larger value.
    if (*number >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*number);
}

// A number key cut to a signed whole number; absent or NaN gives 0.
std::int64_t request_whole(const QueuedScriptRequest& request, std::string_view key) {
    const std::optional<double> number = request_number(request, key);
    if (!number || std::isnan(*number)) return 0;
    // The constant rounds up to 2^63 as a double, so this catches the first value that no longer
    // fits. Both limits have to be tested before the cast, which is undefined outside the range.
    if (*number >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (*number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*number);
}

// ---- operations without a tab ---------------------------------------------------

ScriptOpResult op_tabs(ScriptCall& call) {
    std::vector<TabCaption> captions;
    captions.reserve(call.app.tabs.size());
    for (const TabEntry& entry : call.app.tabs) captions.push_back(TabCaption{entry.id, entry.tab.title});
    return script_op_ok(object_of({{"tabs", JsonValue(script_tab_entries(captions))}}));
}

ScriptOpResult op_profiles(ScriptCall& call) {
    return script_op_ok(object_of({{"sessions", JsonValue(script_session_entries(call.app.settings.sessions))}}));
}

ScriptOpResult op_version(ScriptCall&) { return script_op_ok(object_of({{"version", JsonValue(kVersion)}})); }

// Only raises the flag, so the script still gets its answer before the program acts on it.
ScriptOpResult op_quit(ScriptCall& call) {
    call.app.quit_requested = true;
    return script_op_ok();
}

// Opens a tab from a saved session or from a table of options. A profileId wins: when it is
// present, a "profile" table in the same request is not looked at.
ScriptOpResult op_connect(ScriptCall& call) {
    AppState& app = call.app;
    const JsonObject* request = call.request.request.if_object();
    if (const JsonValue* given = request ? request->find("profileId") : nullptr) {
        std::uint64_t id = 0;
        // The id may be a JSON number or text as id_text writes it. A negative number, a fraction
        // or unreadable text leaves 0 or becomes 0, and the search below then decides.
        if (const JsonNumber* n = given->if_number(); n && n->is_unsigned())
            id = n->unsigned_value();
        else if (const std::string* text = given->if_string())
            id = parse_script_id(*text).value_or(0);
        const auto found = std::find_if(app.settings.sessions.begin(), app.settings.sessions.end(),
                                        [id](const SessionProfile& p) { return p.id == id; });
        if (found == app.settings.sessions.end()) return std::unexpected("No saved session has that id.");
        auto opened = open_profile_tab(app, *found);
        if (!opened) return std::unexpected(opened.error());
        return script_op_ok(object_of({{"id", id_text(*opened)}}));
    }
    const JsonValue* options = request ? request->find("profile") : nullptr;
    if (!options || !options->is_object()) return std::unexpected("connect needs a profileId or a profile table.");
    // Options the script leaves out keep the values of the default session. With id 0 the new tab
    // does not pass for a saved session, so op_info gives it an empty profileId and
    // op_profile_save refuses it.
    SessionProfile profile = app.settings.default_session;
    profile.id = 0;
    // Options are applied in the order of the table. The first one refused ends the request before
    // a tab is opened, and the half-filled profile is simply dropped.
    for (const JsonMember& member : options->as_object())
        if (auto set = set_profile_option(profile, member.key, member.value); !set) return std::unexpected(set.error());
    auto opened = open_profile_tab(app, std::move(profile));
    if (!opened) return std::unexpected(opened.error());
    return script_op_ok(object_of({{"id", id_text(*opened)}}));
}

ScriptOpResult op_clipboard_get(ScriptCall& call) {
    return script_op_ok(object_of({{"text", JsonValue(read_clipboard_text(call.app.env.clipboard.get()))}}));
}

// The hook comes first and the clipboard of the environment is only the fallback. With neither
// present the text goes nowhere and the script still gets a plain ok.
ScriptOpResult op_clipboard_set(ScriptCall& call) {
    const std::string text = request_text(call.request, "text");
    if (call.runtime.hooks.copy_text)
        call.runtime.hooks.copy_text(call.app, text);
    else if (call.app.env.clipboard)
        (void)call.app.env.clipboard->set_text(text);
    return script_op_ok();
}

// ---- operations on a tab --------------------------------------------------------

ScriptOpResult op_info(ScriptCall& call) {
    const TerminalTab& tab = call.tab();
    const Grid& grid = active_grid(tab.screen);
    const CursorPos cursor = cursor_position(tab.screen);
    // Scripts count rows and columns from 1. The column is held to the grid's width: in an
    // 80-column grid a cursor at col 80, just past the last cell, is given as 80 and not 81. The
    // inner max keeps the result at 1 for a grid without columns.
    const std::uint64_t column = std::min<std::uint64_t>(cursor.col + 1u, std::max<std::uint16_t>(grid.col_count, 1));
    const std::uint64_t profile_id = tab.profile.id;
    JsonObject info;
    info.insert_or_assign("id", id_text(call.tab_id()));
    info.insert_or_assign("caption", JsonValue(tab.title));
    info.insert_or_assign("rows", JsonValue::from_u64(grid.row_count));
    info.insert_or_assign("columns", JsonValue::from_u64(grid.col_count));
    info.insert_or_assign("row", JsonValue::from_u64(cursor.row + 1u));
    info.insert_or_assign("column", JsonValue::from_u64(column));
    info.insert_or_assign("streamEnd", JsonValue::from_u64(tab.transcript.end_position()));
    info.insert_or_assign("active", JsonValue(tab.state != TabState::Closed));
    info.insert_or_assign("connected", JsonValue(tab_connected(tab)));
    info.insert_or_assign("status", JsonValue(tab.status_text));
    info.insert_or_assign("logging", JsonValue(tab.session_log.has_value()));
    // A tab can outlive the saved session it was opened from, so the id is given only while
    // settings.sessions still has it; otherwise the text is empty.
    info.insert_or_assign("profileId", JsonValue(profile_id != 0 && saved_session_exists(call.app, profile_id)
                                                     ? std::to_string(profile_id)
                                                     : std::string()));
    info.insert_or_assign("locked", JsonValue(false));
    info.insert_or_assign("encoding", JsonValue(tab.profile.encoding));
    return script_op_ok(JsonValue(std::move(info)));
}

// Gives the transcript from a position on, in one of three ways: kept for later when there is
// nothing new and the script is willing to wait, sent directly when the text is large, or returned
// as an ordinary answer.
ScriptOpResult op_stream(ScriptCall& call) {
    const TerminalTab& tab = call.tab();
    const std::uint64_t position = request_position(call.request, "position");
    double wait = request_number(call.request, "wait").value_or(0);
    if (std::isnan(wait) || wait < 0) wait = 0;
    wait = std::min(wait, kMaxStreamWait);
    const std::uint64_t end = tab.transcript.end_position();
    // Waiting makes sense only on a tab that can still produce text. A closed tab is answered at
    // once, even when there is nothing after the position.
    if (wait > 0 && end <= position && tab.state != TabState::Closed) {
        const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(wait));
        // The request is moved away here, so nothing below may touch it and the taken mark has to
        // follow. poll_pending_requests dispatches it again later.
        call.runtime.stream_waits.push_back(StreamWait{std::move(call.request), call.app.now() + delay});
        return script_op_taken();
    }
    // Text before `dropped` is no longer held. With dropped 500 and end 900, position 200 gives
    // start 500 and truncated true, position 600 gives start 600, and position 1000 is pulled back
    // to 900. A script goes on reading from "end".
    const bool truncated = position < tab.transcript.dropped;
    JsonObject out;
    out.insert_or_assign("start", JsonValue::from_u64(truncated ? tab.transcript.dropped : std::min(position, end)));
    out.insert_or_assign("end", JsonValue::from_u64(end));
    out.insert_or_assign("truncated", JsonValue(truncated));
    // A large text goes to the request server as views of the tab's own
    // blocks, escaped as the script reads it; the room it takes among the
    // replies that wait for their scripts is charged before anything is
    // built, so that scripts that do not read their answers cannot make the
    // program build and hold more of them.
    if (const std::size_t bytes = transcript_bytes_since(tab.transcript, position); bytes >= kStreamedAnswer) {
        // A text of exactly 65536 bytes already takes this path and charges 65664. When the charge
        // is refused nothing has been sent, so the error can still go out as the normal answer.
        if (!call.request.reply.charge(bytes + kStreamedAnswerFrame))
            return std::unexpected(std::string(kNoRoomForAnswer));
        TranscriptPieces pieces = transcript_pieces_since(tab.transcript, position);
        call.request.reply.send(script_ok_line(out, "text", std::move(pieces.pieces)));
        return script_op_taken();
    }
    out.insert_or_assign("text", JsonValue(stream_text_since(tab, position).text));
    return script_op_ok(JsonValue(std::move(out)));
}

// A tab that is not connected and past its login is no error: the text is dropped and "sent" is
// false, which the script has to check.
ScriptOpResult op_send(ScriptCall& call) {
    TerminalTab& tab = call.tab();
    if (is_remote_desktop(tab)) return std::unexpected(not_for_remote_desktop("Sending text"));
    const bool connected = tab_connected(tab);
    if (connected) send_text(tab, request_text(call.request, "text"));
    return script_op_ok(object_of({{"sent", JsonValue(connected)}}));
}

ScriptOpResult op_send_bytes(ScriptCall& call) {
    TerminalTab& tab = call.tab();
    if (is_remote_desktop(tab)) return std::unexpected(not_for_remote_desktop("Sending text"));
    // Decoding comes before the connection test, so bad base64 is reported as an error even on a
    // tab that could not send it.
    const std::optional<Bytes> bytes = base64_decode(request_text(call.request, "base64"));
    if (!bytes) return std::unexpected("Invalid base64 data.");
    const bool connected = tab_connected(tab);
    if (connected) send_to_connection(tab, *bytes);
    return script_op_ok(object_of({{"sent", JsonValue(connected)}}));
}

ScriptOpResult op_clear(ScriptCall& call) {
    TerminalTab& tab = call.tab();
    // The codes go to the tab's own screen as if the host had written them: 2J erases the display
    // and H puts the cursor in the top left corner. Nothing is sent to the host.
    feed_bytes(tab.screen, std::string_view("\x1b[2J\x1b[H"));
    tab.repaint = true;
    return script_op_ok();
}

// The selection is known only to the hook; without one the answer is an empty text, the same as
// for no selection.
ScriptOpResult op_selection(ScriptCall& call) {
    std::string text;
    if (call.runtime.hooks.selection_text) text = call.runtime.hooks.selection_text(call.app, call.tab_id());
    return script_op_ok(object_of({{"text", JsonValue(std::move(text))}}));
}

// Gives a rectangle of the active grid as text. The corners are counted from 1 and both belong to
// it.
ScriptOpResult op_screen_region(ScriptCall& call) {
    const TerminalTab& tab = call.tab();
    const std::int64_t top = request_whole(call.request, "top");
    const std::int64_t left = request_whole(call.request, "left");
    const std::int64_t bottom = request_whole(call.request, "bottom");
    const std::int64_t right = request_whole(call.request, "right");
    const Grid& grid = active_grid(tab.screen);
    const std::int64_t rows = grid.row_count;
    const std::int64_t columns = grid.col_count;
    // A missing or NaN coordinate arrives as 0 and fails here. Passing this test is also what
    // makes the narrowing casts below hold, since the columns then lie between 1 and the grid's
    // width.
    if (!(1 <= top && top <= bottom && bottom <= rows && 1 <= left && left <= right && right <= columns))
        return std::unexpected("Screen coordinates are out of range (one-based).");
    // The start column turns zero-based and the width counts both ends: left 5 and right 10 become
    // start 4 and width 6.
    const RowsText view = rows_text(tab.screen, static_cast<std::uint16_t>(left - 1),
                                    static_cast<std::uint16_t>(right - left + 1));
    std::string text;
    for (std::int64_t row = top; row <= bottom; ++row) {
        // The line end goes in front of each row but the first, so the text does not end with one.
        if (row != top) text += '\n';
        text += view[static_cast<std::size_t>(row - 1)];
    }
    return script_op_ok(object_of({{"text", JsonValue(std::move(text))}}));
}

ScriptOpResult op_zmodem_status(ScriptCall& call) {
    const TerminalTab& tab = call.tab();
    // A remote side that has announced itself and still waits for files counts as active too,
    // before a transfer object exists.
    const bool active = tab.transfer != nullptr || !tab.zmodem_upload_pending.empty();
    return script_op_ok(object_of({{"active", JsonValue(active)}}));
}

ScriptOpResult op_config_get(ScriptCall& call) {
    auto value = get_profile_option(call.tab().profile, request_text(call.request, "key"));
    if (!value) return std::unexpected(value.error());
    return script_op_ok(object_of({{"value", std::move(*value)}}));
}

ScriptOpResult op_config_set(ScriptCall& call) {
    TerminalTab& tab = call.tab();
    // The option is set on a copy, so a refused key or value leaves the tab's profile as it was.
    // Only a complete, accepted profile reaches apply_session_settings.
    SessionProfile changed = tab.profile;
    JsonValue value;
    if (const JsonObject* request = call.request.request.if_object())
        if (const JsonValue* given = request->find("value")) value = *given;
    if (auto set = set_profile_option(changed, request_text(call.request, "key"), std::move(value)); !set)
        return std::unexpected(set.error());
    apply_session_settings(tab, changed);
    return script_op_ok();
}

ScriptOpResult op_action(ScriptCall& call) {
    AppState& app = call.app;
    const std::string action = request_text(call.request, "action");
    if (!is_key_action_name(action)) return std::unexpected("Unknown action: " + action);
    // The hook is not told which tab is meant, so the request's tab is made the active one while
    // the action runs.
    const std::size_t remembered = app.active_tab;
    app.active_tab = call.tab_index;
    if (call.runtime.hooks.run_action) call.runtime.hooks.run_action(app, action);
    // If the active tab is still the one set above, the earlier one comes back. An index that
    // changed means the action chose a tab itself, and that choice stands. The action may also
    // have closed tabs, hence the limit: a remembered 4 with four tabs left becomes 3.
    if (app.active_tab == call.tab_index) {
        app.active_tab = app.tabs.empty() ? 0 : std::min(remembered, app.tabs.size() - 1);
    }
    return script_op_ok();
}

ScriptOpResult op_caption(ScriptCall& call) {
    TerminalTab& tab = call.tab();
    std::string value = request_text(call.request, "value");
    // An empty value takes a caption set earlier away again and brings back the title made from
    // the profile.
    tab.title = value.empty() ? session_title(tab.profile) : std::move(value);
    return script_op_ok();
}

// When the hook reports that it focused a window for this tab, the active tab of the main list is
// left alone.
ScriptOpResult op_activate(ScriptCall& call) {
    const bool own_window =
        call.runtime.hooks.focus_tab_window && call.runtime.hooks.focus_tab_window(call.app, call.tab_id());
    if (!own_window) call.app.active_tab = call.tab_index;
    return script_op_ok();
}

ScriptOpResult op_log_start(ScriptCall& call) {
    TerminalTab& tab = call.tab();
    // Asking again while a log runs is harmless: the log goes on and the answer is the same.
    if (!tab.session_log) {
        if (is_remote_desktop(tab)) return std::unexpected(not_for_remote_desktop("Logging"));
        auto started = start_session_log(tab);
        if (!started) return std::unexpected(started.error());
    }
    return script_op_ok(object_of({{"logging", JsonValue(true)}}));
}

ScriptOpResult op_log_stop(ScriptCall& call) {
    stop_session_log(call.tab());
    return script_op_ok();
}

ScriptOpResult op_disconnect(ScriptCall& call) {
    disconnect_tab(call.tab());
    return script_op_ok();
}

ScriptOpResult op_close(ScriptCall& call) {
    // The answer has to go out before the tab is closed, and the taken mark keeps `answer` from
    // replying a second time.
    reply_ok(call.request, JsonValue(JsonObject()));
    close_tab(call.app, call.tab_index);
    return script_op_taken();
}

// Takes the profile by value, because its callers pass the profile of a tab inside app.tabs, a
// list that opening a tab adds to.
ScriptOpResult open_and_answer(AppState& app, SessionProfile profile) {
    auto opened = open_profile_tab(app, std::move(profile));
    if (!opened) return std::unexpected(opened.error());
    return script_op_ok(object_of({{"id", id_text(*opened)}}));
}

// The copy keeps its profile id, so the clone of a saved session still belongs to that session and
// op_profile_save works from it.
ScriptOpResult op_clone(ScriptCall& call) { return open_and_answer(call.app, call.tab().profile); }

ScriptOpResult op_sftp(ScriptCall& call) {
    SessionProfile profile = call.tab().profile;
    if (profile.protocol != Protocol::Ssh2 && profile.protocol != Protocol::Sftp)
        return std::unexpected("SFTP needs an SSH2 session.");
    // The copy keeps host and port, as open_profile_tab fills in only a port of 0. Its id is
    // cleared so that a later profile.save from the SFTP tab is refused instead of overwriting the
    // SSH2 session it came from.
    profile.protocol = Protocol::Sftp;
    profile.id = 0;
    profile.log_on_connect = false;
    profile.name = "SFTP - " + profile.hostname;
    return open_and_answer(call.app, std::move(profile));
}

// Writes the tab's present profile, with changes made through config.set, over the saved session
// of the same id. It does not create sessions: id 0 or an id that is no longer saved is an error.
ScriptOpResult op_profile_save(ScriptCall& call) {
    AppState& app = call.app;
    const SessionProfile& profile = call.tab().profile;
    auto saved = std::find_if(app.settings.sessions.begin(), app.settings.sessions.end(),
                              [&](const SessionProfile& p) { return p.id == profile.id; });
    if (profile.id == 0 || saved == app.settings.sessions.end())
        return std::unexpected("This tab is not a saved session; save it first.");
    *saved = profile;
    (void)save_settings_now(app);
    return script_op_ok();
}

ScriptOpResult op_zmodem_upload(ScriptCall& call) {
    TerminalTab& tab = call.tab();
    // Elements that are not text are passed over. Without a "files" list nothing is added, and the
    // answer gives the number of files already queued.
    std::vector<std::filesystem::path> files;
    if (const JsonObject* request = call.request.request.if_object())
        if (const JsonValue* list = request->find("files"); list && list->is_array())
            for (const JsonValue& element : list->as_array())
                if (const std::string* path = element.if_string()) files.emplace_back(*path);
    // The whole list is checked before the first file is queued, so one missing file leaves the
    // queue unchanged. The error_code form keeps a path that cannot be examined from throwing; it
    // counts as not found.
    for (const std::filesystem::path& path : files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected("File not found: " + path.string());
    }
    for (std::filesystem::path& path : files) tab.zmodem_upload_files.push_back(std::move(path));
    // Counted before the queue may be handed over: one file waiting and two new ones give 3, even
    // if the upload starts at once and leaves the queue empty.
    const std::size_t queued = tab.zmodem_upload_files.size();
    // A receiver that already announced itself takes them at once.
    if (!tab.zmodem_upload_pending.empty() && !tab.transfer)
        start_zmodem_upload(tab, std::exchange(tab.zmodem_upload_files, {}));
    return script_op_ok(object_of({{"queued", JsonValue::from_u64(queued)}}));
}

ScriptOpResult op_zmodem_cancel(ScriptCall& call) {
    TerminalTab& tab = call.tab();
    // The waiting files go as well; otherwise the next receiver to announce itself could still be
    // given them.
    tab.zmodem_upload_files.clear();
    cancel_transfer(tab);
    return script_op_ok();
}

ScriptOp without_tab(ScriptOpResult (*run)(ScriptCall&)) { return ScriptOp{false, run}; }
ScriptOp on_tab(ScriptOpResult (*run)(ScriptCall&)) { return ScriptOp{true, run}; }

// Turns an operation's result into the reply. An empty optional is the taken mark: the request may
// already have been moved away, so it is not touched.
void answer(QueuedScriptRequest& request, ScriptOpResult result) {
    if (!result)
        reply_error(request, result.error());
    else if (*result)
        reply_ok(request, **result);
}

}  // namespace

// A name that is already in the table gets the new operation, so the last registration wins.
void register_script_op(ScriptOpTable& table, std::string name, ScriptOp op) {
    table.insert_or_assign(std::move(name), std::move(op));
}

// The names are what scripts send as the request's op. without_tab and on_tab set needs_tab, and
// with it whether dispatch_script_request finds a tab before the call; an operation that uses
// call.tab() has to be registered with on_tab.
ScriptOpTable builtin_script_ops() {
    ScriptOpTable table;
    register_script_op(table, "tabs", without_tab(op_tabs));
    register_script_op(table, "profiles", without_tab(op_profiles));
    register_script_op(table, "version", without_tab(op_version));
    register_script_op(table, "quit", without_tab(op_quit));
    register_script_op(table, "connect", without_tab(op_connect));
    register_script_op(table, "clipboard.get", without_tab(op_clipboard_get));
    register_script_op(table, "clipboard.set", without_tab(op_clipboard_set));
    register_script_dialog_ops(table);
    register_script_op(table, "info", on_tab(op_info));
    register_script_op(table, "stream", on_tab(op_stream));
    register_script_op(table, "send", on_tab(op_send));
    register_script_op(table, "send.bytes", on_tab(op_send_bytes));
    register_script_op(table, "clear", on_tab(op_clear));
    register_script_op(table, "selection", on_tab(op_selection));
    register_script_op(table, "screen.region", on_tab(op_screen_region));
    register_script_op(table, "zmodem.status", on_tab(op_zmodem_status));
    register_script_op(table, "config.get", on_tab(op_config_get));
    register_script_op(table, "config.set", on_tab(op_config_set));
    register_script_op(table, "action", on_tab(op_action));
    register_script_op(table, "caption", on_tab(op_caption));
    register_script_op(table, "activate", on_tab(op_activate));
    register_script_op(table, "log.start", on_tab(op_log_start));
    register_script_op(table, "log.stop", on_tab(op_log_stop));
    register_script_op(table, "disconnect", on_tab(op_disconnect));
    register_script_op(table, "close", on_tab(op_close));
    register_script_op(table, "clone", on_tab(op_clone));
    register_script_op(table, "sftp", on_tab(op_sftp));
    register_script_op(table, "profile.save", on_tab(op_profile_save));
    register_script_op(table, "zmodem.upload", on_tab(op_zmodem_upload));
    register_script_op(table, "zmodem.cancel", on_tab(op_zmodem_cancel));
    register_bbsdir_ops(table);
    return table;
}

// Accepts decimal digits with at most one "+" in front: "+12" gives 12, while "", "+", "-1" and "1
// " give nothing.
std::optional<std::uint64_t> parse_script_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 still
        // fits and gives the largest 64-bit number; for the digit 6 the limit is
        // 1844674407370955160, so the text is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A request without a tab means the active one, looked up at the time of the call. The index found
// is good only until tabs are added or closed.
std::optional<std::size_t> resolve_request_tab(const AppState& app, const std::optional<std::string>& tab) {
    if (!tab || *tab == "active") {
        if (app.tabs.empty() || app.active_tab >= app.tabs.size()) return std::nullopt;
        return app.active_tab;
    }
    const std::optional<std::uint64_t> id = parse_script_id(*tab);
    if (!id) return std::nullopt;
    return tab_index(app, *id);
}

// Opens a tab for a profile and gives its id. The steps build on each other: the port is filled in
// before the check, and the password is fetched only for a profile that passed. A failure at any
// step returns its text before add_tab, so the tab list stays unchanged.
std::expected<std::uint64_t, std::string> open_profile_tab(AppState& app, SessionProfile profile) {
    // A port of 0 stands for the protocol's usual one. Local shells and serial lines are left at
    // 0.
    if (profile.port == 0 && profile.protocol != Protocol::LocalShell && profile.protocol != Protocol::Serial)
        profile.port = default_port(profile.protocol);
    if (auto valid = validate_session_profile(profile, false); !valid) return std::unexpected(valid.error());
    if (trim(profile.name).empty()) profile.name = profile.hostname;
    auto login = credential_password(app, profile);
    if (!login) return std::unexpected(login.error());
    // The terminal starts with at least 20 columns and 4 rows, even if the profile holds smaller
    // numbers or 0.
    const auto columns = std::max<std::uint16_t>(profile.columns, 20);
    const auto rows = std::max<std::uint16_t>(profile.rows, 4);
    auto tab = open_session_tab(profile, *login, columns, rows, app.env.tabs);
    if (!tab) return std::unexpected(tab.error());
    return add_tab(app, std::move(*tab));
}

// Owns the request for the length of the call. ScriptCall only refers to it, so an operation that
// answers later has to move it out and return the taken mark, as op_stream does.
void dispatch_script_request(AppState& app, ScriptRuntime& runtime, QueuedScriptRequest request) {
    const std::string op = request.op;
    const auto found = runtime.ops.find(op);
    // Names with this prefix are settled here and do not go through the tab lookup, whatever the
    // request says about a tab.
    if (op.starts_with(kBbsPrefix)) {
        if (found == runtime.ops.end()) {
            // Like every directory operation, an unknown one loads the directory first.
            load_bbs_directory(app.bbs_directory);
            reply_error(request, "Unknown bbsdir request.");
            return;
        }
        ScriptCall call{app, runtime, request};
        answer(request, found->second.run(call));
        return;
    }
    if (found != runtime.ops.end() && !found->second.needs_tab) {
        ScriptCall call{app, runtime, request};
        answer(request, found->second.run(call));
        return;
    }
    const std::optional<std::size_t> index = resolve_request_tab(app, request.tab);
    // The tab is checked before the name, so an unknown operation sent for a closed tab is
    // answered with the tab error.
    if (!index) {
        reply_error(request, kTabGone);
        return;
    }
    if (found == runtime.ops.end()) {
        reply_error(request, "Unknown request: " + op);
        return;
    }
    ScriptCall call{app, runtime, request, *index};
    answer(request, found->second.run(call));
}

// Goes through the stream reads that op_stream put aside and dispatches those that are due: new
// text has come, the tab is closed or gone, or the deadline has passed.
void poll_pending_requests(AppState& app, ScriptRuntime& runtime) {
    if (runtime.stream_waits.empty()) return;
    const Instant now = app.now();
    // The list is emptied first and reads that go on waiting are put back in their old order, so
    // the loop does not walk a list it is adding to.
    std::deque<StreamWait> waits = std::exchange(runtime.stream_waits, {});
    std::vector<QueuedScriptRequest> due;
    for (StreamWait& wait : waits) {
        // The tab is looked up afresh on each round. A read for "active" therefore follows the
        // active tab, and one whose tab is gone is dispatched to get its error.
        const std::optional<std::size_t> index = resolve_request_tab(app, wait.request.tab);
        if (index) {
            const TerminalTab& tab = app.tabs[*index].tab;
            const std::uint64_t position = request_position(wait.request, "position");
            if (tab.transcript.end_position() <= position && tab.state != TabState::Closed && now < wait.deadline) {
                runtime.stream_waits.push_back(std::move(wait));
                continue;
            }
        }
        // Without "wait" the second run of op_stream answers at once, even with an empty text;
        // otherwise a read past its deadline would be put aside again.
        if (JsonObject* object = wait.request.request.if_object()) object->erase("wait");
        due.push_back(std::move(wait.request));
    }
    // Dispatching starts only after the loop, when the reads that still wait are back in the
    // runtime's list.
    for (QueuedScriptRequest& request : due) dispatch_script_request(app, runtime, std::move(request));
}

}  // namespace kv
