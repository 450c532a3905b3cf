// The entry editor and the lists window as data: the port that follows the
// connection type, the checks of "OK", and what "OK" of the lists window
// keeps and drops.
#include <gtest/gtest.h>

#include "bbs/editors.hpp"
#include "core/text.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

using test::TempFolder;

// Directory state over a temporary folder, so that an accepted editor has a real place to save to.
struct EditorDirectory {
    TempFolder tmp;
    BbsDirectory dir;
    EditorDirectory() { load_bbs_directory_from(dir, tmp.path()); }
    // Adds an entry as if a list had supplied it. The returned reference points into dir.entries
    // and can dangle after the next insertion, so copy the id before adding more. An empty
    // last_connected means the entry was not used.
    Entry& listed(std::string name, std::string source, std::string last_connected = {}) {
        Entry e;
        // The id has to be made before the next line moves name away; the host is built from
        // e.name for the same reason.
        e.id = new_bbs_id(name);
        e.name = std::move(name);
        e.protocol = "Telnet";
        e.host = e.name + ".invalid";
        e.port = 23;
        e.source = std::move(source);
        e.lastConnected = std::move(last_connected);
        dir.entries.push_back(e);
        return dir.entries.back();
    }
    // Keeps the stored order, so comparing the result checks the order of the entries as well as
    // which ones are left.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Entry& e : dir.entries) out.push_back(e.name);
        return out;
    }
};

TEST(BbsEntryEditor, PortFollowsTheConnectionTypeUnlessTheUserChoseOne) {
    struct Step {
        const char* port_before;
        const char* protocol;
        const char* port_after;
    };
    // Each case starts from a new entry (Telnet, "23") and switches in turn.
    const std::vector<std::vector<Step>> cases = {
        {{"23", "SSH2", "22"}, {"22", "RLogin", "513"}, {"513", "Telnet", "23"}},
        {{"2323", "SSH2", "2323"}, {"2323", "RLogin", "2323"}},
        {{"", "SSH2", "22"}, {" x ", "Raw TCP", "23"}},
        {{"0", "SSH2", "0"}, {"+22", "RLogin", "513"}},
        {{"70000", "SSH2", "22"}},
        {{"2323", "Telnet", "2323"}, {"23", "Telnet", "23"}},  // the same type again changes nothing
    };
    // The steps of a case share one editor, so the protocol carries over from step to step while
    // the port text is set anew.
    for (const auto& steps : cases) {
        EntryEditor editor = new_entry_editor();
        for (const Step& step : steps) {
            editor.port_text = step.port_before;
            // Has to be read before the assignment below. The port follows only if its text is the
            // old type's default: "23" under Telnet becomes "22" for SSH2, but "2323" stays.
            const std::string before = editor.entry.protocol;
            editor.entry.protocol = step.protocol;
            // The text is compared as a number, so "+22" counts as SSH2's default and becomes
            // "513". Text that gives no port, such as "", " x " or "70000", is replaced too, while
            // "0" stays and is refused later by OK.
            follow_protocol_port(editor, before);
            EXPECT_EQ(editor.port_text, step.port_after) << step.port_before << " -> " << step.protocol;
        }
    }
}

TEST(BbsEntryEditor, OkChecksNameAddressThenPort) {
    struct Case {
        const char* name;
        const char* host;
        const char* port;
        const char* error;  // empty: accepted
        std::uint16_t saved_port;
    };
    // An inner blank makes an address invalid, while outer blanks are trimmed from all three
    // texts. 65535 is the highest port taken, and "+23" is read as 23.
    const Case cases[] = {
        {"   ", "bbs.example", "23", "A BBS needs a name and an address.", 0},
        {"Board", "bbs example", "23", "A BBS needs a name and an address.", 0},
        {"Board", "", "99999", "A BBS needs a name and an address.", 0},  // name and address come first
        {"Board", "bbs.example", "99999", "Enter a port from 1 to 65535.", 0},
        {"Board", "bbs.example", "0", "Enter a port from 1 to 65535.", 0},
        {"Board", "bbs.example", "-23", "Enter a port from 1 to 65535.", 0},
        {"Board", "bbs.example", "", "Enter a port from 1 to 65535.", 0},
        {" Board ", "  bbs.example  ", " +23 ", "", 23},
        {"Board", "bbs.example", "65535", "", 65535},
    };
    for (const Case& c : cases) {
        EditorDirectory d;
        // No id means a new entry, so an accepted commit adds one.
        open_entry_editor(d.dir, std::nullopt);
        d.dir.editor->entry.name = c.name;
        d.dir.editor->entry.host = c.host;
        d.dir.editor->port_text = c.port;
        const bool ok = commit_entry_editor(d.dir);
        EXPECT_EQ(ok, std::string(c.error).empty()) << c.name << "|" << c.host << "|" << c.port;
        if (!ok) {
            // A refused commit keeps the editor open; the checks below read through it, so the
            // test must stop here if it is gone.
            ASSERT_TRUE(d.dir.editor);
            EXPECT_EQ(d.dir.editor->error, c.error);
            // The texts stay trimmed after a failed check.
            EXPECT_EQ(d.dir.editor->entry.name, std::string(trim(c.name)));
            continue;
        }
        EXPECT_FALSE(d.dir.editor);
        // The commit selects the entry it added, which is how the test learns the new id.
        const Entry* added = find_bbs_entry(d.dir, d.dir.selected.value_or(""));
        ASSERT_TRUE(added);
        EXPECT_EQ(added->name, "Board");
        EXPECT_EQ(added->host, "bbs.example");
        EXPECT_EQ(added->port, c.saved_port);
        EXPECT_EQ(added->source, "manual");
    }
}

TEST(BbsEntryEditor, OpensForAddEditOrCopy) {
    EditorDirectory d;
    Entry& listed = d.listed("Listed", "Some List");
    // These are the user's own choices for a listed entry; the copy opened below must show them
    // instead of the list's values.
    listed.override_.port = 2300;
    listed.override_.username = "guest";
    // Copied now, because adding the next entry can move the vector's elements and leave the
    // reference dangling.
    const std::string listed_id = listed.id;
    Entry own;
    own.name = "Mine";
    own.host = "mine.invalid";
    own.protocol = "SSH2";
    const std::string own_id = add_manual_bbs_entry(d.dir, own);

    open_entry_editor(d.dir, std::nullopt);
    // Compares the whole editor, so no text or id from elsewhere may show up in it.
    EXPECT_EQ(*d.dir.editor, new_entry_editor());
    EXPECT_EQ(d.dir.editor->title, "Add a BBS");
    EXPECT_EQ(d.dir.editor->entry.protocol, "Telnet");

    open_entry_editor(d.dir, own_id);
    EXPECT_EQ(d.dir.editor->title, "Edit BBS");
    EXPECT_EQ(d.dir.editor->edited_id, own_id);
    // own was given no port, so this is the default of SSH2.
    EXPECT_EQ(d.dir.editor->port_text, "22");

    open_entry_editor(d.dir, listed_id);
    EXPECT_EQ(d.dir.editor->title, "Copy to your BBS systems");
    // Without an edited id the editor stands for a new entry, and the listed one is left alone.
    // The port shown is the override 2300, not the list's 23.
    EXPECT_FALSE(d.dir.editor->edited_id);
    EXPECT_EQ(d.dir.editor->port_text, "2300");
    EXPECT_EQ(d.dir.editor->entry.username, "guest");
}

TEST(BbsListsWindow, EveryRowNeedsItsOwnNameAndAWebAddress) {
    struct Case {
        std::vector<ListRow> rows;
        // Counted from 1, as in the error message.
        int failing_row;  // 0: accepted
    };
    // Names are compared after trimming, so " One " repeats "One" and the second row is blamed.
    // "manual" is refused because entries of the user carry it as their source, and a list of that
    // name could not be told from them. The scheme must be in small letters and a host must follow
    // it.
    const Case cases[] = {
        {{{"One", "https://lists.example/a.lst"}, {" One ", "http://other.example/b.lst"}}, 2},
        {{{"manual", "http://lists.example/a.lst"}}, 1},
        {{{"builtin", "http://lists.example/a.lst"}}, 1},
        {{{"", "http://lists.example/a.lst"}}, 1},
        {{{"A", "http:///lists.example/a.lst"}}, 1},
        {{{"A", "ftp://lists.example/a.lst"}}, 1},
        {{{"A", "file:///etc/passwd"}}, 1},
        {{{"A", "HTTP://lists.example/a.lst"}}, 1},
        {{{"A", "http://"}}, 1},
        {{{"A", "http://lists.example/a b.lst"}}, 1},
        {{{"A", "http://lists.example/a.lst"}, {"B", "javascript:alert(1)"}}, 2},
        {{{"A", "  http://lists.example/list.lst  "}, {"B", "https://x"}}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        EditorDirectory d;
        d.dir.lists_editor = ListsEditor{c.rows, {}};
        const bool ok = commit_lists_editor(d.dir);
        EXPECT_EQ(ok, c.failing_row == 0) << (c.rows.empty() ? "" : c.rows.back().url);
        if (ok) {
            // Stops the test on a wrong count, since the loop below indexes lists by row.
            ASSERT_EQ(d.dir.lists.size(), c.rows.size());
            for (std::size_t i = 0; i < c.rows.size(); ++i)
                EXPECT_EQ(d.dir.lists[i].url, std::string(trim(c.rows[i].url)));
        } else {
            ASSERT_TRUE(d.dir.lists_editor);
            EXPECT_EQ(d.dir.lists_editor->error, "Row " + std::to_string(c.failing_row) +
                                                     ": each list needs its own name and an http:// or https:// "
                                                     "address.");
            EXPECT_EQ(d.dir.lists, default_bbs_lists());  // nothing saved
        }
    }
}

TEST(BbsListsWindow, OkKeepsDownloadStateAndDropsEntriesOfListsThatAreGone) {
    EditorDirectory d;
    // The fields are name, address, ETag, Last-Modified and time of the last update. Each list
    // gets an unused entry below, and "Dropped" also gets one that was used.
    d.dir.lists = {{"Kept", "http://a.example/k.lst", "\"tag\"", "Mon, 01 Jan 2024 00:00:00 GMT",
                    "2024-01-01T00:00:00.000Z"},
                   {"Moved", "http://a.example/m.lst", "\"m\"", "", "2024-01-01T00:00:00.000Z"},
                   {"Dropped", "http://a.example/d.lst", "", "", ""}};
    d.listed("kept board", "Kept");
    d.listed("moved board", "Moved");
    d.listed("dropped board", "Dropped");
    d.listed("dropped but used", "Dropped", "2024-02-01T00:00:00.000Z");
    add_manual_bbs_entry(d.dir, Entry{.name = "own", .host = "own.invalid"});

    d.dir.lists_editor = lists_editor_for(d.dir);
    EXPECT_EQ(d.dir.lists_editor->rows.size(), 3u);
    // Only the address changes. The name ties entries to their list, so "moved board" must survive
    // this.
    d.dir.lists_editor->rows[1].url = "http://b.example/m.lst";
    // Index 2 is the list "Dropped".
    d.dir.lists_editor->rows.erase(d.dir.lists_editor->rows.begin() + 2);
    ASSERT_TRUE(commit_lists_editor(d.dir));
    ASSERT_EQ(d.dir.lists.size(), 2u);
    EXPECT_EQ(d.dir.lists[0].etag, "\"tag\"");
    EXPECT_EQ(d.dir.lists[0].updated, "2024-01-01T00:00:00.000Z");
    // The download state is emptied, because an ETag from the old address says nothing about the
    // file at the new one and could wrongly yield "not changed".
    EXPECT_EQ(d.dir.lists[1], (ListSource{"Moved", "http://b.example/m.lst", "", "", ""}));
    // Of the two entries from "Dropped" the unused one goes, and the one with a last connection
    // stays although its list is gone.
    EXPECT_EQ(d.names(), (std::vector<std::string>{"Vertrauen (Synchronet home BBS)", "kept board", "moved board",
                                                   "dropped but used", "own"}));
    // Reads the file back to show that OK also wrote the new lists to disk.
    auto saved = bbs_file_data_from_text(test::read_text_file(d.tmp.path() / "bbs-directory.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->lists, d.dir.lists);

    // Every row removed: an empty list set; only the user's own, the
    // built-in and the used entries stay.
    d.dir.lists_editor = lists_editor_for(d.dir);
    d.dir.lists_editor->rows.clear();
    ASSERT_TRUE(commit_lists_editor(d.dir));
    EXPECT_TRUE(d.dir.lists.empty());
    EXPECT_EQ(d.names(),
              (std::vector<std::string>{"Vertrauen (Synchronet home BBS)", "dropped but used", "own"}));

    // Restoring the standard lists twice adds each once, after the rows there.
    ListsEditor editor{{{"Telnet BBS Guide", "http://mirror.example/guide.lst"}}, {}};
    // A standard list counts as present by its name, so the row with the mirror address is kept as
    // it is and only the missing list is added.
    restore_standard_lists(editor);
    restore_standard_lists(editor);
    ASSERT_EQ(editor.rows.size(), 2u);
    EXPECT_EQ(editor.rows[0].url, "http://mirror.example/guide.lst");
    EXPECT_EQ(editor.rows[1].name, "Synchronet BBS List");
    add_list_row(editor);
    EXPECT_EQ(editor.rows.back(), (ListRow{"New list", "http://"}));
}

}  // namespace
}  // namespace kv
