/*
 * Holds the editable copies behind the entry editor and the lists window, and writes them back to
 * the directory. Opening fills dir.editor or a ListsEditor from stored data; the commit functions
 * check that copy, and on failure set its error and leave entries and lists as they were. After a
 * successful check they close the editor, apply the change and save. read_port_text is the shared
 * reader for typed ports, and it accepts 0, which callers must refuse themselves.
 */
#include "bbs/editors.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

constexpr const char* kNeedsNameAndAddress = "A BBS needs a name and an address.";
constexpr const char* kNeedsPort = "Enter a port from 1 to 65535.";

// Decodes whole characters instead of testing bytes, so white space outside ASCII reaches
// is_white_space in one piece.
bool has_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (is_white_space(next_code_point(text, pos))) return true;
    return false;
}

// Every type without a port of its own, "Raw TCP" included, falls back to 23.
std::uint16_t usual_port(std::string_view protocol) {
    if (protocol == "RLogin") return 513;
    if (protocol == "SSH2") return 22;
    return 23;
}

void trim_in_place(std::string& text) {
    const std::string_view kept = trim(text);
    if (kept.size() != text.size()) text = std::string(kept);
}

// The rules every row of the lists window must pass.
bool list_row_is_valid(std::string_view name, std::string_view url) {
    // The two reserved names mark entries that come from no list, so a list called the same would
    // have its entries taken for the user's own or the built-in one.
    if (name.empty() || name == kManualSource || name == kBuiltinSource) return false;
    if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end + 3 >= url.size() || url[scheme_end + 3] == '/')
        return false;
    return !has_white_space(url);
}

}  // namespace

std::optional<std::uint16_t> read_port_text(std::string_view text) {
    std::string_view digits = trim(text);
    // std::from_chars takes no leading "+", so it is dropped here; " +0080 " gives 80, while "+"
    // alone leaves nothing and fails.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Wider than a port, so that 65536 is read in full and then refused by the range test; a
    // number too long even for 32 bits fails through ec.
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

EntryEditor new_entry_editor() {
    EntryEditor editor;
    editor.title = std::string(kAddBbsTitle);
    editor.entry.protocol = "Telnet";
    editor.entry.port = 23;
    editor.port_text = "23";
    return editor;
}

EntryEditor entry_editor_for(const Entry& stored) {
    EntryEditor editor;
    if (stored.source == kManualSource) {
        editor.title = std::string(kEditBbsTitle);
        editor.entry = stored;
        // commit_entry_editor replaces the stored entry when edited_id is set and adds a new one
        // when it is not, so the copying branch must leave it unset.
        editor.edited_id = stored.id;
    } else {
        editor.title = std::string(kCopyBbsTitle);
        editor.entry = apply_bbs_override(stored);
    }
    editor.port_text = std::to_string(editor.entry.port);
    return editor;
}

void open_entry_editor(BbsDirectory& dir, std::optional<std::string_view> id) {
    if (!id) {
        dir.editor = new_entry_editor();
        return;
    }
    if (const Entry* stored = find_bbs_entry(dir, *id)) dir.editor = entry_editor_for(*stored);
}

void follow_protocol_port(EntryEditor& editor, std::string_view previous) {
    if (editor.entry.protocol == previous) return;
    const std::optional<std::uint16_t> port = read_port_text(editor.port_text);
    // A Telnet entry on 23 switched to SSH2 gets 22, while 2323 stays. Text that is no valid port
    // is replaced as well.
    if (!port || *port == 22 || *port == 23 || *port == 513)
        editor.port_text = std::to_string(usual_port(editor.entry.protocol));
}

bool commit_entry_editor(BbsDirectory& dir) {
    if (!dir.editor) return false;
    EntryEditor& editor = *dir.editor;
    Entry& entry = editor.entry;
    trim_in_place(entry.name);
    trim_in_place(entry.host);
    trim_in_place(entry.username);
    trim_in_place(entry.description);
    const std::optional<std::uint16_t> port = read_port_text(editor.port_text);
    if (entry.name.empty() || entry.host.empty() || has_white_space(entry.host)) {
        editor.error = kNeedsNameAndAddress;
        return false;
    }
    if (!port || *port == 0) {
        editor.error = kNeedsPort;
        return false;
    }
    entry.port = *port;
    // The editor is moved out and closed before the directory changes; the references editor and
    // entry must not be used after the reset.
    EntryEditor done = std::move(editor);
    dir.editor.reset();
    std::string id;
    if (done.edited_id) {
        done.entry.id = *done.edited_id;
        id = done.entry.id;
        upsert_bbs_entry(dir, std::move(done.entry));
    } else {
        id = add_manual_bbs_entry(dir, std::move(done.entry));
    }
    dir.selected = std::move(id);
    save_bbs_directory(dir);
    return true;
}

ListsEditor lists_editor_for(const BbsDirectory& dir) {
    ListsEditor editor;
    editor.rows.reserve(dir.lists.size());
    for (const ListSource& list : dir.lists) editor.rows.push_back({list.name, list.url});
    return editor;
}

void add_list_row(ListsEditor& editor) { editor.rows.push_back({"New list", "http://"}); }

void restore_standard_lists(ListsEditor& editor) {
    for (const ListSource& standard : default_bbs_lists()) {
        // Only names are compared, so a row with a standard name and a changed address stays as
        // the user left it.
        const bool present = std::any_of(editor.rows.begin(), editor.rows.end(),
                                         [&](const ListRow& row) { return row.name == standard.name; });
        if (!present) editor.rows.push_back({standard.name, standard.url});
    }
}

bool commit_lists_editor(BbsDirectory& dir) {
    if (!dir.lists_editor) return false;
    ListsEditor& editor = *dir.lists_editor;
    std::vector<ListSource> lists;
    lists.reserve(editor.rows.size());
    for (std::size_t i = 0; i < editor.rows.size(); ++i) {
        const std::string name(trim(editor.rows[i].name));
        const std::string url(trim(editor.rows[i].url));
        // Names are compared after trimming, with the rows accepted so far, so the later of two
        // equal rows is the one reported.
        const bool repeated =
            std::any_of(lists.begin(), lists.end(), [&](const ListSource& earlier) { return earlier.name == name; });
        if (repeated || !list_row_is_valid(name, url)) {
            editor.error = "Row " + std::to_string(i + 1) +
                           ": each list needs its own name and an http:// or https:// address.";
            return false;
        }
        ListSource list{name, url, {}, {}, {}};
        const auto current = std::find_if(dir.lists.begin(), dir.lists.end(),
                                          [&](const ListSource& l) { return l.name == name && l.url == url; });
        // A row with the same name and address keeps its stored download state. With a new address
        // it starts empty, so validators from the old address are not sent to the new one.
        if (current != dir.lists.end()) list = *current;
        lists.push_back(std::move(list));
    }
    dir.lists_editor.reset();
    // Must run before the move below, which takes the contents of lists. A renamed list counts as
    // gone here, so its entries that were never connected are dropped.
    retain_entries_of_lists(dir, lists);
    dir.lists = std::move(lists);
    save_bbs_directory(dir);
    return true;
}

void retain_entries_of_lists(BbsDirectory& dir, const std::vector<ListSource>& lists) {
    std::erase_if(dir.entries, [&](const Entry& e) {
        if (e.source == kBuiltinSource || e.source == kManualSource || !e.lastConnected.empty()) return false;
        return std::none_of(lists.begin(), lists.end(), [&](const ListSource& l) { return l.name == e.source; });
    });
}

}  // namespace kv
