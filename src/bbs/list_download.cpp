/*
 * Updates the BBS lists by running curl once per list, each on a detached thread, and merges the
 * results into the directory. update_bbs_lists sets up a channel and the count of pending
 * downloads, then starts the threads, which work from their job and do not touch the directory.
 * Each sends one message, and poll_list_downloads, called again and again, takes the messages and
 * does the merging. The message that brings the count to zero ends the update: it drops the
 * receiver, writes the directory and joins the lines into the status.
 */
#include "bbs/list_download.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "bbs/list_merge.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "core/wake.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace kv {
namespace fs = std::filesystem;

namespace {

// With the arguments from curl_list_arguments, out holds just the HTTP status code and err holds
// curl's error message; the body goes to a file.
struct CurlRun {
    int exit_code = 0;
    bool too_large = false;  // stopped because the download file passed the limit
    std::string out;
    std::string err;
};

// An empty file gives an empty string; no value means that the file could not be opened.
std::optional<std::string> read_bytes(const fs::path& path, std::string* error = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = os_error_text(errno);
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Close-on-exec keeps these ends out of programs started by other threads at the same time; a
// stray copy of a write end would hold back the end of the stream that run_curl waits for.
bool open_pipe(UniqueFd& r, UniqueFd& w) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    r.reset(p[0]);
    w.reset(p[1]);
    return true;
}

// A missing file counts as 0 bytes, which is the normal case until curl has created it.
std::uint64_t file_size_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Runs curl, reading its two output streams and watching the size of the
// download file: curl's own size limit does not hold for a response without a
// length (chunked), so it is stopped here once the file passes the limit.
std::expected<CurlRun, std::string> run_curl(const ListDownloadSettings& settings, std::vector<std::string> args,
                                             const fs::path& download_path) {
    UniqueFd out_r, out_w, err_r, err_w;
    if (!open_pipe(out_r, out_w) || !open_pipe(err_r, err_w)) return std::unexpected(last_os_error());
    LaunchPlan plan;
    plan.program = settings.curl_program;
    args.insert(args.begin(), settings.curl_program);
    plan.argv = std::move(args);
    plan.stdout_fd = out_w.get();
    plan.stderr_fd = err_w.get();
    auto pid = spawn_program(plan);
    if (!pid) return std::unexpected(pid.error());
    // The parent must give up its write ends, or the reads would never report the end of the
    // stream and the loop would not finish.
    out_w.reset();
    err_w.reset();

    CurlRun run;
    // curl ends itself after max_time; this only guards against a curl that does not.
    const auto deadline = std::chrono::steady_clock::now() + settings.max_time + std::chrono::seconds(15);
    char buf[16384];
    bool killed = false;
    // Runs until both streams have ended. After a kill it goes on, so output still in the pipes is
    // collected, and killed keeps the signal from being sent twice.
    while (out_r.valid() || err_r.valid()) {
        if (!killed && file_size_of(download_path) > settings.max_bytes) {
            run.too_large = true;
            killed = true;
            ::kill(*pid, SIGKILL);
        }
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            killed = true;
            ::kill(*pid, SIGKILL);
        }
        pollfd fds[2];
        // Only open streams are put in fds, packed from the front; an index of -1 tells drain that
        // its stream is already closed.
        int n = 0, out_i = -1, err_i = -1;
        if (out_r.valid()) { out_i = n; fds[n++] = {out_r.get(), POLLIN, 0}; }
        if (err_r.valid()) { err_i = n; fds[n++] = {err_r.get(), POLLIN, 0}; }
        // The timeout of 50 ms brings the loop back to the size and deadline tests even while curl
        // prints nothing.
        const int pr = ::poll(fds, static_cast<nfds_t>(n), 50);
        if (pr < 0 && errno != EINTR) break;
        auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0) {
                // Output past the cap is still read but thrown away, because a full pipe would
                // block curl. The test comes before the append, so sink can end up to one buffer
                // larger, at most 65535 + 16384 bytes.
                if (sink.size() < 65536) sink.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // Only the end of the stream or a real error closes it; an interrupted read is
                // tried again on the next round.
                fd.reset();
            }
        };
        if (pr > 0) {
            drain(out_i, out_r, run.out);
            drain(err_i, err_r, run.err);
        }
    }
    int status = 0;
    // Collects the child so that it does not stay behind as a zombie, and repeats the wait when a
    // signal interrupts it.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = exit_code_from_wait_status(status);
    // curl can write its last bytes and exit between two size tests, so the finished file is
    // measured once more.
    if (!run.too_large && file_size_of(download_path) > settings.max_bytes) run.too_large = true;
    return run;
}

bool has_control(std::string_view text) {
    for (char32_t cp : to_u32(text))
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return true;
    return false;
}

}  // namespace

std::string usable_validator(std::string_view value) {
    // A validator that is too long is dropped, not shortened, since a cut one would no longer
    // match what the server sent. An empty result means there is none, and the request then goes
    // out without that header.
    if (value.size() > kMaxValidatorBytes || !is_valid_utf8(value) || has_control(value)) return {};
    return std::string(value);
}

std::vector<std::string> curl_list_arguments(const ListSource& list, const fs::path& header_path,
                                             const fs::path& download_path, bool cached,
                                             const ListDownloadSettings& settings) {
    // The body goes to download_path and the headers to header_path, which leaves standard output
    // to the status code from "-w". "-L" follows redirects, with "--proto" keeping them to http
    // and https.
    std::vector<std::string> args = {"-sS",
                                     "-L",
                                     "--proto",
                                     "=http,https",
                                     "--max-time",
                                     std::to_string(settings.max_time.count()),
                                     "--max-filesize",
                                     std::to_string(settings.max_bytes),
                                     "-A",
                                     user_agent(),
                                     "-w",
                                     "%{http_code}",
                                     "-D",
                                     header_path.string(),
                                     "-o",
                                     download_path.string()};
    // A 304 answer carries no body, so the conditional headers are sent only when a cached file is
    // there to stand in for it.
    if (cached) {
        const std::string etag = usable_validator(list.etag);
        const std::string modified = usable_validator(list.lastModified);
        if (!etag.empty()) args.insert(args.end(), {"-H", "If-None-Match: " + etag});
        if (!modified.empty()) args.insert(args.end(), {"-H", "If-Modified-Since: " + modified});
    }
    // As the value of "--url" the address is not read as an option, even if it starts with "-".
    args.insert(args.end(), {"--url", list.url});
    return args;
}

std::pair<std::string, std::string> parse_response_headers(std::string_view dump) {
    std::string text;
    text.reserve(dump.size());
    for (std::size_t i = 0; i < dump.size(); ++i) {
        // Turning CR LF into LF makes the blank line after each header block a plain "\n\n", which
        // the search below relies on.
        if (dump[i] == '\r' && i + 1 < dump.size() && dump[i + 1] == '\n') continue;
        text.push_back(dump[i]);
    }
    std::string_view last;
    std::string_view rest = text;
    while (true) {
        const std::size_t blank = rest.find("\n\n");
        std::string_view part = rest.substr(0, blank);
        // With redirects the dump holds one block per response, and the last one belongs to the
        // body that was saved. After a 301 and a 200, only the validators of the 200 are read.
        if (part.starts_with("HTTP/")) last = part;
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 2);
    }
    std::string etag, modified;
    while (!last.empty()) {
        const std::size_t nl = last.find('\n');
        std::string_view line = last.substr(0, nl);
        last = nl == std::string_view::npos ? std::string_view{} : last.substr(nl + 1);
        const std::size_t colon = line.find(':');
        // Skips the status line, such as "HTTP/1.1 200 OK". Other lines are split at their first
        // colon, so the colons in a time like 10:20:30 stay in the value.
        if (colon == std::string_view::npos) continue;
        const std::string name = ascii_lower(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        if (name == "etag") etag = usable_validator(value);
        else if (name == "last-modified") modified = usable_validator(value);
    }
    return {etag, modified};
}

ListDownloadResult download_bbs_list(const ListSource& list, const fs::path& folder, bool cached,
                                     const ListDownloadSettings& settings) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ListFailed{"cannot create " + folder.string() + ": " + ec.message()};
    const std::string id = new_bbs_id(list.name);
    const fs::path download_path = folder / (".download-" + id);
    const fs::path header_path = folder / (".headers-" + id);
    // Removes both temporary files on every way out of the function. Errors are ignored, as curl
    // may have failed before creating them.
    struct Cleanup {
        fs::path a, b;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove(a, ignored);
            fs::remove(b, ignored);
        }
    } cleanup{download_path, header_path};

    auto run = run_curl(settings, curl_list_arguments(list, header_path, download_path, cached, settings),
                        download_path);
    if (!run) return ListFailed{"could not run curl: " + run.error()};
    const std::string out(trim(utf8_lossy(run->out)));
    std::uint32_t status = 0;
    // The whole output must be one number; anything else counts as status 0, the same as the "000"
    // curl prints when it got no response.
    if (auto [end, e] = std::from_chars(out.data(), out.data() + out.size(), status);
        e != std::errc{} || end != out.data() + out.size())
        status = 0;

    // Tested first, because a curl that was killed for size leaves no useful status or error text.
    if (run->exit_code == 63 || run->too_large) return ListFailed{"larger than 8 MB"};
    if (status == 304) return ListNotModified{};
    if (run->exit_code != 0 || status != 200) {
        // An answer such as 404 is reported by its number even though curl itself exits with 0. A
        // status of 200 with a failed exit, as when a transfer breaks off, goes on to curl's own
        // message.
        if (status != 200 && status != 0) return ListFailed{"the server answered " + std::to_string(status)};
        const std::string err(trim(utf8_lossy(run->err)));
        if (!err.empty()) return ListFailed{err};
        return ListFailed{"curl failed (" + std::to_string(run->exit_code) + ")"};
    }
    std::string error;
    auto bytes = read_bytes(download_path, &error);
    if (!bytes) return ListFailed{"cannot read the download: " + error};
    if (bytes->size() > settings.max_bytes) return ListFailed{"larger than 8 MB"};
    // A header file that cannot be read is no failure; it only leaves both validators empty, so
    // the next download is unconditional.
    auto [etag, modified] = parse_response_headers(read_bytes(header_path).value_or(std::string()));
    return ListDownloaded{std::move(*bytes), std::move(etag), std::move(modified)};
}

void run_list_download(ListDownloadJob job) {
    ListDownloadResult result = download_bbs_list(job.list, job.folder, job.cached, job.settings);
    // The result is sent before the wake-up, so it is already waiting when the woken interface
    // polls.
    job.results.send({job.list.name, std::move(result)});
    wake_ui();
}

void update_bbs_lists(BbsDirectory& dir, const ListDownloadSettings& settings) {
    load_bbs_directory(dir);
    // While an update runs, another request does nothing; starting over would replace the receiver
    // that the running threads report to.
    if (dir.pending_downloads != 0) return;
    dir.status_lines.clear();
    if (dir.lists.empty()) {
        dir.status = "There are no lists to update. Press Lists… to add one.";
        return;
    }
    dir.status = "Downloading…";
    auto [sender, receiver] = channel<ListResultMessage>();
    dir.results = std::make_shared<Receiver<ListResultMessage>>(std::move(receiver));
    // Set before the first thread starts, to one message per list. The update ends only when all
    // have arrived, so each path below has to send exactly one.
    dir.pending_downloads = static_cast<std::uint32_t>(dir.lists.size());
    const fs::path folder = dir.config_folder / kBbsListsFolder;
    for (const ListSource& list : dir.lists) {
        std::error_code ec;
        ListDownloadJob job{list, folder, fs::is_regular_file(bbs_list_file_path(dir.config_folder, list.name), ec),
                            sender, settings};
        auto thread = spawn_thread("bbs-list", [job]() mutable { run_list_download(std::move(job)); });
        if (thread) {
            // Nothing joins these threads; their end is known only through the message they send.
            thread->detach();
        } else {
            // A list whose download cannot start still reports, so the update ends.
            sender.send({list.name, ListFailed{"could not start the download: " + thread.error()}});
        }
    }
}

void poll_list_downloads(BbsDirectory& dir) {
    if (!dir.results) return;
    while (auto message = dir.results->try_recv()) {
        auto& [name, result] = *message;
        auto list = std::find_if(dir.lists.begin(), dir.lists.end(), [&](const ListSource& l) { return l.name == name; });
        std::string line;
        // The lists can change while downloads run, so a result may arrive for a name that is no
        // longer there; it still counts towards the end of the update.
        if (list == dir.lists.end()) {
            line = quoted_part(name) + ": skipped.";
        } else if (std::holds_alternative<ListNotModified>(result)) {
            // There are no new bytes in this case, so the cached file is merged instead, and the
            // line the merge returns is not used.
            if (auto cached = read_bytes(bbs_list_file_path(dir.config_folder, name)))
                merge_downloaded_list(dir, name, *cached);
            line = quoted_part(name) + ": not changed since the last update.";
        } else if (auto* failed = std::get_if<ListFailed>(&result)) {
            line = quoted_part(name) + ": download failed (" + quoted_part(failed->text) + "); the old list was kept.";
        } else {
            auto& got = std::get<ListDownloaded>(result);
            line = merge_downloaded_list(dir, name, got.bytes);
            // The merge may not move lists, so the iterator still holds.
            if (write_file_atomically(bbs_list_file_path(dir.config_folder, name), got.bytes)) {
                // The validators must describe the file on disk, because a later 304 makes the
                // code fall back on that file.
                list->etag = got.etag;
                list->lastModified = got.lastModified;
            } else {
                // The new bytes were merged but not stored, so without validators the next request
                // fetches the whole list again.
                list->etag.clear();
                list->lastModified.clear();
            }
            list->updated = format_utc_time(std::chrono::system_clock::now());
        }
        dir.status_lines.push_back(std::move(line));
        dir.view_dirty = true;
        const std::uint32_t before = dir.pending_downloads;
        if (before > 0) --dir.pending_downloads;
        // Counts down from the value before the decrement: with three lists the messages see 3, 2
        // and 1, and the one that sees 1 finishes. The test above keeps the unsigned counter from
        // wrapping below zero.
        if (before <= 1) {
            // The loop condition uses dir.results, so after this reset the function has to return
            // without another round.
            dir.results.reset();
            // Written before the lines are joined, so a failure to save shows up in the final
            // status too.
            if (!write_bbs_directory(dir)) dir.status_lines.push_back(dir.problem);
            std::string joined;
            for (std::size_t i = 0; i < dir.status_lines.size(); ++i) {
                if (i) joined += "\n";
                joined += dir.status_lines[i];
            }
            dir.status = std::move(joined);
            return;
        }
    }
}

}  // namespace kv
