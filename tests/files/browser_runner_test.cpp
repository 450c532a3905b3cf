// The protocol-free part of the browser workers: what a folder download does
// with names and listings a hostile server sends, and what the window is told.
#include <gtest/gtest.h>

#include <map>

#include "core/text.hpp"
#include "files/browser_runner.hpp"
#include "support/temp_files.hpp"

namespace kv {
namespace {

// A server of folders given as listings; every file copies as "data".
struct FakeServer {
    std::map<std::string, FolderListing> folders;
    std::vector<std::string> copied;

    DownloadSteps steps() {
        DownloadSteps s;
        s.list = [this](const std::string& folder) -> std::expected<FolderListing, std::string> {
            auto found = folders.find(folder);
            if (found == folders.end()) return std::unexpected("Cannot open " + folder + ": no such folder");
            return found->second;
        };
        s.file = [this](const std::string& path, const std::string&, const std::filesystem::path&,
                        TransferTotals& totals) -> std::expected<void, std::string> {
            copied.push_back(path);
            ++totals.files;
            return {};
        };
        s.skipped_link = [](const RemoteEntry&) { return false; };
        return s;
    }
};

RemoteEntry file_named(std::string name) { return RemoteEntry{std::move(name)}; }

TEST(BrowserRunner, SentencesQuoteAServersHugeNameCut) {
    const std::string huge(64u << 20, 'n');
    const std::string half(kQuotedTextLimit / 2, 'n');
    const std::string cut = half + "\xE2\x80\xA6" + half.substr(2) + ":x";
    const std::string shown = "/srv/" + half.substr(5) + "\xE2\x80\xA6" + half.substr(3) + "/..";
    test::TempDir local;
    FakeServer server;
    TransferTotals totals;
    auto failed = download_item(server.steps(), huge + ":x", false, local.path(), nullptr, totals);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Unsafe file name: " + cut);
    failed = download_item(server.steps(), "/srv/" + huge + "/..", false, local.path(), nullptr, totals);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Unsafe file name: " + shown);
}

// A folder whose listing is not whole is not downloaded in part: the files
// listed before the gap would otherwise pass for the whole folder.
TEST(BrowserRunner, FolderDownloadsStopAtListingsThatAreNotWhole) {
    test::TempDir local;
    FakeServer server;
    FolderListing whole;
    whole.entries = {file_named("a"), file_named("b")};
    FolderListing left_out = whole;
    left_out.left_out = 2;
    FolderListing cut = whole;
    cut.cut = true;
    server.folders = {{"/whole", whole}, {"/left", left_out}, {"/cut", cut}};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/whole", ""},
        {"/left", "Stopped at /left: 2 entry(s) in it have names longer than 255 bytes, which no local folder can "
                  "store."},
        {"/cut", "Stopped at /cut: its listing was cut (at 500000 entries or 64 MiB), so the folder cannot be copied "
                 "whole."},
    };
    for (const auto& [folder, failure] : cases) {
        SCOPED_TRACE(folder);
        server.copied.clear();
        TransferTotals totals;
        auto done = download_item(server.steps(), folder, true, local.path(), nullptr, totals);
        EXPECT_EQ(done ? std::string() : done.error(), failure);
        EXPECT_EQ(server.copied.size(), failure.empty() ? 2u : 0u);
    }
}

TEST(BrowserRunner, AListingThatLeftEntriesOutSaysSoToTheWindow) {
    BrowserOperations ops;
    FolderListing listing;
    listing.entries = {file_named("kept")};
    listing.left_out = 1;
    listing.cut = true;
    ops.list = [&](const std::string&) -> std::expected<FolderListing, std::string> { return listing; };
    auto [sender, receiver] = channel<BrowserEvent>();
    std::string current = "/";
    run_browser_command(ops, current, sender, BrowserCommand{BrowserCommand::List{"/big"}});
    auto event = receiver.try_recv();
    ASSERT_TRUE(event);
    auto* shown = std::get_if<BrowserEvent::Listing>(&event->value);
    ASSERT_TRUE(shown);
    EXPECT_EQ(current, "/big");
    EXPECT_EQ(shown->entries.size(), 1u);
    EXPECT_EQ(shown->note,
              "Left out 1 entry(s) whose names are longer than 255 bytes. The listing was cut: only its first 1 "
              "entries are shown.");
    listing = FolderListing{{file_named("kept")}};
    run_browser_command(ops, current, sender, BrowserCommand{BrowserCommand::List{"/small"}});
    event = receiver.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<BrowserEvent::Listing>(event->value).note, "");
}

}  // namespace
}  // namespace kv
