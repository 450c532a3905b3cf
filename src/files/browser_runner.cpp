/*
 * Carries out browser commands through operations supplied by the caller and reports the results
 * as events. run_browser_command picks the CommandRunner handler for the command; the handlers
 * that change the server's side finish in outcome, which sends the result and then lists the
 * current folder again. download_item is the recursive copy of a file or folder to the local disk,
 * built on the caller's listing and file steps. The other functions send single events or read
 * facts, names and bytes of local files.
 */
#include "files/browser_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/text.hpp"

namespace kv {

namespace {

void send_listing(const BrowserEvents& events, const std::string& folder, FolderListing listing) {
    // The note has to be made before the entries are moved out of the listing.
    std::string note = listing_note(listing);
    send_worker_event(events, BrowserEvent{BrowserEvent::Listing{folder, std::move(listing.entries), std::move(note)}});
}

void send(const BrowserEvents& events, BrowserEvent::Done done) { send_worker_event(events, BrowserEvent{std::move(done)}); }
void send(const BrowserEvents& events, BrowserEvent::Failed failed) {
    send_worker_event(events, BrowserEvent{std::move(failed)});
}

// At least four octal digits, padded with zeros: 420 gives "0644".
std::string mode_text(std::uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Applies the operation to each item in turn and stops at the first failure.
template <typename Items, typename Operation>
std::optional<std::string> first_failure(const Items& items, Operation operation) {
    // Items before the failing one stay done and the later ones are not tried. An empty list
    // counts as success.
    for (const auto& item : items)
        if (auto done = operation(item); !done) return done.error();
    return std::nullopt;
}

// Has one call operator for each alternative of the command, as std::visit requires. It holds
// references only, so it must not outlive the call that made it.
struct CommandRunner {
    const BrowserOperations& ops;
    std::string& current;
    const BrowserEvents& events;

    // The command's result, then the folder listed again. A listing that
    // fails after it does not take the result's place: the status keeps
    // what the command did (a file placed, a copy kept) and adds why the
    // folder could not be listed.
    void outcome(const std::optional<std::string>& failure, std::string done_text) {
        // Kept in a variable because the text may be sent twice: now, and again if the listing
        // below fails.
        std::string result = failure ? *failure : std::move(done_text);
        if (failure)
            send(events, BrowserEvent::Failed{result});
        else
            send(events, BrowserEvent::Done{result});
        // A flag still set from a cancelled upload could otherwise stop the listing that follows.
        if (ops.cancel) ops.cancel->store(false);
        // If this fails, the window gets a second status event, so a Done can be followed by a
        // Failed.
        auto listing = ops.list(current);
        if (listing)
            send_listing(events, current, std::move(*listing));
        else
            send(events, BrowserEvent::Failed{with_notes(std::move(result),
                                                          {"Listing the folder again failed: " + listing.error()})});
    }

    void operator()(const BrowserCommand::List& c) {
        auto listing = ops.list(c.folder);
        if (!listing) return send(events, BrowserEvent::Failed{listing.error()});
        // Changed only once the listing has worked, so after a failure outcome still lists the
        // last folder that could be opened.
        current = c.folder;
        send_listing(events, c.folder, std::move(*listing));
    }
    // Changes nothing on the server, so it reports its result directly instead of through outcome
    // and its new listing.
    void operator()(const BrowserCommand::Download& c) {
        TransferTotals totals;
        for (const auto& item : c.items) {
            auto done = ops.download(item, c.local_folder, totals);
            // The first failure ends the whole command. The notes gathered from earlier items go
            // with the error so that they are not lost.
            if (!done) return send(events, BrowserEvent::Failed{with_notes(map_cancelled(done.error()), totals.notes)});
        }
        send(events, BrowserEvent::Done{format_transfer_summary(totals, "Downloaded", " to " + c.local_folder.string())});
    }
    void operator()(const BrowserCommand::Upload& c) {
        TransferTotals totals;
        // One totals object serves all the paths, so the summary covers the whole upload.
        auto failure = first_failure(c.paths, [&](const auto& path) { return ops.upload(path, c.remote_folder, totals); });
        if (failure) failure = with_notes(map_cancelled(*failure), totals.notes);
        outcome(failure, failure ? std::string() : format_transfer_summary(totals, "Uploaded", ""));
    }
    void operator()(const BrowserCommand::MakeFolder& c) {
        auto made = ops.make_folder(c.path);
        outcome(made ? std::nullopt : std::optional(made.error()), "Made folder " + c.path);
    }
    void operator()(const BrowserCommand::Rename& c) {
        auto renamed = ops.rename(c.from, c.to);
        outcome(renamed ? std::nullopt : std::optional(renamed.error()), "Renamed");
    }
    void operator()(const BrowserCommand::Delete& c) {
        // Items deleted before a failure stay deleted; the listing sent by outcome then shows what
        // is left.
        auto failure =
            first_failure(c.items, [&](const TransferItem& item) { return ops.delete_tree(item.path, item.is_dir); });
        outcome(failure, "Deleted " + std::to_string(c.items.size()) + " item(s)");
    }
    void operator()(const BrowserCommand::SetPermissions& c) {
        auto failure =
            first_failure(c.paths, [&](const std::string& path) { return ops.set_permissions(path, c.mode); });
        outcome(failure, "Permissions set to " + mode_text(c.mode) + " on " + std::to_string(c.paths.size()) +
                             " item(s)");
    }
};

// local_folder / name, when that stays under root (the folder the user chose).
std::optional<std::filesystem::path> local_child(const std::filesystem::path& root,
                                                 const std::filesystem::path& local_folder, const std::string& name) {
    // An absolute name would replace local_folder here instead of being added to it, which the
    // check below catches as well.
    std::filesystem::path joined = local_folder / name;
    std::filesystem::path inside = joined.lexically_normal().lexically_relative(root.lexically_normal());
    // Works on the text of the paths alone. Under the root /data/in, the name ".." gives a
    // relative path that starts with ".." and is refused, while a/b passes. Empty means that no
    // relative path exists, and "." is the root itself.
    if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
    return joined;
}

// Why a folder whose listing is not whole is not copied.
std::string incomplete_folder(const std::string& server_path, const FolderListing& listing) {
    // Made with its default values only to quote the limits in the message; the shift by 20 turns
    // bytes into MiB.
    const ListingLimits limits;
    std::string text = "Stopped at " + quoted_part(server_path) + ": ";
    if (listing.cut)
        return text + "its listing was cut (at " + std::to_string(limits.entries) + " entries or " +
               std::to_string(limits.bytes >> 20) + " MiB), so the folder cannot be copied whole.";
    return text + std::to_string(listing.left_out) + " entry(s) in it have names longer than " +
           std::to_string(limits.name_bytes) + " bytes, which no local folder can store.";
}

// Copies depth first and returns the first error through all levels, leaving what was already
// written in place. local_folder moves down with each level while root stays the same, so every
// target is checked against the folder the user chose.
std::expected<void, std::string> download_below(const DownloadSteps& steps, const std::string& server_path,
                                                bool is_dir, const std::filesystem::path& root,
                                                const std::filesystem::path& local_folder, unsigned depth,
                                                const CancelFlag& cancel, TransferTotals& totals) {
    // The local name comes from the server's path, so it has to pass both checks before anything
    // is created on disk.
    auto name = safe_file_name(server_path);
    if (!name) return std::unexpected("Unsafe file name: " + quoted_part(server_path));
    auto target = local_child(root, local_folder, *name);
    if (!target) return std::unexpected("Unsafe file name: " + quoted_part(server_path));
    // Files return before the depth check, so the limit counts folders only: a file in the deepest
    // allowed folder is still copied.
    if (!is_dir) return steps.file(server_path, *name, local_folder, totals);
    if (depth >= kDownloadDepthLimit)
        return std::unexpected("Stopped at " + quoted_part(server_path) + ": folders nested more than " +
                               std::to_string(kDownloadDepthLimit) + " deep (does a folder contain itself?)");
    std::error_code ec;
    // A folder that already exists is no error, so a download can go into one left by an earlier
    // copy.
    std::filesystem::create_directories(*target, ec);
    if (ec) return std::unexpected(quoted_part(target->string()) + ": " + os_error_text(ec.value()));
    auto listing = steps.list(server_path);
    if (!listing) return std::unexpected(listing.error());
    // Refused before any entry is copied, so a partial folder is not taken for a whole one. The
    // local folder has been made by then and stays.
    if (listing->left_out != 0 || listing->cut) return std::unexpected(incomplete_folder(server_path, *listing));
    for (const auto& entry : listing->entries) {
        // Checked before each entry, so a cancelled walk starts no further file or folder.
        if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
        if (steps.skipped_link(entry)) {
            // Counted for the summary and passed over; a skipped link does not fail the folder.
            ++totals.links_skipped;
            continue;
        }
        // The local folder just made becomes the parent for the entry, one level deeper.
        auto done = download_below(steps, join_remote_path(server_path, entry.name), entry.is_dir, root, *target,
                                   depth + 1, cancel, totals);
        if (!done) return done;
    }
    return {};
}

}  // namespace

void run_browser_command(const BrowserOperations& operations, std::string& current, const BrowserEvents& events,
                         const BrowserCommand& command) {
    // current is passed by reference, so a List command changes the caller's string for the
    // commands after it.
    std::visit(CommandRunner{operations, current, events}, command.value);
}

// Unlike outcome, leaves the cancel flag alone and sends one event only: the listing or the
// failure.
void refresh_listing(const BrowserOperations& operations, const std::string& folder, const BrowserEvents& events) {
    auto listing = operations.list(folder);
    if (listing)
        send_listing(events, folder, std::move(*listing));
    else
        send(events, BrowserEvent::Failed{listing.error()});
}

std::expected<void, std::string> download_item(const DownloadSteps& steps, const std::string& server_path, bool is_dir,
                                               const std::filesystem::path& local_folder, const CancelFlag& cancel,
                                               TransferTotals& totals) {
    // The chosen folder is both the root that limits every target and the first folder to write
    // into.
    return download_below(steps, server_path, is_dir, local_folder, local_folder, 0, cancel, totals);
}

void send_log(const BrowserEvents& events, std::string text) {
    send_worker_event(events, BrowserEvent{BrowserEvent::Log{std::move(text)}});
}

void send_disconnected(const BrowserEvents& events, std::string reason) {
    send_worker_event(events, BrowserEvent{BrowserEvent::Disconnected{std::move(reason)}});
}

std::expected<std::vector<std::filesystem::path>, std::string> sorted_children(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::filesystem::path> children;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(folder.string() + ": " + os_error_text(ec.value()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        children.push_back(it->path());
    }
    // A directory iterator gives entries in no particular order; sorting makes the order
    // repeatable.
    std::sort(children.begin(), children.end());
    return children;
}

bool is_link_to_folder(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself and is_directory at what it points to, so a plain
    // folder and a broken link both give false.
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) &&
           std::filesystem::is_directory(path, ec);
}

std::optional<LocalFileFacts> local_file_facts(int fd) {
    struct stat st {};
    // Asks through the open descriptor, so the size and time belong to the file being read even if
    // its path now names another one.
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return LocalFileFacts{static_cast<std::uint64_t>(st.st_size),
                          TimeStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                    static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}};
}

// Gives 0 at the end of the file and may give less than the buffer holds, so a caller has to go on
// reading until 0.
std::expected<std::size_t, std::string> read_local(int fd, std::span<std::uint8_t> buffer) {
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any byte arrived, so it is tried again rather than
        // reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error());
        return static_cast<std::size_t>(n);
    }
}

}  // namespace kv
