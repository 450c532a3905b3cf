/*
 * Runs list updates with curl against a small HTTP server on this machine, then checks some of the
 * parts alone with input made by hand. An update starts one download per list and counts them in
 * pending_downloads. Results arrive through the channel in dir.results, and poll_list_downloads
 * merges them into the directory and lowers the count, so a test has to keep polling until it
 * reaches zero. The server logs the headers it receives, which lets the tests check both sides of
 * a conditional request.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "bbs/list_download.hpp"
#include "platform/process.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::TempFolder;
using test::write_text_file;

// A small HTTP server on 127.0.0.1 (a port the kernel picks) that serves
// lists from files in its folder, answers conditional requests, sends an
// oversize chunked body and stalls.
constexpr const char* kServer = R"PY(
import http.server, os, sys, time
root = sys.argv[1]
def read(name):
    with open(os.path.join(root, name), 'rb') as f:
        return f.read()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def body(self, data, headers=()):
        self.send_response(200)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        with open(os.path.join(root, 'requests.log'), 'a') as log:
            log.write('%s|%s|%s\n' % (self.path, self.headers.get('If-None-Match', ''),
                                        self.headers.get('If-Modified-Since', '')))
        with open(os.path.join(root, 'agents.log'), 'a') as log:
            log.write('%s\n' % self.headers.get('User-Agent', ''))
        if self.path == '/plain':
            self.body(read('plain.lst'))
        elif self.path == '/tagged':
            etag = read('tagged.etag').decode()
            if self.headers.get('If-None-Match') == etag:
                self.send_response(304)
                self.send_header('ETag', etag)
                self.end_headers()
                return
            self.body(read('tagged.lst'), [('ETag', etag), ('Last-Modified', 'Wed, 21 Oct 2015 07:28:00 GMT')])
        elif self.path == '/redirect':
            self.send_response(302)
            self.send_header('Location', '/tagged')
            self.send_header('ETag', '"first-block"')
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif self.path == '/badtag':
            self.body(read('plain.lst'), [('ETag', '"' + 'x' * 2000 + '"'), ('Last-Modified', 'Wed,\x01 21 Oct')])
        elif self.path == '/big':
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            chunk = b'; filler line of a list that never ends\n' * 1600
            try:
                for _ in range(16 * 1024 * 1024 // len(chunk)):
                    self.wfile.write(b'%x\r\n%s\r\n' % (len(chunk), chunk))
                self.wfile.write(b'0\r\n\r\n')
            except OSError:
                pass
        elif self.path == '/stall':
            self.send_response(200)
            self.send_header('Content-Length', '100000')
            self.end_headers()
            self.wfile.write(b'[Half]\n')
            self.wfile.flush()
            time.sleep(120)
        else:
            self.send_error(404)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
with open(os.path.join(root, 'port.tmp'), 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(root, 'port.tmp'), os.path.join(root, 'port'))
server.serve_forever()
)PY";

// Owns the server process and the folder it serves. The destructor's body runs before folder_ is
// destroyed, so the process has ended by the time its files go.
class ListServer {
public:
    ListServer() {
        write_text_file(folder_.path() / "server.py", kServer);
        write_text_file(folder_.path() / "plain.lst", "[Plain One]\naddress=plain1.example\n[Plain Two]\naddress=plain2.example\n");
        // The quotes are part of the tag: the script compares If-None-Match with the file's
        // content character by character.
        set_tagged("[Tagged One]\naddress=t1.example\n[Tagged Two]\naddress=t2.example\n", "\"v1\"");
        LaunchPlan plan;
        plan.program = "/usr/bin/python3";
        // The first element is the program's own name, so the script sees the folder as
        // sys.argv[1].
        plan.argv = {"python3", (folder_.path() / "server.py").string(), folder_.path().string()};
        auto pid = spawn_program(plan);
        // A failed start leaves port_ at 0. The tests must therefore check ready() before they use
        // url().
        if (!pid) return;
        pid_ = *pid;
        const fs::path port_file = folder_.path() / "port";
        // Waits up to 1000 times 10 ms, about ten seconds. The script writes port.tmp and renames
        // it, so once "port" exists it holds the whole number.
        for (int i = 0; i < 1000 && !fs::exists(port_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fs::exists(port_file)) port_ = static_cast<std::uint16_t>(std::stoi(read_text_file(port_file)));
    }
    ~ListServer() {
        // The guard matters: pid_ is -1 when nothing was started, and kill with -1 would signal
        // every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // Collects the killed child, so that no zombie is left behind.
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return port_ != 0; }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
    // The script reads both files again for each request, so a change takes effect without a
    // restart.
    void set_tagged(std::string_view list, std::string_view etag) {
        write_text_file(folder_.path() / "tagged.lst", list);
        write_text_file(folder_.path() / "tagged.etag", etag);
    }
    // A line of requests.log holds path, If-None-Match and If-Modified-Since, split by "|"; a
    // header that was not sent leaves its place empty. The log covers the server's whole life, not
    // just the last update.
    std::vector<std::string> requests(const char* log = "requests.log") const {
        std::vector<std::string> lines;
        std::istringstream in(read_text_file(folder_.path() / log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    TempFolder folder_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Takes results until the update is over.
void finish_update(BbsDirectory& dir) {
    // Gives up after about 3000 times 10 ms, thirty seconds, so a stuck download shows as a failed
    // check of pending_downloads instead of a test that hangs.
    for (int i = 0; i < 3000 && dir.pending_downloads != 0; ++i) {
        poll_list_downloads(dir);
        if (dir.pending_downloads != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Looks for the names given to a body or header dump in progress. A folder that does not exist
// sets ec and counts as having none.
bool has_temporary_files(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".download-") || name.starts_with(".headers-")) return true;
    }
    return false;
}

TEST(BbsListDownload, UpdateDownloadsThenAsksConditionallyThenTakesChanges) {
    ListServer server;
    ASSERT_TRUE(server.ready());
    TempFolder config;
    BbsDirectory dir;
    load_bbs_directory_from(dir, config.path());
    // Replaces the standard lists, so the test talks to the local server alone.
    dir.lists = {ListSource{"Tagged", server.url("/tagged"), "", "", ""},
                 ListSource{"Plain", server.url("/plain"), "", "", ""}};

    update_bbs_lists(dir);
    EXPECT_EQ(dir.status, "Downloading…");
    update_bbs_lists(dir);  // a second update while one runs does nothing
    // Still 2 and not 4, which shows that the second call started nothing.
    EXPECT_EQ(dir.pending_downloads, 2u);
    finish_update(dir);
    ASSERT_EQ(dir.pending_downloads, 0u);
    // The receiver is dropped at the end of an update.
    EXPECT_FALSE(dir.results);
    std::vector<std::string> lines = dir.status_lines;
    // The downloads finish in no fixed order, so the lines are sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Plain: 2 BBS systems (2 new, 0 changed, 0 removed).",
                                               "Tagged: 2 BBS systems (2 new, 0 changed, 0 removed)."}));
    EXPECT_EQ(dir.lists[0].etag, "\"v1\"");
    EXPECT_EQ(dir.lists[0].lastModified, "Wed, 21 Oct 2015 07:28:00 GMT");
    // The length of a time such as 2024-01-01T00:00:00.000Z.
    EXPECT_EQ(dir.lists[0].updated.size(), 24u);
    // The server sends no ETag for /plain, so that list has none to send back next time.
    EXPECT_TRUE(dir.lists[1].etag.empty());
    EXPECT_EQ(read_text_file(bbs_list_file_path(config.path(), "Tagged")),
              "[Tagged One]\naddress=t1.example\n[Tagged Two]\naddress=t2.example\n");
    auto saved = bbs_file_data_from_text(read_text_file(config.path() / "bbs-directory.json"));
    ASSERT_TRUE(saved);
    // The built-in entry plus two from each of the two lists.
    EXPECT_EQ(saved->entries.size(), 5u);
    EXPECT_FALSE(has_temporary_files(config.path() / "bbs-lists"));
    // The downloads name the program as its update check does.
    EXPECT_EQ(server.requests("agents.log"),
              std::vector<std::string>(2, "Kelvaran-Terminal/1.11.7 (linux)"));

    // Unchanged: the server answers 304 and the cached copy is merged again.
    const std::string first_updated = dir.lists[0].updated;
    update_bbs_lists(dir);
    finish_update(dir);
    EXPECT_NE(std::find(dir.status_lines.begin(), dir.status_lines.end(), "Tagged: not changed since the last update."),
              dir.status_lines.end());
    // A 304 leaves the time of the last real download as it was.
    EXPECT_EQ(dir.lists[0].updated, first_updated);
    // Merging the cached copy again must not add its entries a second time.
    EXPECT_EQ(dir.entries.size(), 5u);
    // The log also holds the first, unconditional request, so the test searches for one line that
    // carries both stored validators.
    bool conditional = false;
    for (const auto& r : server.requests())
        if (r == "/tagged|\"v1\"|Wed, 21 Oct 2015 07:28:00 GMT") conditional = true;
    EXPECT_TRUE(conditional);

    // A changed list is downloaded whole and merged.
    server.set_tagged("[Tagged One]\naddress=t1-moved.example\n[Tagged Three]\naddress=t3.example\n", "\"v2\"");
    // The list still holds the tag "v1" while the server now has "v2", so the conditional request
    // gets a full answer.
    update_bbs_lists(dir);
    finish_update(dir);
    // "Tagged Three" is new, "Tagged One" has another address and "Tagged Two" is missing, which
    // leaves two systems.
    EXPECT_NE(std::find(dir.status_lines.begin(), dir.status_lines.end(),
                        "Tagged: 2 BBS systems (1 new, 1 changed, 1 removed)."),
              dir.status_lines.end());
    EXPECT_EQ(dir.lists[0].etag, "\"v2\"");
    EXPECT_EQ(dir.status.find("Downloading"), std::string::npos);
}

TEST(BbsListDownload, FailuresAndLimits) {
    ListServer server;
    ASSERT_TRUE(server.ready());
    TempFolder cache;
    ListDownloadSettings quick;
    // The server holds /stall open for 120 seconds; this limit ends that case after two.
    quick.max_time = std::chrono::seconds(2);
    struct Case {
        std::string url;
        std::string failure_part;  // empty: the download succeeds
    };
    // /big sends about 16 MB in chunks and without a Content-Length, so the 8 MB limit has to work
    // on the data as it arrives.
    const Case cases[] = {
        {server.url("/missing"), "the server answered 404"},
        {server.url("/big"), "larger than 8 MB"},
        {server.url("/stall"), "timed out"},
        {"-" + server.url("/plain"), "not supported"},  // never read as an option
        {"file:///etc/passwd", "not supported"},
    };
    for (const auto& c : cases) {
        auto result = download_bbs_list(ListSource{"L", c.url, "", "", ""}, cache.path(), false, quick);
        auto* failed = std::get_if<ListFailed>(&result);
        // A successful download would give a null pointer here, so the test stops before reading
        // the text.
        ASSERT_NE(failed, nullptr) << c.url;
        EXPECT_NE(failed->text.find(c.failure_part), std::string::npos) << c.url << ": " << failed->text;
        // Failed downloads have to clean up too, including those cut off halfway.
        EXPECT_FALSE(has_temporary_files(cache.path())) << c.url;
    }
    // A redirect: the validators of the last response count.
    auto redirected = download_bbs_list(ListSource{"L", server.url("/redirect"), "", "", ""}, cache.path(), false, quick);
    auto* got = std::get_if<ListDownloaded>(&redirected);
    ASSERT_NE(got, nullptr);
    // The redirect carries the tag "first-block", but the saved body comes from /tagged, so only
    // that answer's tag may be kept with it.
    EXPECT_EQ(got->etag, "\"v1\"");
    // Validators too long or with control characters are not kept.
    auto bad = download_bbs_list(ListSource{"L", server.url("/badtag"), "", "", ""}, cache.path(), false, quick);
    got = std::get_if<ListDownloaded>(&bad);
    ASSERT_NE(got, nullptr);
    // The server sent a tag of 2000 characters and a date with a control character. The list
    // itself is still accepted; it merely has nothing to make the next request conditional.
    EXPECT_TRUE(got->etag.empty());
    EXPECT_TRUE(got->lastModified.empty());
}

TEST(BbsListDownload, MissingCurlEndsTheUpdate) {
    TempFolder config;
    BbsDirectory dir;
    load_bbs_directory_from(dir, config.path());
    ListDownloadSettings settings;
    // A path inside the new folder, where no such file exists.
    settings.curl_program = (config.path() / "no-such-curl").string();
    update_bbs_lists(dir, settings);
    finish_update(dir);
    ASSERT_EQ(dir.pending_downloads, 0u);
    // One line for each of the two standard lists: a curl that cannot start yields an ordinary
    // failed result, so the count still reaches zero.
    ASSERT_EQ(dir.status_lines.size(), 2u);
    for (const auto& line : dir.status_lines) {
        EXPECT_NE(line.find(": download failed (could not run curl: "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("); the old list was kept.")) << line;
    }
    // Only the built-in entry is there, as before the update.
    EXPECT_EQ(dir.entries.size(), 1u);

    dir.lists.clear();
    update_bbs_lists(dir, settings);
    // With no lists nothing is started, and the status is set at once without polling.
    EXPECT_EQ(dir.status, "There are no lists to update. Press Lists… to add one.");
    EXPECT_EQ(dir.pending_downloads, 0u);
}

TEST(BbsListDownload, ResultsForRemovedListsAreSkipped) {
    TempFolder config;
    BbsDirectory dir;
    load_bbs_directory_from(dir, config.path());
    // Takes the place of real downloads: the test sends the results itself, so their order is
    // fixed.
    auto [sender, receiver] = channel<ListResultMessage>();
    dir.results = std::make_shared<Receiver<ListResultMessage>>(std::move(receiver));
    // Must match the number of messages sent below, since the update ends when this count reaches
    // zero.
    dir.pending_downloads = 2;
    // No list in the directory is called "Gone", as when the user removes one during an update.
    // Its entry X must not be merged.
    sender.send({"Gone", ListDownloaded{"[X]\naddress=x\n", "", ""}});
    sender.send({"Telnet BBS Guide", ListNotModified{}});  // no cached copy: nothing to merge
    // Both messages are already waiting, so a single call takes them and ends the update.
    poll_list_downloads(dir);
    EXPECT_EQ(dir.status, "Gone: skipped.\nTelnet BBS Guide: not changed since the last update.");
    EXPECT_EQ(dir.entries.size(), 1u);
    // The directory is saved at the end even though no entry was added.
    EXPECT_TRUE(fs::exists(config.path() / "bbs-directory.json"));
}

TEST(BbsListDownload, ArgumentsAndHeaderDump) {
    // The address looks like curl's -K option, which reads a configuration file.
    ListSource list{"L", "-K/etc/passwd", "\"e\"", "Wed, 21 Oct 2015 07:28:00 GMT", ""};
    // Without a cached copy the validators are left out although the list has them: a 304 would
    // leave nothing to merge.
    auto fresh = curl_list_arguments(list, "/h", "/d", false);
    EXPECT_EQ(std::find(fresh.begin(), fresh.end(), "-H"), fresh.end());
    ASSERT_GE(fresh.size(), 2u);
    // The address comes last, right after --url, so curl takes it as that option's value and not
    // as an option of its own.
    EXPECT_EQ(fresh[fresh.size() - 2], "--url");
    EXPECT_EQ(fresh.back(), "-K/etc/passwd");
    auto cached = curl_list_arguments(list, "/h", "/d", true);
    EXPECT_NE(std::find(cached.begin(), cached.end(), "If-None-Match: \"e\""), cached.end());
    EXPECT_NE(std::find(cached.begin(), cached.end(), "If-Modified-Since: Wed, 21 Oct 2015 07:28:00 GMT"), cached.end());
    // A line break inside the tag would begin a second header, so none of the arguments may
    // contain the text after it.
    list.etag = "\"e\"\r\nX-Injected: 1";
    auto injected = curl_list_arguments(list, "/h", "/d", true);
    for (const auto& a : injected) EXPECT_EQ(a.find("X-Injected"), std::string::npos);

    struct Case {
        const char* dump;
        const char* etag;
        const char* modified;
    };
    // Each status line starts a new block and drops the values before it, so after a redirect
    // "new" counts and not "old". Header names match in any case, blanks around a value are
    // trimmed, and the later of two equal headers wins. Text without a status line gives nothing.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nETag: \"a\"\r\nLast-Modified: Mon\r\n\r\n", "\"a\"", "Mon"},
        {"HTTP/1.1 301 Moved\r\nETag: \"old\"\r\nLocation: /x\r\n\r\nHTTP/1.1 200 OK\r\nEtag:  \"new\" \r\n\r\n",
         "\"new\"", ""},
        {"HTTP/1.1 200 OK\r\netag: \"1\"\r\nETAG: \"2\"\r\n\r\n", "\"2\"", ""},
        {"garbage without status\n\nETag: x\n", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto [etag, modified] = parse_response_headers(c.dump);
        EXPECT_EQ(etag, c.etag) << c.dump;
        EXPECT_EQ(modified, c.modified) << c.dump;
    }
}

}  // namespace
}  // namespace kv
