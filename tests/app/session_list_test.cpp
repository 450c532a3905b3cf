// The session manager's kept list: what it shows, its folder headings, the
// row geometry the tree draws from, and when it is rebuilt.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/connect.hpp"
#include "app/session_list.hpp"
#include "support.hpp"

namespace kv {
namespace {

using test::AppFixture;

SessionProfile named(std::uint64_t id, std::string name, std::string folder, std::string host = "h.invalid") {
    SessionProfile p;
    p.id = id;
    p.name = std::move(name);
    p.folder = std::move(folder);
    p.hostname = std::move(host);
    return p;
}

std::vector<std::string> shown(AppState& app) {
    std::vector<std::string> names;
    const SessionListCache& list = session_list(app);
    for (std::size_t i = 0; i < list.rows.size(); ++i)
        names.push_back((session_row_starts_folder(list, i) ? "[" + app.settings.sessions[list.rows[i]].folder + "] " : "") +
                        app.settings.sessions[list.rows[i]].name);
    return names;
}

TEST(SessionList, FilterOrderAndHeadings) {
    AppFixture f;
    f.app.settings.sessions = {named(1, "web", "Prod"), named(2, "Alpha", "lab"), named(3, "db", "Prod"),
                               named(4, "beta", "Lab", "router.example"), named(5, "Zed", "")};
    struct Case {
        std::string filter;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", {"[] Zed", "[lab] Alpha", "[Lab] beta", "[Prod] db", "web"}},
        {"PROD", {"[Prod] db", "web"}},
        {"router", {"[Lab] beta"}},  // the host name matches too
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        f.app.session_filter = c.filter;
        EXPECT_EQ(shown(f.app), c.expected) << "filter '" << c.filter << "'";
    }
}

TEST(SessionList, RebuiltWhenSessionsChange) {
    AppFixture f;
    f.app.settings.sessions = {named(1, "b", "F"), named(2, "a", "F")};
    EXPECT_EQ(shown(f.app), (std::vector<std::string>{"[F] a", "b"}));

    // Grown: seen at once.
    f.app.settings.sessions.push_back(named(3, "c", "G"));
    EXPECT_EQ(shown(f.app), (std::vector<std::string>{"[F] a", "b", "[G] c"}));

    // Moved to another folder in place: seen when told, or within half a second.
    f.app.settings.sessions[0].folder = "A";
    (void)session_list(f.app);
    f.clock.advance(std::chrono::milliseconds(600));
    EXPECT_EQ(shown(f.app), (std::vector<std::string>{"[A] b", "[F] a", "[G] c"}));
    f.app.settings.sessions[2].name = "0";
    session_list_changed(f.app);
    EXPECT_EQ(shown(f.app), (std::vector<std::string>{"[A] b", "[F] a", "[G] 0"}));

    // Emptied: nothing left to show.
    f.app.settings.sessions.clear();
    EXPECT_TRUE(session_list(f.app).rows.empty());
}

// At start the list is made on the thread that read the settings, before
// the state exists. It serves the state its sessions are moved into; sessions
// copied instead, or changed in place meanwhile, are seen in its first use.
TEST(SessionList, AListMadeAheadServesOnlyTheSessionsItWasMadeFrom) {
    const std::vector<SessionProfile> read = {named(1, "b", "F"), named(2, "a", "F"), named(3, "c", "")};
    const std::vector<std::string> sorted = {"[] c", "[F] a", "b"};
    struct Case {
        const char* what;
        bool move;
        bool rename;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"moved", true, false, sorted},
        {"copied", false, false, sorted},
        {"moved, then renamed in place", true, true, {"[] c", "[F] b", "z"}},
    };
    for (const Case& c : cases) {
        AppFixture f;
        std::vector<SessionProfile> sessions = read;
        SessionListCache ahead = unfiltered_session_list(sessions);
        ASSERT_EQ(ahead.rows.size(), 3u) << c.what;
        if (c.move)
            f.app.settings.sessions = std::move(sessions);
        else
            f.app.settings.sessions = sessions;
        if (c.rename) f.app.settings.sessions[1].name = "z";
        f.app.session_list_cache = std::move(ahead);
        EXPECT_EQ(shown(f.app), c.expected) << c.what;
    }
}

// Sets each filter in turn and compares the kept list with the sessions
// that visible_session_list lists from scratch.
void expect_fresh_lists(AppState& app, const std::vector<std::string>& filters) {
    for (const std::string& filter : filters) {
        app.session_filter = filter;
        const SessionListCache& list = session_list(app);
        std::vector<const SessionProfile*> shown;
        for (std::size_t row : list.rows) shown.push_back(&app.settings.sessions[row]);
        EXPECT_EQ(shown, visible_session_list(app)) << "filter '" << filter << "'";
    }
}

// The kept list, filtered again as the filter is typed, taken back and
// changed in the middle, against the list made from scratch each time.
TEST(SessionList, EveryFilterEditListsWhatAFreshFilterLists) {
    AppFixture f;
    f.app.settings.sessions = {
        named(1, "Web", "Prod", "web1.example"),   named(2, "web2", "prod", "10.0.0.2"),
        named(3, "db", "Prod/Backend", "db.example"), named(4, "ÄRGER", "Ünits", "umlaut.example"),
        named(5, "", "", ""),                      named(6, "ab", "cd", "ef"),
        named(7, "Backup", "", "bk.example"),      named(8, "ΣΟΦΟΣ", "Greek", "g.example"),
    };
    f.app.settings.sessions[4].description = "Spare serial line";
    f.app.settings.sessions[2].description = "Main DB (Backend)";
    const std::vector<std::string> filters = {
        "", "w", "we", "web", "web1", "web", "we", "w", "", "b", "ba", "back", "backe", "backend", "p/backend",
        "prod/backend", "", "ä", "är", "ÄRG", "Ü", "", "bc", "de", "cde", "abc", "ab", "", " ", "e s", "σοφος", "ς", "",
    };
    expect_fresh_lists(f.app, filters);
}

// The order is worked out from the first bytes of the names where they
// differ there: names alike in their first 8 or 16 bytes, one the start of
// another, a NUL inside, upper and lower case, letters outside ASCII, and
// folders whose texts differ only in case (one place in the order, headings
// of their own).
TEST(SessionList, NamesAlikeInTheirFirstBytesKeepTheOrder) {
    AppFixture f;
    const std::string nul("ab\0c", 4);
    const std::vector<std::pair<std::string, std::string>> sessions = {
        {"server-0000000000001-b", "Lab"}, {"server-0000000000001-a", "lab"}, {"server-00000000000", "Lab"},
        {"Server-0000000000001", "lab"},   {"server-0000000000001", "Lab"},   {"server-0", "Lab"},
        {nul, "Lab"},                      {"ab", "Lab"},                     {"ab\x01", "lab"},
        {"Éclair", "Ünits"},               {"éclair", "ünits"},               {"eclair", "Ünits"},
        {"", ""},                          {"Zed", "Prod"},                   {"zed", "prod"},
    };
    for (std::size_t i = 0; i < sessions.size(); ++i)
        f.app.settings.sessions.push_back(named(i + 1, sessions[i].first, sessions[i].second));
    expect_fresh_lists(f.app, {"", "server", "ab", "clair", "z"});
    f.app.session_filter.clear();
    const SessionListCache& list = session_list(f.app);
    for (std::size_t r = 1; r < list.rows.size(); ++r) {
        const bool same_text = f.app.settings.sessions[list.rows[r]].folder == f.app.settings.sessions[list.rows[r - 1]].folder;
        EXPECT_EQ(session_row_starts_folder(list, r), !same_text) << "row " << r;
    }
}

// Long texts are searched many bytes at a time: a match at any offset, one
// that only starts like the filter, and one cut off by the text's end.
TEST(SessionList, MatchesAtEveryOffsetOfALongText) {
    AppFixture f;
    for (std::uint64_t k = 0; k < 40; ++k)
        f.app.settings.sessions.push_back(
            named(k + 1, std::string(k, 'x') + (k % 3 == 0 ? "needle" : "needlx") + std::string(k % 5, 'y'), "F"));
    f.app.settings.sessions.push_back(named(99, std::string(37, 'x') + "nee", "F"));  // cut off
    expect_fresh_lists(f.app, {"needle", "ne", "dl", "needlx", "needlf", "xn", "xxn", "xxxxxxxxxxxxxxxxxn", "eey", "nee",
                               "leyy"});
}

// A match counts only within one field: the end of one and the start of the
// next do not make one.
TEST(SessionList, AFilterDoesNotMatchAcrossFields) {
    AppFixture f;
    f.app.settings.sessions = {named(1, "ab", "gh", "cd")};
    f.app.settings.sessions[0].description = "ef";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"bc", false}, {"dg", false}, {"he", false}, {"abc", false}, {"b", true}, {"cd", true}, {"h", true}, {"ef", true}};
    for (const auto& [filter, listed] : cases) {
        f.app.session_filter = filter;
        EXPECT_EQ(session_list(f.app).rows.size(), listed ? 1u : 0u) << "filter '" << filter << "'";
    }
}

// Thousands of sessions are looked at a slice at a time: a session changed in
// place is seen once the slices have gone round, and in the next use after a
// save.
TEST(SessionList, SessionsChangedInPlaceInALongList) {
    AppFixture f;
    for (std::uint64_t i = 0; i < 5000; ++i)
        f.app.settings.sessions.push_back(named(i + 1, "s" + std::to_string(10000 + i), "F"));
    auto first_name = [&f] { return f.app.settings.sessions[session_list(f.app).rows.front()].name; };
    EXPECT_EQ(first_name(), "s10000");

    f.app.settings.sessions.back().name = "a";
    const std::size_t slices = f.app.session_list_cache.slice_hashes.size();
    ASSERT_GT(slices, 1u);
    std::size_t uses = 0;
    while (first_name() != "a" && uses < 1000) {
        ++uses;
        f.clock.advance(std::chrono::milliseconds(600));
    }
    // The changed session is in the last slice.
    EXPECT_EQ(uses, slices);

    f.app.settings.sessions.back().name = "b";
    ASSERT_TRUE(save_settings_now(f.app));
    EXPECT_EQ(first_name(), "b");
}

TEST(SessionList, RowGeometry) {
    AppFixture f;
    // Rows: [A] a0 a1 [B] b0 [C] c0 c1 c2; rows are 10 high, headings 4.
    f.app.settings.sessions = {named(1, "a0", "A"), named(2, "a1", "A"), named(3, "b0", "B"),
                               named(4, "c0", "C"), named(5, "c1", "C"), named(6, "c2", "C")};
    const SessionListCache& list = session_list(f.app);
    const std::vector<float> tops = {0, 14, 24, 38, 52, 62, 72};
    for (std::size_t row = 0; row <= list.rows.size(); ++row)
        EXPECT_FLOAT_EQ(session_row_top(list, row, 10, 4), tops[row]) << "row " << row;
    struct Case {
        float y;
        std::size_t first;
    };
    for (const Case c : {Case{-5, 0}, Case{0, 0}, Case{13.9f, 0}, Case{14, 1}, Case{30, 2}, Case{47, 3}, Case{71.9f, 5},
                         Case{72, 6}, Case{500, 6}})
        EXPECT_EQ(first_session_row_below(list, c.y, 10, 4), c.first) << "y " << c.y;
}

}  // namespace
}  // namespace kv
