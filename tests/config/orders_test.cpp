/*
 * Checks the orders for sessions, directory listings, BBS entries and sync items by sorting mixed
 * lists and comparing the exact sequence. ASCII letters compare without regard to case, and the
 * non-ASCII names used here sort after "z". Entries that compare equal keep their input order,
 * except sync items, where the uid decides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/orders.hpp"

namespace kv {
namespace {

// Joins folder and name, so that one comparison shows both and keeps the original capitals
// visible.
std::vector<std::string> labels(const std::vector<SessionProfile>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.folder + "/" + p.name);
    return out;
}

TEST(ConfigOrders, Sessions) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> input;  // folder, name
        std::vector<std::string> sorted;
    };
    // The folder is compared before the name. "Work" and "work" count as the same folder, so there
    // the names decide and "a" comes before "b".
    const Case cases[] = {
        {{{"Work", "b"}, {"home", "A"}, {"work", "a"}}, {"home/A", "work/a", "Work/b"}},
        {{{"F", "beta"}, {"F", "Alpha"}, {"F", "gamma"}}, {"F/Alpha", "F/beta", "F/gamma"}},
        {{{"Sessions/Network", "a"}, {"Sessions", "z"}}, {"Sessions/z", "Sessions/Network/a"}},  // prefix first
        {{{"F", "Router"}, {"F", "router"}}, {"F/Router", "F/router"}},  // equal keys keep their order
        {{{"F", "router"}, {"F", "Router"}}, {"F/router", "F/Router"}},
        {{{"F", "item9"}, {"F", "item10"}}, {"F/item10", "F/item9"}},  // digits are characters
        {{{"F", "\xC3\x89t\xC3\xA9"}, {"F", "zed"}}, {"F/zed", "F/\xC3\x89t\xC3\xA9"}},  // É after z
    };
    for (const auto& c : cases) {
        std::vector<SessionProfile> v;
        // The input pairs hold the folder first, but designated initialisers must follow the order
        // of the struct's members, so name comes first here.
        for (const auto& [folder, name] : c.input) v.push_back(SessionProfile{.name = name, .folder = folder});
        sort_sessions(v);
        EXPECT_EQ(labels(v), c.sorted);
    }
}

TEST(ConfigOrders, ListingAndBbsEntries) {
    struct Item {
        std::string name;
        bool folder;
    };
    std::vector<Item> listing = {{"src", true}, {"a.txt", false}, {"readme", false}, {"Docs", true},
                                 {"README", false}, {"B.txt", false}};
    // Folders go before files. "readme" and "README" compare equal, so only a stable sort
    // guarantees that they keep their input order.
    std::stable_sort(listing.begin(), listing.end(), [](const Item& a, const Item& b) {
        return listing_entry_before(a.folder, a.name, b.folder, b.name);
    });
    std::vector<std::string> names;
    for (const auto& i : listing) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Docs", "src", "a.txt", "B.txt", "readme", "README"}));
    EXPECT_TRUE(listing_entry_before(true, "zeta", false, "alpha"));

    struct Entry {
        std::string name;
        int n;
    };
    std::vector<Entry> entries = {{"zed", 0}, {"Alpha", 1}, {"\xC3\xA4rger", 2}, {"b", 3}, {"B", 4}};
    // The template argument is spelled out because std::stable_sort cannot deduce its comparator
    // type from the bare name of a function template.
    std::stable_sort(entries.begin(), entries.end(), bbs_entry_before<Entry>);
    std::vector<int> order;
    for (const auto& e : entries) order.push_back(e.n);
    // The numbers are input positions: "b" (3) stays before its equal "B" (4), and the name
    // starting with byte C3 goes last, since "z" is only 7A.
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 0, 2}));
}

TEST(ConfigOrders, SyncSessionItems) {
    auto item = [](std::string uid, std::optional<JsonValue> folder, std::string name) {
        JsonObject fields;
        // Without a folder the key is left out entirely, which is a different input from a folder
        // of the wrong type.
        if (folder) fields.insert_or_assign("folder", *folder);
        fields.insert_or_assign("name", JsonValue(name));
        return SyncItem{.uid = std::move(uid), .fields = fields};
    };
    std::vector<SyncItem> items = {
        item("u3", JsonValue("Work"), "Box"),
        item("u2", JsonValue("work"), "box"),   // equal keys apart from case: the uids decide
        item("u9", std::nullopt, "z"),          // no folder: empty, first
        item("u1", JsonValue::from_u64(5), "a"),  // not a string: empty too
        item("U0", JsonValue("Work"), "box"),   // uids compare by bytes: "U0" before "u2"
        item("u5", JsonValue("A"), "x"),
    };
    // Both items with an empty folder come first, ordered by name: "a" (u1), then "z" (u9). Folder
    // "A" follows, and the three equal "work" and "box" items end in uid order.
    std::stable_sort(items.begin(), items.end(), sync_item_before);
    std::vector<std::string> uids;
    for (const auto& i : items) uids.push_back(i.uid);
    EXPECT_EQ(uids, (std::vector<std::string>{"u1", "u9", "u5", "U0", "u2", "u3"}));
}

}  // namespace
}  // namespace kv
