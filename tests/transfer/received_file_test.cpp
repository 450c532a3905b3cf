// Placing received files: cleaned names, existing-file policies, the private
// temporary file and what is left after a finish or a discard.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "fake_clock.hpp"
#include "peer.hpp"
#include "transfer/received_file.hpp"

namespace kv {
namespace {

using namespace test;

// Trimming blanks around a name does not count as reducing it, so "  report.txt" with its tab
// keeps reduced false. Each other change in the table sets it: a path cut to its last part,
// forbidden or control characters dropped, leading dots removed. When nothing usable is left, as
// with "dir/sub/" or ". ..", the name becomes "download".
TEST(ReceivedFile, OfferedNamesBecomePlainFileNames) {
    struct Case {
        std::string offered, name;
        // This flag matters beyond the name itself: a reduced name is denied Overwrite and Skip,
        // as ExistingFilePolicies checks.
        bool reduced;
    } cases[] = {
        {"report.txt", "report.txt", false},
        {"  report.txt\t", "report.txt", false},
        {"C:\\upload\\report.txt", "report.txt", true},
        {"dir/sub/", "download", true},
        {"../../etc/passwd", "passwd", true},
        {"/etc/cron.d/job", "job", true},
        {"a<b>c?.txt", "abc.txt", true},
        {"..", "download", true},
        {".", "download", true},
        {"<>|", "download", true},
        {".profile", "profile", true},
        {"...hidden", "hidden", true},
        {". .bashrc", "bashrc", true},
        {". ..", "download", true},
        {".\t..", "download", true},
        {".\xc2\xa0..", "download", true},
        {"... ..", "download", true},
        {". .", "download", true},
        {"new\nline\x7f.txt", "newline.txt", true},
        {"caf\xc3\xa9\xc2\x85.txt", "caf\xc3\xa9.txt", true},
    };
    for (const Case& c : cases) {
        CleanedName cleaned = clean_offered_name(c.offered);
        EXPECT_EQ(cleaned.name, c.name) << c.offered;
        EXPECT_EQ(cleaned.reduced, c.reduced) << c.offered;
    }
}

struct Placed {
    std::string where;  // final file name, "skipped" or the failure
    // File name without its folder, empty when the offer was skipped or failed.
    std::string temporary;
};

// Runs one whole transfer, open, write and finish, and flattens the three possible outcomes of the
// open into one string that a table can compare. Skip on an existing report.txt gives
// "skipped:report.txt", for example, and a failure carries its full message after "failed:".
Placed place(const fs::path& folder, std::string_view offered, std::string_view policy, std::string_view data) {
    ReceivedFileOpen opened = open_received_file(folder.string(), offered, policy);
    if (auto* s = std::get_if<ReceivedSkipped>(&opened)) return {"skipped:" + s->name, {}};
    if (auto* f = std::get_if<ReceivedFailed>(&opened)) return {"failed:" + f->message, {}};
    ReceivedFile file = std::move(std::get<ReceivedFile>(opened));
    // Read before the finish, which takes the file over by move.
    std::string temporary = file.temporary_path.filename().string();
    EXPECT_TRUE(write_received_file(file, span_of(data)));
    fs::path final = finish_received_file(std::move(file));
    return {final.filename().string(), temporary};
}

TEST(ReceivedFile, ExistingFilePolicies) {
    struct Case {
        std::string offered, policy, expect;
        std::string old_content;  // of report.txt afterwards
    } cases[] = {
        {"report.txt", "Rename", "report (2).txt", "old"},
        {"report.txt", "Bogus", "report (2).txt", "old"},
        {"report.txt", "Overwrite", "report.txt", "new"},
        {"report.txt", "Skip", "skipped:report.txt", "old"},
        {"archive.tar.gz", "Rename", "archive.tar (1).gz", "old"},
        // A reduced name never replaces or skips: it is renamed.
        {"../report.txt", "Overwrite", "report (2).txt", "old"},
        {"sub/report.txt", "Skip", "report (2).txt", "old"},
        {".report.txt", "Overwrite", "report (2).txt", "old"},
    };
    // Each case gets a folder of its own, because a placed file would change which names are free
    // for the next case.
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "report.txt", "old");
        // With the first number taken as well, a renamed report.txt has to go on to "report
        // (2).txt". Nothing holds a numbered archive name, so that case stops at 1, and the number
        // goes before the last extension only.
        write_file(dir / "report (1).txt", "one");
        write_file(dir / "archive.tar.gz", "old");
        Placed placed = place(dir.path, c.offered, c.policy, "new");
        EXPECT_EQ(placed.where, c.expect) << c.offered << " " << c.policy;
        EXPECT_EQ(slurp(dir / "report.txt"), c.old_content) << c.offered << " " << c.policy;
        // A skipped offer places no file, and its result string is not a file name that could be
        // read back.
        if (!placed.where.starts_with("skipped")) {
            EXPECT_EQ(slurp(dir / placed.where), "new");
        }
        EXPECT_EQ(slurp(dir / "report (1).txt"), "one");
    }
}

TEST(ReceivedFile, TemporaryFileIsPrivateExclusiveAndLeftOversStay) {
    TempDir dir;
    write_file(dir / "data.bin.part", "left over");
    // A link planted under the next temporary name is not followed.
    fs::create_symlink(dir / "target", dir / "data.bin.1.part");
    ReceivedFileOpen opened = open_received_file(dir.path.string(), "data.bin", "Rename");
    ASSERT_TRUE(std::holds_alternative<ReceivedFile>(opened));
    ReceivedFile file = std::move(std::get<ReceivedFile>(opened));
    // The left-over file holds "data.bin.part" and the link holds "data.bin.1.part", so 2 is the
    // first free number. The link points at nothing, so a check that follows links would take its
    // name for free.
    EXPECT_EQ(file.temporary_path.filename(), "data.bin.2.part");
    struct stat st;
    ASSERT_EQ(::stat(file.temporary_path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: only the owner may read or
    // write while data is arriving.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "data.bin"));  // only the temporary name until complete
    ASSERT_TRUE(write_received_file(file, span_of("abc")));
    EXPECT_EQ(file.written, 3u);
    std::string final = finish_received_file(std::move(file));
    EXPECT_EQ(final, (dir / "data.bin").string());
    EXPECT_EQ(slurp(dir / "data.bin"), "abc");
    EXPECT_EQ(slurp(dir / "data.bin.part"), "left over");
    // Opening through the planted link would have created this file.
    EXPECT_FALSE(fs::exists(dir / "target"));
    ASSERT_EQ(::stat((dir / "data.bin").c_str(), &st), 0);
    // The mask picks the group and other bits: mode 0644 leaves 0044, while a file still at the
    // temporary 0600 would leave 0.
    EXPECT_NE(st.st_mode & 0077, 0u) << "a completed file gets the user's usual permissions";
}

// Two tabs receiving the same name into one folder at once: each writes a
// temporary file of its own, and finishing never places one over a file the
// other still writes; only Overwrite lets the later one replace the earlier.
TEST(ReceivedFile, TwoReceiversOfOneNameAtOnceKeepTheirOwnData) {
    struct Case {
        std::string policy;
        std::vector<std::string> names;     // in the folder afterwards
        std::vector<std::string> contents;  // of those, in order
    } cases[] = {
        {"Rename", {"data (1).bin", "data.bin"}, {"second", "first"}},
        {"Skip", {"data (1).bin", "data.bin"}, {"second", "first"}},
        {"Overwrite", {"data.bin"}, {"second"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        TempDir dir;
        ReceivedFileOpen first = open_received_file(dir.path.string(), "data.bin", c.policy);
        // Both are opened before either finishes, so data.bin does not exist yet for the second
        // one. That is why Skip does not skip here, and the clash is settled only at the finish.
        ReceivedFileOpen second = open_received_file(dir.path.string(), "data.bin", c.policy);
        ASSERT_TRUE(std::holds_alternative<ReceivedFile>(first) && std::holds_alternative<ReceivedFile>(second));
        ReceivedFile a = std::move(std::get<ReceivedFile>(first));
        ReceivedFile b = std::move(std::get<ReceivedFile>(second));
        EXPECT_NE(a.temporary_path, b.temporary_path);
        for (const char* piece : {"fi", "rst"}) ASSERT_TRUE(write_received_file(a, span_of(piece)));
        ASSERT_TRUE(write_received_file(b, span_of("sec")));
        // The first finishes between the two pieces of the second, so the final name appears while
        // the other temporary file is still being written.
        EXPECT_EQ(fs::path(finish_received_file(std::move(a))).filename(), "data.bin");
        ASSERT_TRUE(write_received_file(b, span_of("ond")));
        // The front name is the later receiver's in each case: a space sorts before a dot, which
        // puts "data (1).bin" ahead of "data.bin", and Overwrite leaves just one name.
        EXPECT_EQ(fs::path(finish_received_file(std::move(b))).filename(), c.names.front());
        EXPECT_EQ(folder_names(dir.path), c.names);
        for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(slurp(dir / c.names[i]), c.contents[i]);
    }
}

TEST(ReceivedFile, DiscardLeavesNothingAndOverwriteKeepsTheOldFile) {
    TempDir dir;
    write_file(dir / "keep.txt", "old");
    ReceivedFileOpen opened = open_received_file(dir.path.string(), "keep.txt", "Overwrite");
    ASSERT_TRUE(std::holds_alternative<ReceivedFile>(opened));
    ReceivedFile file = std::move(std::get<ReceivedFile>(opened));
    ASSERT_TRUE(write_received_file(file, span_of("partial")));
    discard_received_file(std::move(file));
    // Comparing the whole listing also shows that the temporary file is gone.
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(slurp(dir / "keep.txt"), "old");
}

// Text that the lossy conversion leaves unchanged counts as valid. A shortening that cuts a
// two-byte character in half would fail this.
bool valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

TEST(ReceivedFile, NamesTooLongForTheFileSystemAreShortenedKeepingTheExtension) {
    // 255 bytes is the longest legal name; its ".part" would not fit.
    const std::string e_acute = "\xc3\xa9";
    // The sizes sit on both sides of the limit: 243 + 4 is 247 and fits, 251 + 4 is 255 and does
    // not. The accented name has 250 bytes of two-byte characters before ".bin"; 247 less the
    // extension leaves 243, an odd number, so a plain byte cut would split a character. An empty
    // extension means that none is required to survive.
    struct Case {
        std::string offered, extension;
    } cases[] = {
        {std::string(247, 'a'), ""},
        {std::string(243, 'b') + ".txt", ".txt"},
        {std::string(251, 'c') + ".txt", ".txt"},
        {std::string(255, 'd'), ""},
        {std::string(400, 'e') + ".tar.gz", ".gz"},
        {[&] { std::string s; while (s.size() < 250) s += e_acute; return s; }() + ".bin", ".bin"},
        {"x." + std::string(300, 'f'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered.size());
        for (const char* policy : {"Rename", "Overwrite"}) {
            TempDir dir;
            Placed first = place(dir.path, c.offered, policy, "one");
            Placed second = place(dir.path, c.offered, policy, "two");
            for (const Placed& p : {first, second}) {
                ASSERT_FALSE(p.where.starts_with("failed")) << p.where;
                // The 8 bytes leave room for a temporary suffix: ".part" takes 5 and a numbered
                // one such as ".99.part" takes 8.
                EXPECT_LE(p.where.size() + 8, 255u) << p.where;
                EXPECT_TRUE(p.where.ends_with(c.extension)) << p.where;
                EXPECT_TRUE(valid_utf8(p.where)) << p.where;
            }
            const bool fits = c.offered.size() <= 247;
            if (fits) EXPECT_EQ(first.where, c.offered);
            else EXPECT_EQ(first.where.substr(0, 5), c.offered.substr(0, 5));
            // A shortened name is not the sender's: it never replaces a file.
            if (fits && std::string_view(policy) == "Overwrite") {
                EXPECT_EQ(second.where, first.where);
                EXPECT_EQ(folder_names(dir.path).size(), 1u);
            } else {
                EXPECT_NE(second.where, first.where);
                EXPECT_EQ(slurp(dir / first.where), "one");
                EXPECT_EQ(slurp(dir / second.where), "two");
            }
        }
    }
}

TEST(ReceivedFile, PathsThatCannotBeLookedUpAreReported) {
    // A folder so deep that no name fits below it: every look-up fails with
    // ENAMETOOLONG, which is an error, not a name in use.
    TempDir dir;
    fs::path deep = dir.path;
    while (deep.string().size() + 201 < 4050) deep /= std::string(200, 'd');
    // Fills the path to exactly 4050 bytes, the 1 being the separator. From a 20-byte folder the
    // loop adds twenty parts of 201 bytes, giving 4040, and 9 letters remain to add. The folder
    // itself can still be created, but a slash and a 200-byte name below it make 4251.
    deep /= std::string(4050 - deep.string().size() - 1, 'e');
    fs::create_directories(deep);
    // Short enough to be kept whole, so the message must show the name unchanged and only the path
    // is too long.
    std::string offered(200, 'n');
    Placed placed = place(deep, offered, "Rename", "x");
    EXPECT_EQ(placed.where, "failed:Could not create " + (deep / offered).string() + ": " + os_error_text(ENAMETOOLONG));
}

TEST(ReceivedFile, FolderIsCreatedOrReported) {
    TempDir dir;
    fs::path nested = dir / "a/b/c";
    EXPECT_EQ(place(nested, "x", "Rename", "1").where, "x");
    write_file(dir / "plain", "file");
    // A plain file stands where a parent folder is needed, so creating the folder must fail.
    std::string folder = (dir / "plain/sub").string();
    EXPECT_EQ(place(folder, "x", "Rename", "1").where,
              "failed:The download folder " + folder + " does not exist and cannot be created.");
    // A default-made file was never opened, and writing to it must return an error.
    ReceivedFile closed;
    EXPECT_EQ(write_received_file(closed, span_of("x")).error(), "file closed");
}

}  // namespace
}  // namespace kv
