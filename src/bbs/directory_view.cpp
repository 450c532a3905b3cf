/*
 * Turns directory entries into the texts and button states a window shows, and carries out what
 * the user chose there. The functions that build texts only read their arguments, while those for
 * actions and answers change the BbsDirectory and report through dir.status. Questions span two
 * calls: dir.pending_remove or dir.login holds the open question until a later call brings the
 * answer. An entry is remembered by id between calls, because it can be gone by then.
 */
#include "bbs/directory_view.hpp"

#include <cstdio>

#include "bbs/editors.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";

// The selected entry, when it still exists.
const Entry* selected_entry(const BbsDirectory& dir) {
    return dir.selected ? find_bbs_entry_indexed(dir, *dir.selected) : nullptr;
}

// An error always replaces the status line; a success text does so only with show_success, and
// otherwise the earlier status stays.
void show_result(BbsDirectory& dir, const std::expected<std::string, std::string>& result, bool show_success) {
    if (!result)
        dir.status = result.error();
    else if (show_success)
        dir.status = *result;
}

}  // namespace

std::string visible_text(std::string_view text, bool keep_line_breaks, std::size_t max_chars) {
    // Valid text is viewed in place, and an empty repaired marks that case. Since source may point
    // into repaired, both must live until the loop ends.
    const std::string repaired = is_valid_utf8(text) ? std::string() : utf8_lossy(text);
    const std::string_view source = repaired.empty() ? text : std::string_view(repaired);
    std::string out;
    out.reserve(std::min(source.size(), max_chars * 2));
    std::size_t pos = 0, count = 0;
    while (pos < source.size()) {
        // The limit is tested before the next character is read, so text of exactly max_chars
        // characters gets no ellipsis: with a limit of 3, "abc" stays and "abcd" becomes "abc…".
        if (count == max_chars) {
            out += kEllipsis;
            break;
        }
        const std::size_t start = pos;
        const char32_t cp = next_code_point(source, pos);
        ++count;
        if (keep_line_breaks && (cp == '\n' || cp == '\t')) {
            out.push_back(static_cast<char>(cp));
        } else if (keep_line_breaks && cp == '\r') {
            // A line break written CR LF shows as one break.
            if (pos >= source.size() || source[pos] != '\n') out.push_back('\n');
        } else if (is_control(cp)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(cp));
            out += escaped;
        } else {
            out.append(source.substr(start, pos - start));
        }
    }
    return out;
}

std::string title_text(std::string_view text) {
    std::string shown = visible_text(text, false, 80);
    // A zero-width space between two "#" keeps the title whole.
    std::string out;
    out.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        out.push_back(shown[i]);
        // Overlapping pairs are split too: "###" gets a zero-width space after its first and its
        // second "#". Testing bytes is enough, since "#" never occurs inside a longer UTF-8
        // sequence.
        if (shown[i] == '#' && i + 1 < shown.size() && shown[i + 1] == '#') out += "\xE2\x80\x8B";
    }
    return out;
}

EntryRowCells entry_row_cells(const Entry& stored) {
    const Entry shown = apply_bbs_override(stored);
    EntryRowCells cells;
    cells.name = visible_text(shown.name);
    cells.address = visible_text(shown.host);
    // A waiting new address wins over the user's choice, so an entry with both shows only the
    // first note.
    if (stored.newer)
        cells.address += "  (new address in list)";
    else if (!stored.override_.empty())
        cells.address += "  (your choice: " + visible_text(shown.protocol) + ")";
    cells.port = std::to_string(shown.port);
    cells.type = visible_text(shown.protocol);
    if (!stored.lastConnected.empty()) cells.last_connected = parse_utc_time(stored.lastConnected);
    return cells;
}

std::string entry_description_text(const Entry& stored) {
    std::string text = visible_text(stored.description, true, 4000);
    if (stored.newer)
        text += "\nThe list now gives " + visible_text(stored.newer->host) + " port " +
                std::to_string(stored.newer->port) + " (" + visible_text(stored.newer->protocol) +
                "). Press Use new address to switch.";
    return text;
}

DirectoryButtons directory_buttons(const Entry* selected, std::uint32_t pending_downloads) {
    DirectoryButtons b;
    if (pending_downloads != 0) {
        b.update_label = "Updating\xE2\x80\xA6";
        b.update_enabled = false;
    }
    if (selected == nullptr) return b;
    const bool own = selected->source == kManualSource;
    b.connect_enabled = true;
    b.edit_enabled = true;
    if (!own) {
        b.edit_label = "Copy and edit\xE2\x80\xA6";
        b.remove_label = "Remove from Recent";
    }
    // The user's own entries can always be removed and the built-in one never; an entry from a
    // list needs a recorded connection first.
    b.remove_enabled = own || (selected->source != kBuiltinSource && !selected->lastConnected.empty());
    b.show_accept = selected->newer.has_value();
    return b;
}

void connect_directory_row(BbsDirectory& dir, BbsOpenEnv& env, const std::string& id) {
    dir.selected = id;
    show_result(dir, connect_bbs_entry(dir, env, id, false, "", ""), false);
}

void carry_out_directory_action(BbsDirectory& dir, BbsOpenEnv& env, DirectoryAction action,
                                const ListDownloadSettings& downloads) {
    // The actions on an entry act on the selected one, when it still exists.
    const Entry* selected = selected_entry(dir);
    // The id is copied so that the calls below get a string that does not live inside the entry
    // they may change or remove.
    const std::string id = selected ? selected->id : std::string();
    switch (action) {
        case DirectoryAction::None: return;
        case DirectoryAction::Close: dir.visible = false; return;
        case DirectoryAction::Add: open_entry_editor(dir, std::nullopt); return;
        case DirectoryAction::Lists:
            // An open lists window keeps its edits; the window brings it to the front.
            if (!dir.lists_editor) dir.lists_editor = lists_editor_for(dir);
            return;
        case DirectoryAction::Update: update_bbs_lists(dir, downloads); return;
        default: break;
    }
    if (!selected) return;
    switch (action) {
        case DirectoryAction::Connect: show_result(dir, connect_bbs_entry(dir, env, id, false, "", ""), false); break;
        case DirectoryAction::Save: show_result(dir, connect_bbs_entry(dir, env, id, true, "", ""), true); break;
        case DirectoryAction::Edit: open_entry_editor(dir, id); break;
        // One of the user's own entries only becomes pending here and goes once
        // answer_remove_confirmation gets a yes. Any other entry is removed at once, and the
        // directory is saved only if something was removed.
        case DirectoryAction::Remove:
            if (selected->source == kManualSource)
                dir.pending_remove = id;
            else if (remove_bbs_entry(dir, id))
                save_bbs_directory(dir);
            break;
        case DirectoryAction::Accept:
            if (accept_new_address(dir, id)) save_bbs_directory(dir);
            break;
        default: break;
    }
}

void answer_login_prompt(BbsDirectory& dir, BbsOpenEnv& env, LoginAnswer answer) {
    if (!dir.login || answer == LoginAnswer::None) return;
    LoginPrompt& prompt = *dir.login;
    if (answer == LoginAnswer::Cancel) {
        dir.login.reset();
        return;
    }
    const std::string id = prompt.entry_id;
    if (answer == LoginAnswer::Telnet) {
        const std::optional<std::uint16_t> port = read_port_text(prompt.port_text);
        // read_port_text accepts "0" as a number, so zero has to be refused here; "65536" already
        // comes back as no value.
        if (!port || *port == 0) {
            prompt.error = "Enter a Telnet port from 1 to 65535.";
            return;
        }
        set_bbs_override(dir, id, true, *port, std::nullopt);
    } else {
        const std::string user(trim(prompt.user_text));
        if (user.empty()) {
            prompt.error = "Type your user name on this BBS to connect with SSH.";
            return;
        }
        set_bbs_override(dir, id, false, 0, user);
    }
    // set_bbs_override may have saved, which leaves the prompt alone.
    const bool save = dir.login->save_as_session;
    // This ends the life of what prompt refers to, which is why id and save were copied out first.
    dir.login.reset();
    auto opened = open_bbs_entry(dir, env, id, save);
    // An empty success text is not shown, so the previous status is not blanked.
    show_result(dir, opened, opened && !opened->empty());
}

void answer_remove_confirmation(BbsDirectory& dir, bool remove) {
    if (!dir.pending_remove) return;
    // The id is moved out before the reset, and the question is closed for either answer. The
    // selection is cleared only when the entry was really removed.
    const std::string id = std::move(*dir.pending_remove);
    dir.pending_remove.reset();
    if (remove && remove_bbs_entry(dir, id)) {
        dir.selected.reset();
        save_bbs_directory(dir);
    }
}

}  // namespace kv
