#include "files/sftp_worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "files/browser_runner.hpp"
#include "files/part_file.hpp"
#include "files/transfer_copy.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleProbe = 20s;

// The server as every window of it names it: the host and port the SSH
// session connected to.
std::string sftp_server_name(const SftpSession& sftp) {
    auto [host, port] = sftp.session().effective_host_and_port({}, 22);
    return "sftp://" + ascii_lower(host) + ":" + std::to_string(port);
}

std::optional<TimeStamp> stamp_of(const SftpAttributes& attributes) {
    auto time = sftp_mtime(attributes);
    if (!time) return std::nullopt;
    return TimeStamp{time->seconds, time->nanoseconds};
}

// The sentence of a failed call: "Cancelled" alone when the cancel flag
// ended it, so that the window offers to resume.
std::string failure_text(const std::string& context, const SshError& error) {
    if (error.kind == SshError::Kind::Cancelled) return std::string(kCancelled);
    return context + ": " + error.text();
}
std::string failure_text(const std::string& context, const IoError& error) {
    if (error.kind == IoErrorKind::Cancelled) return std::string(kCancelled);
    return context + ": " + error.text;
}
// A call that got no answer (cancelled, a silent server, a lost or broken
// channel) decides nothing: a part is neither started over nor resumed on
// what it did not learn.
bool unanswered(const SshError& error) { return error.kind != SshError::Kind::Sftp; }
// A lookup's refusal that says the path names nothing. Any other refusal
// (a name too long for the server, a folder it will not look into) says
// nothing about the name.
bool names_nothing(const SshError& error) {
    return error.kind == SshError::Kind::Sftp &&
           (error.sftp.code == sftp_wire::kNoSuchFile || error.sftp.code == sftp_wire::kNoSuchPath);
}

// The error of a remote file's stream, for the copy loop (which names the file).
std::string stream_failure(const IoError& error) {
    return error.kind == IoErrorKind::Cancelled ? std::string(kCancelled) : error.text;
}

// A folder record as an entry, a link's target not looked up yet (a link
// is no folder until its target says so).
std::optional<RemoteEntry> entry_of(const SftpAttributes& a) {
    if (!a.name || *a.name == "." || *a.name == "..") return std::nullopt;
    RemoteEntry entry;
    entry.name = *a.name;
    if (a.flags & kSftpAttrPermissions) {
        entry.permissions = a.permissions & 07777;
        if (a.type == kSftpTypeDirectory) entry.is_dir = true;
        if (a.type == kSftpTypeSymlink) entry.is_link = true;
    }
    if (a.flags & kSftpAttrSize) entry.size = a.size;
    entry.modified = stamp_of(a);
    return entry;
}

// A count as the user reads it: 20,000,000.
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

bool is_folder(const SshResult<SftpAttributes>& target) {
    return target && (target->flags & kSftpAttrPermissions) && target->type == kSftpTypeDirectory;
}

// The browser's operations over one SFTP channel.
BrowserOperations sftp_operations(SftpSession& sftp, const BrowserEvents& events, const CancelFlag& cancel) {
    BrowserOperations ops;
    ops.list = [&sftp](const std::string& folder) { return list_remote_folder(sftp, folder); };
    ops.download = [&sftp, &events, &cancel](const TransferItem& item, const std::filesystem::path& local_folder,
                                             TransferTotals& totals) {
        return sftp_download(sftp, item.path, item.is_dir, local_folder, events, cancel, totals);
    };
    ops.upload = [&sftp, &events, &cancel](const std::filesystem::path& path, const std::string& remote_folder,
                                           TransferTotals& totals) {
        return sftp_upload(sftp, path, remote_folder, events, cancel, totals);
    };
    ops.make_folder = [&sftp](const std::string& path) -> std::expected<void, std::string> {
        if (auto made = sftp.create_dir(path, 0755); !made)
            return std::unexpected(failure_text("Cannot make " + quoted_part(path), made.error()));
        return {};
    };
    ops.rename = [&sftp](const std::string& from, const std::string& to) -> std::expected<void, std::string> {
        if (auto renamed = sftp.rename(from, to); !renamed)
            return std::unexpected(failure_text("Cannot rename " + quoted_part(from), renamed.error()));
        return {};
    };
    ops.delete_tree = [&sftp](const std::string& path, bool is_dir) { return sftp_delete_tree(sftp, path, is_dir); };
    ops.set_permissions = [&sftp](const std::string& path, std::uint32_t mode) -> std::expected<void, std::string> {
        if (auto changed = sftp.chmod(path, mode); !changed)
            return std::unexpected(failure_text("Cannot change permissions of " + quoted_part(path), changed.error()));
        return {};
    };
    ops.cancel = cancel;
    return ops;
}

}  // namespace

void relay_engine_events(EventReceiver engine, BrowserEvents events) {
    while (auto event = engine.recv()) {
        if (auto* data = std::get_if<ConnectionEvent::Data>(&event->value)) {
            std::string text = terminal_output_as_log(std::string_view(reinterpret_cast<const char*>(data->bytes.data()),
                                                                       data->bytes.size()));
            if (!text.empty()) send_worker_event(events, BrowserEvent{BrowserEvent::Log{std::move(text)}});
        }
    }
}

std::optional<RemoteEntry> remote_entry_from_attributes(SftpSession& sftp, const std::string& folder,
                                                        const SftpAttributes& a) {
    auto entry = entry_of(a);
    if (entry && entry->is_link) entry->is_dir = is_folder(sftp.metadata(join_remote_path(folder, entry->name)));
    return entry;
}

std::expected<FolderListing, std::string> list_remote_folder(SftpSession& sftp, const std::string& folder,
                                                             const ListingLimits& limits) {
    auto failed = [&folder](const SshError& error) {
        return std::unexpected(failure_text("Cannot open " + quoted_part(folder), error));
    };
    auto dir = sftp.open_dir(folder);
    if (!dir) return failed(dir.error());
    // Entries are taken as they come, so a folder that never ends costs no
    // more than the limits allow.
    FolderListing listing;
    std::vector<std::size_t> links;  // entries whose targets are still to be looked up
    std::size_t bytes = 0;
    while (true) {
        auto record = dir->next();
        if (!record) return failed(record.error());
        if (!*record) break;
        const SftpAttributes& a = **record;
        bytes += (a.name ? a.name->size() : 0) + a.long_name.size() + a.owner.size() + a.group.size();
        if (bytes > limits.bytes) {
            listing.cut = true;
            break;
        }
        if (a.name && a.name->size() > limits.name_bytes) {
            if (!leave_out_entry(listing, limits)) break;
        } else if (auto entry = entry_of(a)) {
            const bool link = entry->is_link;
            const std::size_t kept = listing.entries.size();
            if (!take_listed_entry(listing, std::move(*entry), limits)) break;
            if (link && listing.entries.size() > kept) links.push_back(kept);
        }
    }
    dir->close();
    // The links' targets are asked for all at once, as a download asks for
    // blocks: one round trip for many, not one each.
    if (!links.empty()) {
        std::vector<std::string> paths;
        paths.reserve(links.size());
        for (std::size_t index : links) paths.push_back(join_remote_path(folder, listing.entries[index].name));
        auto targets = sftp.metadata_of_each(paths);
        if (!targets) return failed(targets.error());
        for (std::size_t i = 0; i < links.size(); ++i) listing.entries[links[i]].is_dir = is_folder((*targets)[i]);
    }
    sort_entries(listing.entries);
    return listing;
}

namespace {

// One server file into local_folder / name, through a ".part" that resumes.
std::expected<void, std::string> sftp_download_file(SftpSession& sftp, const std::string& server_path,
                                                    const std::string& name, const std::filesystem::path& local_folder,
                                                    const BrowserEvents& events, const CancelFlag& cancel,
                                                    TransferTotals& totals) {
    const std::filesystem::path target = local_folder / name;
    auto file = sftp.open(server_path, O_RDONLY, 0);
    if (!file) return std::unexpected(failure_text("Cannot open " + quoted_part(server_path), file.error()));
    std::uint64_t size = 0;
    std::optional<TimeStamp> remote_time;
    auto attributes = file->metadata();
    if (!attributes && unanswered(attributes.error()))
        return std::unexpected(failure_text(quoted_part(name), attributes.error()));
    if (attributes) {
        if (attributes->flags & kSftpAttrSize) size = attributes->size;
        remote_time = stamp_of(*attributes);
    }
    auto part = open_download_part(local_folder / (name + ".part"), size, remote_time);
    if (!part) return std::unexpected(part.error());
    if (!part->note.empty()) totals.notes.push_back(part->note);
    if (part->start != 0) {
        if (auto moved = file->seek(SeekOrigin::start(part->start)); !moved) {
            abandon_download_part(std::move(*part));
            return std::unexpected(failure_text(quoted_part(server_path), moved.error()));
        }
    }
    // Requests go out ahead of the data taken, so the server never waits for the next one.
    std::uint64_t have = part->start;
    auto copied = copy_with_progress(
        [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
            auto got = file->read_pipelined(buffer, size);
            if (!got && got.error().kind == IoErrorKind::UnexpectedEof)
                return std::unexpected("the server sent no data after " + grouped(have) +
                                       (size != 0 ? " of " + grouped(size) : std::string()) + " bytes.");
            if (!got) return std::unexpected(stream_failure(got.error()));
            have += *got;
            return *got;
        },
        [&](std::span<const std::uint8_t> bytes) { return write_part(*part, bytes); }, name, part->start, size,
        events, cancel);
    // An end before the size the server gave is no finished file, unless
    // the server's size now says the file really is that short.
    if (copied && size != 0 && have < size) {
        auto now = file->metadata();
        if (now && (now->flags & kSftpAttrSize) && now->size == have)
            remote_time = stamp_of(*now);
        else if (!now && now.error().kind == SshError::Kind::Cancelled)
            copied = std::unexpected(std::string(kCancelled));
        else
            copied = std::unexpected(quoted_part(name) + ": the server ended the transfer after " + std::to_string(have) +
                                     " of " + std::to_string(size) + " bytes.");
    }
    if (!copied) {
        abandon_download_part(std::move(*part));
        return copied;
    }
    bool resumed = part->resumed;
    if (auto placed = finish_download_part(std::move(*part), target, remote_time); !placed) return placed;
    ++totals.files;
    if (resumed) ++totals.resumed;
    return {};
}

// How many names the server file `name` in `folder` has, as the long name of
// its folder entry says ("-rw-r--r--  2 anna ..."): version 3 of SFTP carries
// no link count otherwise. None when the server does not tell (no such long
// name, a folder it will not list, no such entry); a failure only when a wait
// for the server ended (cancel, silence, a lost connection).
SshResult<std::optional<std::uint64_t>> server_link_count(SftpSession& sftp, const std::string& folder,
                                                          const std::string& name) {
    using Count = std::optional<std::uint64_t>;
    auto dir = sftp.open_dir(folder);
    if (!dir) return unanswered(dir.error()) ? SshResult<Count>(std::unexpected(dir.error())) : Count();
    for (std::size_t seen = 0; seen < ListingLimits{}.entries; ++seen) {
        auto entry = dir->next();
        if (!entry) return unanswered(entry.error()) ? SshResult<Count>(std::unexpected(entry.error())) : Count();
        if (!*entry) break;
        if ((*entry)->name == name) return long_name_link_count((*entry)->long_name);
    }
    return Count();
}

// How many names "NAME.kelvaran-old", "NAME.kelvaran-old-2", ... a replace
// tries before it gives up: each is one question to the server.
constexpr int kAsideNames = 100;

// Where a replace puts the old file while the new one takes its name: the
// first of the kept-copy names of `name` (kept_copy_name) that the server
// says names nothing, so a copy kept by an earlier replace (which the user
// was told of) is never taken. Failure: the end of the sentence after
// "Cannot replace NAME".
std::expected<std::string, std::string> fresh_aside_name(SftpSession& steady, const std::string& folder,
                                                         const std::string& name) {
    for (int n = 1; n <= kAsideNames; ++n) {
        std::string candidate = join_remote_path(folder, kept_copy_name(name, n));
        auto found = steady.link_metadata(candidate);
        if (found) continue;
        if (names_nothing(found.error())) return candidate;
        if (unanswered(found.error())) return std::unexpected(": " + found.error().text());
        return std::unexpected(": the server would not say whether " + quoted_part(candidate) + " is free (" +
                               found.error().text() + "), so the old file was not moved aside.");
    }
    return std::unexpected(": " + std::to_string(kAsideNames) + " copies kept by earlier replaces (" +
                           quoted_part(join_remote_path(folder, kept_copy_name(name, 1))) +
                           " and on) are in the way; remove some of them.");
}

// Puts a whole part in the place of folder/name. Once begun it goes on
// whatever the cancel flag says (the silence limit bounds each step), so that
// the name never goes: it holds the old file or the new one. Where the
// server offers posix-rename the part takes the name in one atomic step,
// replacing the old file. Otherwise (or when the server refuses that step)
// the rename of SFTP version 3 moves onto no existing file, so the old one is
// moved aside first and back when the new one cannot take its place. Every
// copy left behind is named: in the failure, or in `notes` when the new file
// is in place.
std::expected<void, std::string> place_uploaded_part(const SftpSession& sftp, const std::string& folder,
                                                     const std::string& name, std::vector<std::string>& notes) {
    const std::string target = join_remote_path(folder, name);
    const std::string part = target + ".part";
    SftpSession steady = sftp.uncancellable();
    // Whether the path names anything; none when the server cannot be asked.
    auto exists = [&](const std::string& path) -> std::optional<bool> {
        auto found = steady.link_metadata(path);
        if (!found && unanswered(found.error())) return std::nullopt;
        return found.has_value();
    };
    // One rename: made (true), not made (false), or none when its answer
    // never came and the names cannot tell whether it was made.
    struct Step {
        std::optional<bool> made;
        std::string error;
    };
    auto step_of = [&](const SshResult<void>& renamed, const std::string& from, const std::string& to) -> Step {
        if (renamed) return {true, {}};
        std::string error = renamed.error().text();
        if (!unanswered(renamed.error())) return {false, std::move(error)};
        // A rename whose answer never came may have been made: then the
        // new name is there and the old one gone.
        auto there = exists(to), left = exists(from);
        if (!there || !left) return {std::nullopt, std::move(error)};
        return {*there && !*left, std::move(error)};
    };
    auto rename_step = [&](const std::string& from, const std::string& to) {
        return step_of(steady.rename(from, to), from, to);
    };
    // A step that got no answer, on a server that cannot be asked how the
    // names stand: what it says and where the files may be.
    auto unsure = [](const std::string& what, const Step& step, const std::string& where) {
        return std::unexpected(what + ": no answer came (" + step.error +
                               "), and the server could not be asked afterwards, so " + where + ".");
    };
    const std::string cannot_place = "Cannot rename " + quoted_part(part) + " to " + quoted_part(target);
    const std::string cannot_replace = "Cannot replace " + quoted_part(target);
    const std::string new_is_either =
        quoted_part(target) + " holds the new file, or the new file is still " + quoted_part(part);

    if (steady.offers_posix_rename()) {
        Step atomic = step_of(steady.posix_rename(part, target), part, target);
        if (atomic.made == true) return {};
        if (!atomic.made) return unsure(cannot_place, atomic, new_is_either);
    }
    Step first = rename_step(part, target);
    if (first.made == true) return {};
    if (!first.made) return unsure(cannot_place, first, new_is_either);
    const std::optional<bool> target_there = exists(target);
    if (!target_there)
        return unsure(cannot_replace, first, quoted_part(target) + " is as it was and the new file is " + quoted_part(part));
    if (!*target_there) return std::unexpected(cannot_place + ": " + first.error);

    auto old = fresh_aside_name(steady, folder, name);
    if (!old) return std::unexpected(cannot_replace + old.error());
    const std::string kept = "the old file is kept as " + quoted_part(*old);
    Step aside = rename_step(target, *old);
    if (aside.made == false) return std::unexpected(cannot_replace + ": " + aside.error);
    if (!aside.made)
        return unsure(cannot_replace, aside,
                      "the old file is still " + quoted_part(target) + " or kept as " + quoted_part(*old) +
                          ", and the new file is " + quoted_part(part));

    Step placed = rename_step(part, target);
    if (!placed.made) return unsure(cannot_place, placed, new_is_either + "; " + kept);
    if (placed.made == false) {
        const std::string text = cannot_place + ": " + placed.error;
        Step back = rename_step(*old, target);
        if (back.made == true) return std::unexpected(text);
        if (!back.made)
            return unsure(text + ". Putting the old file back", back,
                          "it is back as " + quoted_part(target) + " or still kept as " + quoted_part(*old));
        return std::unexpected(text + "; " + kept + ".");
    }

    // The new file has its name: whatever happens to the old one now, the
    // upload is done, and the status says where the old one is.
    auto removed = steady.remove_file(*old);
    if (!removed) {
        const std::optional<bool> left = unanswered(removed.error()) ? exists(*old) : std::optional<bool>(true);
        if (!left)
            notes.push_back("The old file may still be kept as " + quoted_part(*old) +
                            ": no answer came to removing it.");
        else if (*left)
            notes.push_back("The old file is kept as " + quoted_part(*old) + ": the server did not remove it.");
    }
    return {};
}

}  // namespace

std::expected<void, std::string> sftp_download(SftpSession& sftp, const std::string& server_path, bool is_dir,
                                               const std::filesystem::path& local_folder, const BrowserEvents& events,
                                               const CancelFlag& cancel, TransferTotals& totals) {
    DownloadSteps steps;
    steps.list = [&sftp](const std::string& folder) { return list_remote_folder(sftp, folder); };
    steps.file = [&](const std::string& path, const std::string& name, const std::filesystem::path& folder,
                     TransferTotals& t) { return sftp_download_file(sftp, path, name, folder, events, cancel, t); };
    steps.skipped_link = [](const RemoteEntry& entry) { return entry.is_dir && entry.is_link; };
    return download_item(steps, server_path, is_dir, local_folder, cancel, totals);
}

std::expected<void, std::string> sftp_upload(SftpSession& sftp, const std::filesystem::path& local_path,
                                             const std::string& server_folder, const BrowserEvents& events,
                                             const CancelFlag& cancel, TransferTotals& totals) {
    std::string name = utf8_lossy(local_path.filename().string());
    if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("Bad file name"));
    std::string target = join_remote_path(server_folder, name);
    std::error_code ec;
    if (std::filesystem::is_directory(local_path, ec)) {
        if (!sftp.metadata(target)) {
            if (auto made = sftp.create_dir(target, 0755); !made)
                return std::unexpected(failure_text("Cannot make " + quoted_part(target), made.error()));
        }
        auto children = sorted_children(local_path);
        if (!children) return std::unexpected(children.error());
        for (const auto& child : *children) {
            if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
            if (is_link_to_folder(child)) {
                ++totals.links_skipped;
                continue;
            }
            if (auto done = sftp_upload(sftp, child, target, events, cancel, totals); !done) return done;
        }
        return {};
    }

    UniqueFd local(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!local) return std::unexpected(local_path.string() + ": " + last_os_error());
    std::uint64_t local_size = 0;
    std::optional<TimeStamp> local_time;
    if (auto facts = local_file_facts(local.get())) {
        local_size = facts->size;
        local_time = facts->modified;
    }
    std::string part = target + ".part";
    auto claim = claim_server_file(sftp_server_name(sftp), target);
    if (!claim) return std::unexpected(claim.error());
    std::uint64_t offset = 0;
    // The part itself, not what a link there points to.
    auto existing = sftp.link_metadata(part);
    if (!existing && unanswered(existing.error())) return std::unexpected(failure_text(quoted_part(name), existing.error()));
    // A part that is not only this upload's file (a link, another file's
    // name too, a device), or one that the server does not say is not,
    // would change another file when written: its name is taken away and a
    // new part made in its place.
    std::optional<PartSetAside> set_aside;
    if (existing && (existing->flags & kSftpAttrPermissions)) {
        if (existing->type == kSftpTypeSymlink) {
            set_aside = PartSetAside::SymbolicLink;
        } else if (existing->type == kSftpTypeRegular) {
            auto links = server_link_count(sftp, server_folder, name + ".part");
            if (!links) return std::unexpected(failure_text(quoted_part(name), links.error()));
            if (!*links || **links == 0)
                set_aside = PartSetAside::UnknownLinks;
            else if (**links > 1)
                set_aside = PartSetAside::HardLink;
        } else if (existing->type == kSftpTypeSpecial) {
            set_aside = PartSetAside::NotPlain;
        }
    } else if (existing) {
        // Without a type the server tells nothing of what the name is.
        set_aside = PartSetAside::UnknownLinks;
    }
    if (existing && !set_aside && local_time) {
        auto part_time = stamp_of(*existing);
        if ((existing->flags & kSftpAttrPermissions) && existing->type == kSftpTypeRegular &&
            (existing->flags & kSftpAttrSize) && existing->size >= 1 && existing->size <= local_size && part_time &&
            *part_time >= TimeStamp{local_time->seconds, 0})
            offset = existing->size;
    }
    int open_flags = offset == 0 ? (O_WRONLY | O_CREAT | O_TRUNC) : O_WRONLY;
    if (set_aside) {
        if (auto removed = sftp.remove_file(part); !removed)
            return std::unexpected(failure_text("Cannot write " + quoted_part(part), removed.error()));
        totals.notes.push_back(set_aside_text(part + " on the server", *set_aside));
        // Made anew: a name that comes back meanwhile is not written through.
        open_flags = O_WRONLY | O_CREAT | O_EXCL;
    }
    auto remote = sftp.open(part, open_flags, 0644);
    if (!remote) return std::unexpected(failure_text("Cannot write " + quoted_part(part), remote.error()));
    if (offset != 0) {
        if (auto moved = remote->seek(SeekOrigin::start(offset)); !moved)
            return std::unexpected(failure_text(quoted_part(part), moved.error()));
        if (::lseek(local.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
            return std::unexpected(local_path.string() + ": " + last_os_error());
    }
    auto copied = copy_with_progress(
        [&](std::span<std::uint8_t> buffer) { return read_local(local.get(), buffer); },
        [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
            // Several blocks are on their way at once; the server's answers
            // are taken as they come.
            auto written = remote->write_pipelined(bytes);
            if (!written) return std::unexpected(stream_failure(written.error()));
            return {};
        },
        name, offset, local_size, events, cancel);
    if (auto answered = remote->finish_writes(); !answered && copied)
        copied = std::unexpected(failure_text(quoted_part(name), answered.error()));
    // A refused write may lie before ones the server took: the part ends
    // where it began, so that a resume never takes the gap for sent data.
    const std::optional<std::uint64_t> refused_at = remote->refused_write_offset();
    if (copied) (void)remote->sync();
    remote->close();
    if (refused_at) (void)sftp.set_metadata(part, SetAttributes{.size = *refused_at});
    if (!copied) {
        if (offset == 0) {
            auto left = sftp.metadata(part);
            if (left && (left->flags & kSftpAttrSize) && left->size == 0) (void)sftp.remove_file(part);
        }
        return copied;
    }
    // A Cancel that came while the last bytes went stops here, before the
    // file is placed: the part is whole, and starting again places it.
    if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
    if (local_time && local_time->seconds >= 0) {
        SetAttributes times;
        times.times = std::pair{local_time->seconds, local_time->seconds};
        (void)sftp.uncancellable().set_metadata(part, times);
    }
    if (auto placed = place_uploaded_part(sftp, server_folder, name, totals.notes); !placed) return placed;
    ++totals.files;
    if (offset != 0) ++totals.resumed;
    return {};
}

std::expected<void, std::string> sftp_delete_tree(SftpSession& sftp, const std::string& server_path, bool is_dir) {
    if (is_dir) {
        auto listing = list_remote_folder(sftp, server_path);
        if (!listing) return std::unexpected(listing.error());
        for (const auto& entry : listing->entries) {
            auto deleted =
                sftp_delete_tree(sftp, join_remote_path(server_path, entry.name), entry.is_dir && !entry.is_link);
            if (!deleted) return deleted;
        }
        if (auto removed = sftp.remove_dir(server_path); !removed)
            return std::unexpected(failure_text("Cannot delete " + quoted_part(server_path), removed.error()));
        return {};
    }
    if (auto removed = sftp.remove_file(server_path); !removed)
        return std::unexpected(failure_text("Cannot delete " + quoted_part(server_path), removed.error()));
    return {};
}

void run_sftp_worker(SftpWorkerInputs inputs) {
    const BrowserEvents& events = inputs.events;
    auto [engine_sender, engine_receiver] = make_event_channel();
    auto relay_input = std::make_shared<EventReceiver>(std::move(engine_receiver));
    if (auto relay = spawn_thread("browser-relay", [relay_input, events] {
            relay_engine_events(std::move(*relay_input), events);
        }))
        relay->detach();

    // The user's answer lines reach the engine as typed bytes; the window
    // ends each line with a carriage return, a line without one gets it here.
    auto [typed_sender, typed_receiver] = make_writer_channel();
    auto answers = std::make_shared<Receiver<std::string>>(std::move(inputs.answers));
    if (auto forward = spawn_thread("browser-answers", [answers, typed = std::move(typed_sender)] {
            while (auto line = answers->recv()) {
                if (!line->ends_with('\r') && !line->ends_with('\n')) line->push_back('\r');
                typed.send(Bytes(line->begin(), line->end()));
            }
        }))
        forward->detach();

    if (!inputs.login)
        return send_disconnected(events, "SFTP browsing needs the built-in SSH engine, which this program does not have yet.");
    auto session = inputs.login(inputs.profile, std::move(engine_sender), std::move(typed_receiver));
    if (!session) return send_disconnected(events, session.error());
    auto sftp = session->open_sftp(SftpWaitRules{inputs.cancel, inputs.silence_limit});
    if (!sftp) return send_disconnected(events, "The server has no SFTP service: " + sftp.error().text());
    std::string current = sftp->canonicalize(".").value_or("/");
    send_worker_event(events, BrowserEvent{BrowserEvent::Connected{current}});
    BrowserOperations operations = sftp_operations(*sftp, events, inputs.cancel);
    refresh_listing(operations, current, events);

    while (true) {
        auto command = inputs.commands.recv_timeout(kIdleProbe);
        if (!command) {
            if (inputs.commands.disconnected()) break;
            (void)session->send_ignore("keepalive");
            if (!session->is_connected()) {
                send_disconnected(events, "Connection lost");
                break;
            }
            continue;
        }
        run_browser_command(operations, current, events, *command);
        // A Cancel pressed after the command was sent and before it was
        // taken here is the command's own, so the flag is cleared only
        // once the command has ended (and by the window when it sends the
        // next command with none running).
        if (inputs.cancel) inputs.cancel->store(false);
    }
}

}  // namespace kv
