/*
 * Runs one FTP browser session from start to end. run_ftp_worker connects, has the certificate
 * decided, logs in, sends the first listing and then takes commands one at a time until the
 * command channel closes or the connection is lost. The operations it hands to the browser runner
 * work by reference on its one FtpSession and its one FtpUploadFolders, so both must outlive them.
 * Transfers in either direction go through a ".part" file that gets the real name only once the
 * data is complete. FtpUploadFolders remembers what folders hold during a command, to spare
 * uploads a question to the server for each new file.
 */
#include "files/ftp_worker.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "certs/known_certificates.hpp"
#include "certs/server_certificate.hpp"
#include "core/text.hpp"
#include "files/browser_runner.hpp"
#include "files/part_file.hpp"
#include "ssh/sftp_wire.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the worker waits for a command before it sends NOOP, which shows whether the control
// connection still answers.
constexpr auto kIdleProbe = 25s;
constexpr auto kProgressEvery = 150ms;

// The server as every window of it names it: the address and port of the
// control connection.
std::string ftp_server_name(const FtpSession& session) {
    // Numeric forms are asked for, so no reverse lookup is made, and two host names that lead to
    // the same address and port give the same server name. upload_ftp_item relies on that when it
    // claims a target.
    char host[NI_MAXHOST] = "";
    char port[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&session.peer), session.peer_length, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "ftp://" + ascii_lower(session.host);
    // The brackets go round every host, since an IPv6 address has colons of its own that would run
    // into the one before the port.
    return "ftp://[" + std::string(host) + "]:" + port;
}

// Progress of one file, at most once every 150 ms.
class ProgressMeter {
public:
    // `done` starts at the bytes a resumed part already has. The clock starts now, so the first
    // event comes only after a full interval; callers send the opening Progress event themselves.
    // `events` is kept by reference and must outlive the meter.
    ProgressMeter(const BrowserEvents& events, std::string name, std::uint64_t done, std::uint64_t total)
        : events_(events), name_(std::move(name)), done_(done), total_(total), last_(Clock::now()) {}

    void add(std::uint64_t bytes) {
        done_ += bytes;
        auto now = Clock::now();
        if (now - last_ > kProgressEvery) {
            // The total is raised to the bytes done when it is unknown (0) or the file has grown:
            // total 0 with 65536 bytes done is sent as 65536 of 65536, never as more than the
            // whole.
            send_worker_event(events_, BrowserEvent{BrowserEvent::Progress{name_, done_, std::max(total_, done_)}});
            last_ = now;
        }
    }

private:
    const BrowserEvents& events_;
    std::string name_;
    std::uint64_t done_, total_;
    Clock::time_point last_;
};

// Some servers' MLSD reports a link to a folder as a folder ("type=dir").
// Their LIST says "l", so where MLSD is spoken a folder about to be emptied
// is looked up there first: a link is removed as a link, and what it points
// to is never emptied.
void mark_links(FtpSession& session, std::string_view folder, std::vector<RemoteEntry>& entries) {
    // Without MLSD the entries come from LIST already, so a second listing would add nothing.
    if (!session.use_mlsd) return;
    auto plain = ftp_list_plain(session, folder);
    if (!plain) return;
    // Sets is_link and never clears it, and leaves is_dir alone: an entry can end up with both
    // set, so callers must test is_link before they treat an entry as a folder.
    for (RemoteEntry& entry : entries)
        for (const RemoteEntry& seen : plain->entries)
            if (seen.is_link && seen.name == entry.name) entry.is_link = true;
}

// Who the certificate names, who signed it and when it is valid, one line
// each, as the question and the warning show them.
std::string certificate_summary(const std::vector<std::uint8_t>& der, const std::string& key) {
    // A certificate that cannot be read gives the reason as its summary, so the question or
    // warning around it is still shown.
    auto read = read_server_certificate(der, key);
    if (!read) return read.error() + "\n";
    const ServerCertificate& c = read->first;
    std::string text = "Issued to: " + c.subject + "\nIssued by: " + c.issuer + "\nValid: " + c.validity + "\n";
    if (c.problem) text += *c.problem + "\n";
    return text;
}

// Answers ftp_connect's question about the certificate in one of three ways: a known fingerprint
// goes on silently, a changed one is refused without asking, and an unknown one is put to the
// user. It keeps references to the inputs and the answers channel, so it must not outlive either.
class CertificateDecider {
public:
    CertificateDecider(const FtpWorkerInputs& inputs, std::string host, std::uint16_t port, std::string key,
                       Receiver<std::string>& answers)
        : inputs_(inputs), host_(std::move(host)), port_(port), key_(std::move(key)), answers_(answers) {}

    bool operator()(const std::vector<std::uint8_t>& der) {
        std::string fingerprint = certificate_fingerprint(der);
        auto check = check_known_certificate(inputs_.certificates, host_, port_, fingerprint);
        if (std::holds_alternative<CertificateKnown>(check)) return true;
        // A changed certificate cannot be accepted from the prompt. The user has to remove the
        // stored line first, after which the next connection meets the unknown case below.
        if (auto* changed = std::get_if<CertificateChanged>(&check)) {
            send_log(inputs_.events, "WARNING: the certificate of " + key_ +
                                    " has changed since it was accepted. Someone may be intercepting the "
                                    "connection, so it was refused.\nAccepted: " +
                                    changed->accepted + "\nNow:      " + fingerprint +
                                    "\nIf the server's certificate was replaced on purpose, remove the line for " +
                                    key_ + " from " + inputs_.certificates.string() + " and connect again.\n" +
                                    "The certificate the server presents now:\n" + certificate_summary(der, key_));
            return false;
        }
        send_log(inputs_.events, "The certificate of " + key_ + " is not known yet.\n" + certificate_summary(der, key_) +
                                "Fingerprint (SHA-256): " + fingerprint +
                                "\nCheck it with the server's administrator before you trust it.\nTrust this "
                                "certificate and connect (yes/no)? ");
        // Blocks the worker, in the middle of connecting, until the window answers. No answer
        // counts as a refusal.
        auto answer = read_answer(answers_);
        if (!answer) return false;
        std::string word = ascii_lower(trim(*answer));
        // Only "yes" or "y" goes on, whatever the letter case and with blanks around it: " Yes "
        // becomes "yes". An empty line refuses.
        if (word != "yes" && word != "y") return false;
        // Failing to store the fingerprint does not undo the user's yes: the error is logged and
        // this connection goes on.
        if (auto added = add_known_certificate(inputs_.certificates, host_, port_, fingerprint); !added)
            send_log(inputs_.events, added.error() + "\n");
        return true;
    }

private:
    const FtpWorkerInputs& inputs_;
    std::string host_;
    std::uint16_t port_;
    std::string key_;
    Receiver<std::string>& answers_;
};

// The browser's operations over one FTP session.
BrowserOperations ftp_operations(FtpSession& session, const BrowserEvents& events, const CancelFlag& cancel,
                                 FtpUploadFolders& folders) {
    // The lambdas keep references to the session, events, cancel flag and folder memory, so the
    // returned operations are valid only while the caller's objects stay where they are.
    BrowserOperations ops;
    ops.list = [&session, &folders](const std::string& folder) {
        auto listing = list_ftp_folder(session, folder);
        // Browsing feeds the size memory too: a folder the user has opened and that proved large
        // is then not listed again just to help an upload (see FtpUploadFolders::holds).
        if (listing) folders.saw(folder, listing->entries.size());
        return listing;
    };
    ops.download = [&session, &events, &cancel](const TransferItem& item, const std::filesystem::path& local_folder,
                                                TransferTotals& totals) {
        return download_ftp_item(session, item.path, item.is_dir, local_folder, events, cancel, totals);
    };
    ops.upload = [&session, &events, &cancel, &folders](const std::filesystem::path& path,
                                                        const std::string& remote_folder, TransferTotals& totals) {
        return upload_ftp_item(session, path, remote_folder, events, cancel, totals, folders);
    };
    ops.make_folder = [&session](const std::string& path) { return ftp_make_dir(session, path); };
    ops.rename = [&session](const std::string& from, const std::string& to) { return ftp_rename(session, from, to); };
    ops.delete_tree = [&session](const std::string& path, bool is_dir) {
        return ftp_delete_tree(session, path, is_dir);
    };
    ops.set_permissions = [&session](const std::string& path,
                                     std::uint32_t mode) -> std::expected<void, std::string> {
        // The hint is added because changing the mode is a SITE extension and no part of basic
        // FTP, so a refusal often says nothing about the file itself.
        if (auto changed = ftp_chmod(session, path, mode); !changed)
            return std::unexpected(changed.error() + " (not every FTP server can change permissions)");
        return {};
    };
    return ops;
}

// Logs in; false when the worker has to end (the events are sent).
bool log_in(FtpSession& session, const std::string& user, const std::string& host, bool anonymous,
            const std::optional<std::string>& stored_password, const BrowserEvents& events,
            Receiver<std::string>& answers) {
    auto needs_password = ftp_user(session, user);
    if (!needs_password) {
        send_disconnected(events, needs_password.error());
        return false;
    }
    // Some servers let a user in by name alone; sending PASS then would be out of order.
    if (!*needs_password) return true;
    // The first password tried is the stored one if it is not empty, else the customary
    // placeholder for an anonymous login. With neither, it stays unset and the loop asks the user.
    std::optional<std::string> password;
    if (stored_password && !stored_password->empty())
        password = *stored_password;
    else if (anonymous)
        password = "anonymous@";
    // Three tries in all, and a stored password uses up one. If it is refused in round 0, the user
    // is asked in rounds 1 and 2, and a refusal in round 2 ends the login.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool typed = false;
        if (!password) {
            send_log(events, "Password for " + user + "@" + host + ": ");
            password = read_answer(answers);
            // Without an answer the login ends here with no disconnected event.
            if (!password) return false;
            typed = true;
        }
        auto accepted = ftp_pass(session, *password);
        if (!accepted) {
            send_disconnected(events, accepted.error());
            return false;
        }
        if (*accepted) {
            // Sent only after the server has accepted it, so a mistyped password is never passed
            // on. Stored and anonymous ones are left out, since the user did not type them here.
            if (typed && !anonymous)
                send_worker_event(events, BrowserEvent{BrowserEvent::Ask{user, *password}});
            return true;
        }
        // Taken now, because the USER command further down brings a new reply.
        std::string reason = quoted_part(first_reply_line(session.last_reply));
        if (attempt == 2) {
            send_disconnected(events, "Login failed: the server refused the user name or password (" + reason + ").");
            return false;
        }
        // After a typed password the line break ends the prompt's line; otherwise no prompt was
        // shown and the text says which password failed.
        send_log(events, std::string(typed ? "\n" : "The saved password was not accepted. ") +
                        "The server refused the user name or password (" + reason + ").\n");
        // Forces a prompt in the next round, so a refused password is not sent again by itself.
        password.reset();
        // FTP accepts PASS only right after USER, so each new try has to begin with the user name
        // again.
        auto again = ftp_user(session, user);
        if (!again) {
            send_disconnected(events, again.error());
            return false;
        }
        if (!*again) return true;
    }
    return false;
}

}  // namespace

// Waits for one line from the window, for the certificate question as well as the password. Only
// line ends are cut off, because blanks may belong to a password. An empty line is an answer;
// nullopt means that none will come.
std::optional<std::string> read_answer(Receiver<std::string>& answers) {
    auto line = answers.recv();
    if (!line) return std::nullopt;
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    return line;
}

namespace {

// Linear search over pairs kept in a vector, whose order callers use as age. Folders match by
// exact text, so "/a" and "/a/" count as two. Gives end() when the folder is absent.
template <class Value>
auto folder_in(std::vector<std::pair<std::string, Value>>& pairs, const std::string& folder) {
    return std::ranges::find_if(pairs, [&](const auto& pair) { return pair.first == folder; });
}

// The sizes of this many folders are kept, the most recently listed.
constexpr std::size_t kFolderSizesKept = 64;

}  // namespace

// Between two commands anyone may have changed the folders, so remembered names last for one
// command only. The sizes stay: they merely decide whether a listing is worth its cost.
void FtpUploadFolders::begin_command() { listed_.clear(); }

// Whether the folder holds the name: true or false from a recent complete listing, nullopt when
// that cannot be told. Callers must treat nullopt as "ask the server", not as "absent". It may
// list the folder itself, so it needs a session with no transfer running.
std::optional<bool> FtpUploadFolders::holds(FtpSession& session, const std::string& folder, const std::string& name) {
    // Many servers leave names with a leading dot out of their listings, so not seeing one proves
    // nothing.
    if (name.starts_with('.')) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    auto found = folder_in(listed_, folder);
    // During a long command a listing grows old, as others may write to the folder meanwhile. The
    // stale one is removed before a new one is stored, which keeps one entry per folder.
    if (found != listed_.end() && now - found->second.when > kFtpListingTrustedFor) {
        listed_.erase(found);
        found = listed_.end();
    }
    if (found == listed_.end()) {
        // In a folder known to be large, a full listing costs more than the single questions it
        // would save. A folder of unknown size is listed once, and saw() below records its size
        // for later.
        if (auto size = folder_in(sizes_, folder); size != sizes_.end() && size->second > kFtpListBeforeUploadAtMost)
            return std::nullopt;
        auto listing = ftp_list(session, folder);
        if (!listing) return std::nullopt;
        saw(folder, listing->entries.size());
        // Names are missing from such a listing, so an absent name would wrongly count as not
        // there. The size was recorded just before, as it is useful all the same.
        if (listing->cut || listing->left_out != 0) return std::nullopt;
        Listed seen;
        // The time from before the request, so the listing's age includes the wait for the server
        // and it expires early rather than late.
        seen.when = now;
        seen.lower_names.reserve(listing->entries.size());
        // Some servers ignore letter case, so "Readme.part" must answer for "readme.part". On the
        // others this can give a false "there", which costs only a question to the server; a false
        // "absent" would be the harmful error.
        for (const RemoteEntry& entry : listing->entries) seen.lower_names.push_back(ascii_lower(entry.name));
        // holds() searches these names with binary_search and changed() with lower_bound, so they
        // must stay sorted.
        std::ranges::sort(seen.lower_names);
        listed_.emplace_back(folder, std::move(seen));
        found = std::prev(listed_.end());
    }
    return std::ranges::binary_search(found->second.lower_names, ascii_lower(name));
}

// To be called only when the server has just created the folder: it is then known to be empty and
// gets an empty listing without a request. Every file uploaded into it afterwards can skip the
// questions about an old part.
void FtpUploadFolders::made(const std::string& folder) {
    if (auto found = folder_in(listed_, folder); found != listed_.end()) listed_.erase(found);
    listed_.emplace_back(folder, Listed{{}, std::chrono::steady_clock::now()});
}

// Keeps a remembered listing in step with the worker's own uploads. Without a listing for the
// folder there is nothing to correct. Inserting at the lower bound keeps the order, and a name
// already there is not added twice. The listing's age is not renewed.
void FtpUploadFolders::changed(const std::string& folder, const std::string& name, bool there) {
    auto found = folder_in(listed_, folder);
    if (found == listed_.end()) return;
    std::vector<std::string>& names = found->second.lower_names;
    const std::string lower = ascii_lower(name);
    auto at = std::ranges::lower_bound(names, lower);
    const bool listed = at != names.end() && *at == lower;
    if (there && !listed) names.insert(at, lower);
    if (!there && listed) names.erase(at);
}

// Erasing and appending moves the folder to the back, so the front is the one listed longest ago.
// With 64 folders held, a new one pushes out the front; one already held is erased first, which
// leaves 63, and no other is lost.
void FtpUploadFolders::saw(const std::string& folder, std::size_t entries) {
    if (auto found = folder_in(sizes_, folder); found != sizes_.end()) sizes_.erase(found);
    if (sizes_.size() >= kFolderSizesKept) sizes_.erase(sizes_.begin());
    sizes_.emplace_back(folder, entries);
}

// ftp_list keeps the server's order; this one sorts, for the browser window and the tree walks.
// Code that only looks names up calls ftp_list directly.
std::expected<FolderListing, std::string> list_ftp_folder(FtpSession& session, std::string_view folder) {
    auto listing = ftp_list(session, folder);
    if (!listing) return listing;
    sort_entries(listing->entries);
    return listing;
}

namespace {

// How many names "NAME.kelvaran-old", "NAME.kelvaran-old-2", ... a replace
// looks for before it gives up.
constexpr int kAsideNames = 100;

// Where a replace puts the old file while the new one takes its name: the
// first of the kept-copy names of `name` (kept_copy_name) that the folder
// does not hold, so a copy kept by an earlier replace is never taken. None
// when the folder holds no `name` (then nothing is in the new file's way).
std::expected<std::optional<std::string>, std::string> fresh_aside_name(FtpSession& session, std::string_view folder,
                                                                        const std::string& name) {
    // Asks the server afresh instead of using FtpUploadFolders, whose names are in lower case and
    // may be some time old; here the exact present names matter.
    auto listing = ftp_list(session, folder);
    if (!listing) return std::unexpected(listing.error());
    auto listed = [&](std::string_view wanted) {
        return std::ranges::any_of(listing->entries, [&](const RemoteEntry& e) { return e.name == wanted; });
    };
    // A listing cut short may not show a name that is there.
    if (!listed(name) && !listing->cut) return std::optional<std::string>();
    // For "a.txt" with "a.txt.kelvaran-old" already in the folder, n = 1 is passed over and n = 2
    // gives "a.txt.kelvaran-old-2".
    for (int n = 1; n <= kAsideNames; ++n) {
        const std::string kept = kept_copy_name(name, n);
        if (listed(kept)) continue;
        const std::string candidate = join_remote_path(folder, kept);
        // In a cut listing a name not seen may still be there, so SIZE is asked as well; any size
        // means the name is taken.
        if (listing->cut && ftp_size(session, candidate)) continue;
        // ftp_size also gives none when the connection breaks, which must not be read as a free
        // name.
        if (session.connection_lost) return std::unexpected(std::string("The FTP connection was lost."));
        return std::optional<std::string>(candidate);
    }
    return std::unexpected(std::to_string(kAsideNames) + " copies kept by earlier replaces (" +
                           quoted_part(join_remote_path(folder, kept_copy_name(name, 1))) +
                           " and on) are in the way; remove some of them.");
}

// Puts an uploaded part in the place of target. Some servers rename onto no
// existing file: the old one is then moved aside, and back when the new one
// cannot take its place, so that target never loses its name while the
// server answers; it holds the old file or the new one. Every copy left
// behind is named: in the failure, or in `notes` when the new file is in
// place.
std::expected<void, std::string> place_ftp_part(FtpSession& session, std::string_view folder, const std::string& name,
                                                std::vector<std::string>& notes) {
    const std::string target = join_remote_path(folder, name);
    const std::string part = target + ".part";
    // A step whose answer was lost with the connection: what it says and
    // where the files may be.
    auto lost = [&](const std::string& what, const std::string& error, const std::string& where) {
        return std::unexpected(what + ": the connection was lost before the server answered (" + error + "), so " +
                               where + ".");
    };
    const std::string new_is_either =
        quoted_part(target) + " holds the new file, or the new file is still " + quoted_part(part);
    const std::string cannot_place = "Cannot rename " + quoted_part(part) + " to " + quoted_part(target);
    const std::string cannot_replace = "Cannot replace " + quoted_part(target);

    // The plain rename comes first: where the server replaces an existing file, that is all it
    // takes. After each failed step connection_lost is looked at before anything else, because a
    // refusal means nothing was renamed while a lost answer leaves both outcomes open, and the
    // message has to say so.
    auto renamed = ftp_rename(session, part, target);
    if (renamed) return {};
    if (session.connection_lost) return lost(cannot_place, renamed.error(), new_is_either);
    auto old = fresh_aside_name(session, folder, name);
    if (!old && session.connection_lost)
        return lost(cannot_replace, old.error(), quoted_part(target) + " is as it was and the new file is " + quoted_part(part));
    if (!old) return std::unexpected(cannot_replace + ": " + old.error());
    // No target in the way: the first refusal was about something else.
    if (!*old) return renamed;
    const std::string kept = "the old file is kept as " + quoted_part(**old);
    if (auto aside = ftp_rename(session, target, **old); !aside) {
        if (session.connection_lost)
            return lost(cannot_replace, aside.error(),
                        "the old file is still " + quoted_part(target) + " or kept as " + quoted_part(**old) +
                            ", and the new file is " + quoted_part(part));
        // The old file could not be moved and still has its name. The first refusal is returned,
        // since it is about the rename the user wanted; the part stays on the server.
        return renamed;
    }
    if (auto placed = ftp_rename(session, part, target); !placed) {
        if (session.connection_lost) return lost(cannot_place, placed.error(), new_is_either + "; " + kept);
        auto back = ftp_rename(session, **old, target);
        // The old file has its name again, so the error about the new one is the whole story and
        // no kept copy needs naming.
        if (back) return placed;
        if (session.connection_lost)
            return std::unexpected(placed.error() + " Putting the old file back got no answer (" + back.error() +
                                   "): it is back as " + quoted_part(target) + " or still kept as " +
                                   quoted_part(**old) + ".");
        return std::unexpected(placed.error() + "; " + kept + ".");
    }
    // The new file has its name: whatever happens to the old one now, the
    // upload is done, and the status says where the old one is.
    if (auto removed = ftp_delete_file(session, **old); !removed)
        notes.push_back(session.connection_lost
                            ? "The old file may still be kept as " + quoted_part(**old) +
                                  ": the connection was lost before the server answered its removal."
                            : "The old file is kept as " + quoted_part(**old) + ": the server did not remove it.");
    return {};
}

// One server file into local_folder / name, through a ".part" that resumes.
std::expected<void, std::string> download_ftp_file(FtpSession& session, const std::string& server_path,
                                                   const std::string& name, const std::filesystem::path& local_folder,
                                                   const BrowserEvents& events, const CancelFlag& cancel,
                                                   TransferTotals& totals) {
    const std::filesystem::path target = local_folder / name;
    // 0 stands for an empty file and for a size the server does not tell. Both turn off the check
    // for a short transfer below.
    std::uint64_t size = ftp_size(session, server_path).value_or(0);
    std::optional<TimeStamp> server_time = ftp_mdtm(session, server_path);
    // The server's size and time go in so that an earlier part can be judged; part->start is the
    // offset at which the transfer then goes on, 0 for a new one.
    auto part = open_download_part(local_folder / (name + ".part"), size, server_time);
    if (!part) return std::unexpected(part.error());
    if (!part->note.empty()) totals.notes.push_back(part->note);
    send_worker_event(events, BrowserEvent{BrowserEvent::Progress{name, part->start, size}});
    ProgressMeter meter(events, name, part->start, size);
    // Counts from the resumed offset, so it can be compared with the whole size: a start of 400
    // and 500 bytes received make 900, which is short of a size of 1000.
    std::uint64_t have = part->start;
    auto received = ftp_download(session, server_path, part->start,
                                 [&](std::span<const std::uint8_t> block) -> std::expected<void, std::string> {
                                     // Looked at once per block, so a Cancel takes effect when the
                                     // next block arrives. The error text makes ftp_download stop.
                                     if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
                                     if (auto written = write_part(*part, block); !written)
                                         return std::unexpected(quoted_part(name) + ": " + written.error());
                                     meter.add(block.size());
                                     have += block.size();
                                     return {};
                                 });
    // A data connection that ended early is no finished file, whatever the
    // server replied: the part stays to be resumed.
    if (received && size != 0 && have < size)
        received = std::unexpected(quoted_part(name) + ": the server ended the transfer after " + std::to_string(have) + " of " +
                                   std::to_string(size) + " bytes.");
    if (!received) {
        abandon_download_part(std::move(*part));
        return std::unexpected(received.error());
    }
    // Read now, because the next line moves the part away.
    bool resumed = part->resumed;
    if (auto placed = finish_download_part(std::move(*part), target, server_time); !placed) return placed;
    ++totals.files;
    if (resumed) ++totals.resumed;
    return {};
}

}  // namespace

std::expected<void, std::string> download_ftp_item(FtpSession& session, std::string_view server_path, bool is_dir,
                                                   const std::filesystem::path& local_folder,
                                                   const BrowserEvents& events, const CancelFlag& cancel,
                                                   TransferTotals& totals) {
    // download_item walks the tree; these steps give it the FTP way to list a folder, fetch one
    // file and recognise links.
    DownloadSteps steps;
    steps.list = [&session](const std::string& folder) {
        auto listing = list_ftp_folder(session, folder);
        // Must come before download_item sees the entries: a link that MLSD reports as a folder
        // would otherwise be walked into, and could lead back up the tree.
        if (listing) mark_links(session, folder, listing->entries);
        return listing;
    };
    steps.file = [&](const std::string& path, const std::string& name, const std::filesystem::path& folder,
                     TransferTotals& t) { return download_ftp_file(session, path, name, folder, events, cancel, t); };
    // A listing cannot tell what a link leads to: no link is followed.
    steps.skipped_link = [](const RemoteEntry& entry) { return entry.is_link; };
    return download_item(steps, std::string(server_path), is_dir, local_folder, cancel, totals);
}

// Uploads one file, or a folder with all below it by calling itself for each child. The first
// error ends the whole upload, and what has been sent until then stays on the server. All levels
// share the same totals and folder memory.
std::expected<void, std::string> upload_ftp_item(FtpSession& session, const std::filesystem::path& local_path,
                                                 std::string_view server_folder, const BrowserEvents& events,
                                                 const CancelFlag& cancel, TransferTotals& totals,
                                                 FtpUploadFolders& folders) {
    std::string name = local_path.filename().string();
    // A path that ends in a slash has an empty file name, and "." or ".." would name a folder on
    // the server instead of a new entry in it.
    if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("Bad file name"));
    std::string target = join_remote_path(server_folder, name);
    std::error_code ec;
    // Does not follow links, so a link to a folder is not taken for a folder here.
    auto status = std::filesystem::symlink_status(local_path, ec);
    if (!ec && status.type() == std::filesystem::file_type::directory) {
        // A refusal is no error, because the folder may simply exist already. Only a folder made
        // just now is known to be empty and may be recorded as such.
        if (ftp_make_dir(session, target)) folders.made(target);
        auto children = sorted_children(local_path);
        if (!children) return std::unexpected(children.error());
        for (const auto& child : *children) {
            if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
            if (is_link_to_folder(child)) {
                ++totals.links_skipped;
                continue;
            }
            auto done = upload_ftp_item(session, child, target, events, cancel, totals, folders);
            if (!done) return done;
        }
        return {};
    }

    UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(local_path.string() + ": " + last_os_error());
    std::optional<std::uint64_t> local_size;
    std::optional<TimeStamp> local_time;
    // Read from the open file and not from its path, so size and time belong to the very file that
    // is sent. Without them the upload cannot resume, and the total is shown as it grows.
    if (auto facts = local_file_facts(file.get())) {
        local_size = facts->size;
        local_time = facts->modified;
    }
    std::string part = target + ".part";
    // Taken before the part is looked at and held until the function returns, so that checking,
    // writing and renaming the part all fall under one claim on the target.
    auto claim = claim_server_file(ftp_server_name(session), target);
    if (!claim) return std::unexpected(claim.error());
    // A part this command's listing does not show is not asked about.
    const std::string folder(server_folder);
    const std::optional<bool> part_listed = folders.holds(session, folder, name + ".part");
    std::optional<std::uint64_t> part_size;
    std::optional<TimeStamp> part_time;
    // An unknown answer (nullopt) differs from false as well, so only a definite "not listed"
    // skips SIZE here and DELE further down. For many new files that saves two round trips each.
    if (part_listed != false) part_size = ftp_size(session, part);
    if (part_size) part_time = ftp_mdtm(session, part);
    // A part is continued only if it is not empty, not longer than the local file and not older
    // than it. With 1000 local bytes changed at second 500, a part of 400 bytes from second 600
    // resumes at 400; one from second 450 predates the change and is sent anew. The local fraction
    // is dropped because servers often give whole seconds: 500.7 must not make a part from 500
    // look older. A part of all 1000 bytes has only the rename left.
    bool resume = local_size && local_time && part_size && *part_size >= 1 && *part_size <= *local_size && part_time &&
                  *part_time >= TimeStamp{local_time->seconds, 0};
    std::optional<PartSetAside> set_aside;
    if (resume) {
        // APPE writes through whatever the name is: a part is resumed only
        // when its "ls -l" line says it is a plain file with one name.
        auto line = ftp_list_line(session, part);
        // A missing line is an empty optional and handled below; an error here means the control
        // connection is gone.
        if (!line) return std::unexpected(line.error());
        // The line's first character gives the kind and the number after the mode counts its
        // names: "-rw-r--r-- 1 ..." may resume, while "-rw-r--r-- 2 ..." is set aside as a hard
        // link. No line, or no readable count, is set aside too, so a server that does not list in
        // this form always starts again from zero.
        std::optional<std::uint64_t> links = *line ? long_name_link_count(**line) : std::nullopt;
        if (*line && (**line)[0] == 'l')
            set_aside = PartSetAside::SymbolicLink;
        else if (*line && (**line)[0] != '-')
            set_aside = PartSetAside::NotPlain;
        else if (!links || *links == 0)
            set_aside = PartSetAside::UnknownLinks;
        else if (*links > 1)
            set_aside = PartSetAside::HardLink;
        resume = !set_aside;
    }
    std::uint64_t offset = 0;
    if (resume) {
        // Moves the local file to where the server's part ends, so that the first byte appended is
        // the next one missing.
        if (::lseek(file.get(), static_cast<off_t>(*part_size), SEEK_SET) < 0)
            return std::unexpected(local_path.string() + ": " + last_os_error());
        offset = *part_size;
    } else {
        // STOR writes through a name that is there (a link, a name another
        // file has too): the name goes first, and the server makes a new
        // file. A part the server said is there and will not remove is
        // not written.
        if (part_listed != false) {
            auto removed = ftp_delete_file(session, part);
            // If the part was never seen, a refusal most likely means there is nothing to delete,
            // and the upload goes on. It counts only when SIZE or the listing line showed the
            // part, or when no later command can be answered.
            if (!removed && (part_size || set_aside || session.connection_lost))
                return std::unexpected(removed.error());
        }
        if (set_aside) totals.notes.push_back(set_aside_text(part + " on the server", *set_aside));
    }
    std::uint64_t total = local_size.value_or(0);
    send_worker_event(events, BrowserEvent{BrowserEvent::Progress{name, offset, total}});
    ProgressMeter meter(events, name, offset, total);
    // With an offset the data is appended to the part, otherwise the part is written from the
    // start. The source returning 0 at the end of the local file ends the upload.
    auto sent = ftp_upload(session, part, offset != 0,
                           [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
                               if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
                               auto n = read_local(file.get(), buffer);
                               if (!n) return std::unexpected(name + ": " + n.error());
                               meter.add(*n);
                               return *n;
                           });
    // After a failure or a Cancel the part is left on the server, where a later upload can look at
    // it and go on from it.
    if (!sent) return sent;
    // Recorded before the rename, so that the remembered listing is still right if placing the
    // part fails. The two changes after it follow only once the file has its final name.
    folders.changed(folder, name + ".part", true);
    auto placed = place_ftp_part(session, server_folder, name, totals.notes);
    if (!placed) return placed;
    folders.changed(folder, name + ".part", false);
    folders.changed(folder, name, true);
    ++totals.files;
    if (offset != 0) ++totals.resumed;
    return {};
}

namespace {

// Whether LIST in the parent folder shows this path as a link; listing the path itself would show
// what it leads to. "/a/b/" is trimmed to "/a/b" and looked up as "b" in "/a", and "/b" is looked
// up in "/". A path without a slash names no parent and gives false.
bool listed_as_link(FtpSession& session, std::string_view path) {
    if (!session.use_mlsd) return false;
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string parent(slash == 0 ? std::string_view("/") : trimmed.substr(0, slash));
    // A list of one entry that has just the name, so that mark_links can do the comparison.
    std::vector<RemoteEntry> entries{RemoteEntry{std::string(trimmed.substr(slash + 1))}};
    mark_links(session, parent, entries);
    return entries.front().is_link;
}

// Empties the folder depth first and removes it last, since servers commonly refuse to remove a
// folder that still holds something. The first failure stops it, and what was deleted before stays
// deleted.
std::expected<void, std::string> delete_folder(FtpSession& session, std::string_view folder) {
    auto listing = list_ftp_folder(session, folder);
    if (!listing) return std::unexpected(listing.error());
    mark_links(session, folder, listing->entries);
    for (const auto& entry : listing->entries) {
        const std::string path = join_remote_path(folder, entry.name);
        // A link goes to ftp_delete_file even if it is also marked as a folder, which removes the
        // link and not what it leads to.
        auto deleted = entry.is_dir && !entry.is_link ? delete_folder(session, path) : ftp_delete_file(session, path);
        if (!deleted) return deleted;
    }
    return ftp_remove_dir(session, folder);
}

}  // namespace

// Only the top path needs a look in its parent. Below it, delete_folder marks links in each
// listing it reads, which is why it calls itself and not this function: that spares listing the
// parent again for every subfolder.
std::expected<void, std::string> ftp_delete_tree(FtpSession& session, std::string_view server_path, bool is_dir) {
    if (!is_dir || listed_as_link(session, server_path)) return ftp_delete_file(session, server_path);
    return delete_folder(session, server_path);
}

// The body of the worker; it returns when the session is over. `inputs` is taken by value, so the
// references to its events, answers and cancel flag held by the decider and the operations stay
// valid until then.
void run_ftp_worker(FtpWorkerInputs inputs) {
    const BrowserEvents& events = inputs.events;
    std::string host(trim(inputs.profile.hostname));
    // 0 stands for a port left unset; 21 is FTP's standard control port.
    std::uint16_t port = inputs.profile.port == 0 ? 21 : static_cast<std::uint16_t>(inputs.profile.port);
    std::string key = host + ":" + std::to_string(port);
    std::string user(trim(inputs.profile.username));
    if (user.empty()) user = "anonymous";
    std::string lower_user = ascii_lower(user);
    bool anonymous = lower_user == "ftp" || lower_user == "anonymous";
    bool tls = inputs.profile.ftp_tls;

    send_log(events, "Connecting to " + key + (tls ? " (FTP over TLS)" : " (FTP, not encrypted)") + "…\n");
    CertificateDecider decider(inputs, host, port, key, inputs.answers);
    auto connected = ftp_connect(host, port, tls, [&](std::vector<std::uint8_t> der) { return decider(der); });
    if (!connected) return send_disconnected(events, connected.error());
    // The session gets its final place before ftp_operations takes a reference to it, and must not
    // be moved after that.
    FtpSession session = std::move(*connected);

    if (!log_in(session, user, host, anonymous, inputs.stored_password, events, inputs.answers)) return;
    if (auto negotiated = ftp_negotiate(session); !negotiated) return send_disconnected(events, negotiated.error());
    // A server that does not tell its current folder is browsed from the root.
    std::string current = ftp_pwd(session).value_or("/");
    send_worker_event(events, BrowserEvent{BrowserEvent::Connected{current}});
    FtpUploadFolders folders;
    BrowserOperations operations = ftp_operations(session, events, inputs.cancel, folders);
    refresh_listing(operations, current, events);

    while (true) {
        // Gives nothing both when the time runs out and when the window has closed the channel;
        // disconnected() tells the two apart. In the second case QUIT is a courtesy and its answer
        // does not matter.
        auto command = inputs.commands.recv_timeout(kIdleProbe);
        if (!command) {
            if (inputs.commands.disconnected()) {
                (void)ftp_command(session, "QUIT");
                return;
            }
            if (!ftp_command(session, "NOOP")) return send_disconnected(events, "Connection lost");
            continue;
        }
        // Before every command, so that no upload trusts a listing remembered from an earlier one.
        folders.begin_command();
        run_browser_command(operations, current, events, *command);
        // A Cancel pressed after the command was sent and before it was
        // taken here is the command's own, so the flag is cleared only
        // once the command has ended (and by the window when it sends the
        // next command with none running).
        if (inputs.cancel) inputs.cancel->store(false);
    }
}

}  // namespace kv
