/*
 * Installs a public key in the authorized_keys file of a session's server, then proves it with a
 * second login. The UI thread validates the key file and starts a detached worker, which logs in,
 * feeds a generated script to sh on the server, reads its markers and exit status, and logs in
 * again offering only that key. Progress, login output and the outcome travel back as events that
 * the window drains without blocking. Answers go the other way through a mutex-guarded slot
 * holding the sender of the current login, so a new login must fill the slot before it can prompt.
 * The script puts key text between shell quotes, so it relies on the key check having run first.
 */
#include "ssh/copy_key.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "core/wake.hpp"
#include "platform/paths.hpp"
#include "ssh/channel.hpp"
#include "ssh/connect.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;

// The UI is woken after the send, so that when it runs the event is already there to be taken.
void send_event(const Sender<CopyKeyEvent>& events, CopyKeyEvent event) {
    events.send(std::move(event));  // a closed window is ignored
    wake_ui();
}

// Uses lstat, which does not follow links: a symbolic link to a key file gives false, as does a
// missing path.
bool regular_file(const std::filesystem::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Splits at runs of blanks, so "ssh-rsa  AAAA me" gives three fields, and leading or trailing
// blanks give no empty ones.
std::vector<std::string> fields_of(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f')) ++i;
        std::size_t start = i;
        while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f')) ++i;
        // With trailing blanks the second scan moves nothing and start equals i; without this test
        // an empty field would be added.
        if (i > start) fields.emplace_back(line.substr(start, i - start));
    }
    return fields;
}

// The comment ends up inside a single-quoted word of the install script, where a quote would end
// the word early. Control characters cover 0x00-0x1F, DEL and the C1 range up to 0x9F; other
// non-ASCII text is accepted.
bool unsafe_comment(std::string_view comment) {
    std::size_t at = 0;
    while (at < comment.size()) {
        char32_t c = next_code_point(comment, at);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'\'' || c == U'\\') return true;
    }
    return false;
}

// Body of the relay thread: runs until recv gives nothing more, and passes on Data events only, as
// text for the window's transcript.
void relay_login_output(EventReceiver output, Sender<CopyKeyEvent> events) {
    while (auto event = output.recv()) {
        auto* data = std::get_if<ConnectionEvent::Data>(&event->value);
        if (!data) continue;
        std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data->bytes.data()),
                                                       data->bytes.size()));
        std::string clean;
        // CR LF becomes LF and a lone CR is dropped: "a\r\nb\rc" turns into "a\nbc". When the pair
        // is split over two events, the CR is dropped from the first and the LF is kept in the
        // second, so the line break survives.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r') {
                if (i + 1 < text.size() && text[i + 1] == '\n') clean.push_back('\n'), ++i;
                continue;
            }
            clean.push_back(text[i]);
        }
        send_event(events, {CopyKeyEvent::Output{std::move(clean)}});
    }
}

// Counts code points, not bytes: after each lead byte the continuation bytes (10xxxxxx) are taken
// along, so the cut never splits a character. Shorter text comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(text.substr(0, at));
}

}  // namespace

// Turns a file into a checked key or a sentence for the user. The checks run from the specific to
// the general, so a private key or a certificate gets its own advice before the plain "not a
// public key" answer.
std::expected<PublicKeyInfo, std::string> check_public_key(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    std::error_code ec;
    // Opening a directory as a stream can succeed on Linux, and the text would then just be empty;
    // the separate test gives a proper error instead.
    if (!in || std::filesystem::is_directory(path, ec))
        return std::unexpected("Cannot read " + path.string() + ": " +
                               (std::filesystem::is_directory(path, ec) ? os_error_text(EISDIR) : last_os_error()));
    if (!is_valid_utf8(text))
        return std::unexpected("Cannot read " + path.string() + ": stream did not contain valid UTF-8");
    // Looks through the whole text rather than the first line, so the different PEM headers ("RSA
    // PRIVATE KEY", "OPENSSH PRIVATE KEY") are all caught.
    if (text.find("PRIVATE KEY") != std::string::npos)
        return std::unexpected(std::string("This is a private key. Choose the public key (the .pub file)."));
    std::optional<std::string> key_line;
    std::istringstream lines(text);
    // Stops at the first line that is neither blank nor a # comment; further keys in the file are
    // ignored.
    for (std::string line; !key_line && std::getline(lines, line);) {
        if (line.ends_with('\r')) line.pop_back();
        std::string_view t = trim(line);
        if (!t.empty() && !t.starts_with('#')) key_line = std::string(t);
    }
    if (!key_line) return std::unexpected(std::string("The file has no public key in it."));
    auto fields = fields_of(*key_line);
    PublicKeyInfo info;
    info.key_type = fields.empty() ? std::string() : fields[0];
    info.key_data = fields.size() > 1 ? fields[1] : std::string();
    // Joins the rest of the line with single spaces, since a comment may have several words: "me
    // at home" becomes "me at home".
    for (std::size_t i = 2; i < fields.size(); ++i) info.comment += (i > 2 ? " " : "") + fields[i];
    if (info.key_type.size() >= 21 && info.key_type.ends_with("-cert-v01@openssh.com"))
        return std::unexpected(std::string("This is a certificate, not a public key. Certificates are trusted through "
                                           "the server's TrustedUserCAKeys, not authorized_keys."));
    static const char* const known[] = {"ssh-rsa",
                                        "ssh-dss",
                                        "ssh-ed25519",
                                        "ecdsa-sha2-nistp256",
                                        "ecdsa-sha2-nistp384",
                                        "ecdsa-sha2-nistp521",
                                        "sk-ssh-ed25519@openssh.com",
                                        "sk-ecdsa-sha2-nistp256@openssh.com"};
    // The first field must match a name exactly, so a line with authorized_keys options before the
    // type is turned down here.
    if (std::ranges::find(known, info.key_type) == std::end(known))
        return std::unexpected("Not an OpenSSH public key (it starts with \"" + first_characters(info.key_type, 30) +
                               "\"). Choose a .pub file.");
    // Checks length and alphabet only; the base64 is not decoded. The alphabet has no quote, blank
    // or backslash, which the quoting in copy_key_script depends on.
    if (info.key_data.size() < 16 || !std::ranges::all_of(info.key_data, [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '/' || c == '=';
        }))
        return std::unexpected(std::string("The key data is not valid."));
    if (unsafe_comment(info.comment))
        return std::unexpected(std::string("The key's comment has characters that cannot be copied safely (quotes, "
                                           "backslashes or control characters). Edit the comment in the .pub file."));
    // The line to install is rebuilt from the checked parts, not taken from the file, so nothing
    // unchecked and no line break reaches the script.
    info.line = info.key_type + " " + info.key_data + (info.comment.empty() ? "" : " " + info.comment);
    return info;
}

// Builds the text that sh reads on its standard input. The key must come from check_public_key, as
// its data and line are pasted between single quotes without escaping. The folder goes between
// double quotes, so "$HOME/.ssh" is expanded by the server's shell, not here.
std::string copy_key_script(const std::string& remote_folder, const PublicKeyInfo& key) {
    std::string s;
    // Makes whatever the script creates private from the start, before the chmod lines run; those
    // are for folders and files that existed already.
    s += "umask 077\n";
    s += "d=\"" + remote_folder + "\"\n";
    s += "f=\"$d/authorized_keys\"\n";
    // Status 3 marks a failed step; interpret_copy_output reports it together with what the
    // command wrote to stderr.
    s += "mkdir -p \"$d\" || exit 3\n";
    s += "chmod 700 \"$d\" || exit 3\n";
    // Has to run before the touch below: once that has created authorized_keys, the "! -e" test
    // could no longer be true.
    s += "if [ -e \"$d/authorised_keys\" ] && [ ! -e \"$f\" ]; then echo KELVARAN-MISSPELT; fi\n";
    s += "touch \"$f\" || exit 3\n";
    s += "chmod 600 \"$f\" || exit 3\n";
    s += "# The key counts as present only on a line that is not a comment, with the\n";
    s += "# key data as a whole field (grep -F also matched commented-out keys).\n";
    // Comparing field by field also finds a key that has options in front of its type. awk exits
    // with !found, so a match gives status 0 and the shell takes the "present" branch.
    s += "if awk -v b='" + key.key_data +
         "' '!/^[ \\t]*#/ { for (i = 1; i <= NF; i++) if ($i == b) found = 1 } END { exit !found }' \"$f\"; then\n";
    s += "  echo KELVARAN-PRESENT\n";
    s += "else\n";
    // $(...) strips a trailing newline, so the result is non-empty only if the last byte is
    // something else. A newline is then added first, or the new key would be glued to the end of
    // the last entry.
    s += "  if [ -s \"$f\" ] && [ -n \"$(tail -c 1 \"$f\")\" ]; then echo >> \"$f\"; fi\n";
    // The line is an argument of printf, not its format, so a % in the key's comment is written as
    // it stands.
    s += "  printf '%s\\n' '" + key.line + "' >> \"$f\" || exit 3\n";
    s += "  echo KELVARAN-ADDED\n";
    s += "fi\n";
    return s;
}

// Status 0 alone is not success: a marker must be there too, as proof that the script itself ran.
// A marker does not outweigh a non-zero status either: status 3 with "mkdir: denied" on stderr
// gives "Adding the key failed (exit status 3): mkdir: denied".
std::optional<std::string> interpret_copy_output(const std::string& out, const std::string& err,
                                                 std::optional<std::uint32_t> exit_status) {
    std::string error(trim(utf8_lossy(err)));
    std::string output = utf8_lossy(out);
    std::string suffix = error.empty() ? std::string() : ": " + error;
    bool marked = output.find("KELVARAN-") != std::string::npos;
    // 127 is the shell convention for "command not found", here sh itself, so it is tested before
    // everything else.
    if (exit_status == 127u)
        return "The server has no POSIX shell (sh). Windows servers keep keys elsewhere "
               "(administrators_authorized_keys for administrators); add the key there by hand.";
    // The channel can end without having delivered a status; the markers then decide.
    if (!exit_status) {
        if (marked) return std::nullopt;
        return "The server gave no answer" + suffix;
    }
    if (*exit_status == 0 && marked) return std::nullopt;
    return "Adding the key failed (exit status " + std::to_string(*exit_status) + ")" + suffix;
}

// With no output there is no marker, so any known status yields a sentence, even 0; the write's
// own error is used only when there is no status.
std::string script_not_written(const std::string& write_error, std::optional<std::uint32_t> exit_status) {
    if (exit_status)
        if (auto problem = interpret_copy_output("", "", exit_status)) return *problem;
    return write_error;
}

// Runs one login with two fresh channels: its output is relayed to the window by a helper thread,
// and answers reach it through the slot. Blocks until the login has succeeded or failed.
std::expected<SshSession, std::string> log_in_for_copy_key(const SessionProfile& profile,
                                                            const Sender<CopyKeyEvent>& events,
                                                            const std::shared_ptr<AnswerSlot>& answer_slot,
                                                            const LoginLimits& limits) {
    auto [output_sender, output_receiver] = make_event_channel();
    auto relay_state = std::make_shared<std::pair<EventReceiver, Sender<CopyKeyEvent>>>(std::move(output_receiver),
                                                                                         events);
    auto relay = spawn_thread("", [relay_state] {
        relay_login_output(std::move(relay_state->first), std::move(relay_state->second));
    });
    auto [answers, answer_receiver] = make_writer_channel();
    {
        // Filled before the login starts, so the first prompt can already be answered. The lock is
        // needed because the UI thread uses the sender in send_copy_key_answer; a second login
        // replaces the sender of the first.
        std::lock_guard lock(answer_slot->mutex);
        answer_slot->sender = std::move(answers);
    }
    auto result = open_ssh_for_tool_within(profile, std::move(output_sender), std::move(answer_receiver), limits);
    // Waiting for the relay puts all the login's output ahead of the caller's next Status, Done or
    // Failed event. If the thread could not be started, the login still runs, but its output is
    // not shown.
    if (relay) relay->join();
    if (!result) {
        std::string text = result.error();
        // The shared login words this error for the SFTP browser, so its advice is swapped for one
        // that fits here. It depends on the exact wording: if that changes, the text passes
        // through unaltered. Moving on by to.size() keeps the search out of the text just put in.
        if (text.size() >= 37 && text.starts_with("This session needs the OpenSSH client")) {
            const std::string from = "so the SFTP browser cannot open it. Use an SFTP tab instead.";
            const std::string to = "so Kelvaran cannot copy the key itself. Use ssh-copy-id in a terminal instead.";
            for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
                text.replace(at, from.size(), to);
        }
        return std::unexpected(text);
    }
    return result;
}

// Every early return goes through fail, which sends the one Failed event; from the moment the
// script has succeeded, the run ends in Done, whatever the test login gives.
void install_public_key(CopyKeyJob job) {
    auto fail = [&](std::string text) { send_event(job.events, {CopyKeyEvent::Failed{std::move(text)}}); };
    send_event(job.events, {CopyKeyEvent::Status{"Logging in to " + job.profile.hostname + "\u2026"}});
    // Declared outside the block because the notes below read the output after the block has
    // ended, and with it the first session, ahead of the test login.
    std::string out, err;
    {
        auto session = log_in_for_copy_key(job.profile, job.events, job.answer_slot);
        if (!session) return fail(session.error());
        send_event(job.events, {CopyKeyEvent::Status{"Adding the key\u2026"}});
        std::string script = copy_key_script(job.remote_folder, job.key);
        auto made = session->new_channel();
        if (!made) return fail(made.error().text());
        SshChannel channel = std::move(*made);
        if (auto r = channel.open_session(); !r) return fail(r.error().text());
        if (auto r = channel.request_exec("sh"); !r)
            return fail("The server refused to run a command: " + r.error().text());
        if (auto w = channel.write_all(std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
            !w)
            return fail(script_not_written(w.error().text, channel.exit_status()));
        // sh reads its commands from standard input; without the end-of-file it would wait for
        // more and not exit.
        if (auto e = channel.send_eof(); !e) return fail(script_not_written(e.error().text(), channel.exit_status()));
        // One limit for the whole reading loop, tested on each pass, so a server that keeps
        // sending is cut off as well.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
            bool got = false;
            // Both streams are read in turn so that neither fills up unread while the other is
            // waited for. A pass without data takes about 200 ms at most.
            for (bool from_stderr : {false, true}) {
                auto n = channel.read_timeout(buffer, from_stderr, 100ms);
                if (!n) return fail("Connection lost: " + n.error().text());
                if (*n > 0) {
                    got = true;
                    (from_stderr ? err : out).append(reinterpret_cast<const char*>(buffer.data()), *n);
                }
            }
            // The end of the stream counts only after a pass that brought nothing, so data still
            // buffered when the end arrives is not lost.
            if (!got && (channel.is_eof() || channel.is_closed())) break;
            if (std::chrono::steady_clock::now() > deadline)
                return fail("The server did not finish within 30 seconds.");
        }
        auto status = channel.exit_status();
        // The exit status can arrive after the end of the output, so it is given up to 50 x 2 ms =
        // 100 ms; a closed channel ends the wait early.
        for (int i = 0; !status && i < 50 && !channel.is_closed(); ++i) {
            std::this_thread::sleep_for(2ms);
            status = channel.exit_status();
        }
        (void)channel.close();
        if (auto problem = interpret_copy_output(out, err, status)) return fail(*problem);
    }
    std::vector<std::string> notes;
    notes.push_back(out.find("KELVARAN-PRESENT") != std::string::npos
                        ? "The key was already in authorized_keys; nothing was added."
                        : "The key was added to ~/.ssh/authorized_keys.");
    if (out.find("KELVARAN-MISSPELT") != std::string::npos)
        notes.push_back("Note: the server had a file called authorised_keys (British spelling), which SSH ignores. "
                        "It was left alone; you can delete it.");
    send_event(job.events, {CopyKeyEvent::Status{"Checking that the key logs in\u2026"}});
    SessionProfile test = clone_session_profile(job.profile);
    // With the other login methods switched off, a password or a GSSAPI ticket cannot make the
    // test succeed in the key's place.
    test.auth_order = "publickey";
    test.gssapi = false;
    test.certificate_file.clear();
    test.identity_file = job.private_key_path ? job.private_key_path->string() : std::string();
    // Only the chosen key, and no agent at all: another key the server
    // accepts must not make the test pass. Without the private key nothing
    // is offered.
    auto tested = log_in_for_copy_key(test, job.events, job.answer_slot, LoginLimits{test.identity_file});
    // A failed test is reported as a note and not as Failed, because the key is already in the
    // file by now.
    if (tested)
        notes.push_back("A test login with the key worked: this session will now log in without a password.");
    else
        notes.push_back("But a test login with only the key failed (" + tested.error() +
                        "). The server may keep keys in another place (AuthorizedKeysFile), not allow key logins, or "
                        "the private key may not be next to the .pub file.");
    std::string text;
    for (std::size_t i = 0; i < notes.size(); ++i) text += (i ? "\n" : "") + notes[i];
    send_event(job.events, {CopyKeyEvent::Done{std::move(text)}});
}

// The key check and the search for the private key run on the caller's thread, so a bad file is
// reported at once and no worker is started.
std::expected<Receiver<CopyKeyEvent>, std::string> start_copy_key(const std::string& selected_key,
                                                                  const SessionProfile& profile,
                                                                  const std::string& remote_folder,
                                                                  const std::shared_ptr<AnswerSlot>& answer_slot) {
    std::filesystem::path path = expand_home_trimmed(selected_key);
    auto key = check_public_key(path);
    if (!key) return std::unexpected(key.error());
    std::optional<std::filesystem::path> private_key;
    // "id_ed25519.pub" points to "id_ed25519" beside it. If that is missing or a link, or the
    // chosen name lacks the ending, private_key stays empty and the test login offers no key.
    if (std::string text = path.string(); text.ends_with(".pub")) {
        std::filesystem::path candidate = text.substr(0, text.size() - 4);
        if (regular_file(candidate)) private_key = candidate;
    }
    auto [sender, receiver] = channel<CopyKeyEvent>();
    // The worker gets its own clone of the profile, so later changes in the window do not touch
    // it; only the answer slot is shared.
    auto job = std::make_shared<CopyKeyJob>(
        CopyKeyJob{std::move(sender), clone_session_profile(profile), *key, private_key, remote_folder, answer_slot});
    auto thread = spawn_thread("copy-key", [job] { install_public_key(std::move(*job)); });
    if (!thread) return std::unexpected(thread.error());
    // Nobody joins the worker, so it may outlive the window; its shared_ptr keeps the answer slot
    // alive until then.
    thread->detach();
    return std::move(receiver);
}

// The session's own key comes first, then those in ~/.ssh by name. Files are picked by name only;
// their contents are checked when the copy starts.
std::vector<std::filesystem::path> find_public_keys(const SessionProfile& profile) {
    std::vector<std::filesystem::path> keys;
    if (!trim(profile.identity_file).empty()) {
        std::filesystem::path pub = expand_home(profile.identity_file).string() + ".pub";
        if (regular_file(pub)) keys.push_back(pub);
    }
    std::filesystem::path home = home_dir();
    if (home.empty()) return keys;
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // A missing or unreadable folder sets ec and ends the loop, and the keys found so far are
    // still returned.
    for (std::filesystem::directory_iterator it(home / ".ssh", ec), end; !ec && it != end; it.increment(ec)) {
        std::filesystem::path p = it->path();
        std::string name = p.filename().string();
        // The length test leaves out a file called just ".pub". Certificates are skipped because
        // check_public_key would refuse them.
        if (name.size() > 4 && name.ends_with(".pub") && !name.ends_with("-cert.pub")) found.push_back(p);
    }
    // Directory order is unspecified; sorting keeps the list, and the default choice taken from
    // its front, the same each time.
    std::ranges::sort(found);
    for (auto& p : found)
        if (std::ranges::find(keys, p) == keys.end()) keys.push_back(p);
    return keys;
}

// A preselected path wins even if it is not in the list; otherwise the first key found is chosen,
// and with none the selection stays empty.
CopyKeyWindow open_copy_key_window(std::uint64_t salt, const SessionProfile& profile,
                                   const std::optional<std::filesystem::path>& preselected) {
    CopyKeyWindow window;
    window.profile = clone_session_profile(profile);
    window.target = profile.username.empty() ? profile.hostname : profile.username + "@" + profile.hostname;
    window.keys = find_public_keys(profile);
    if (preselected) window.selected_key = preselected->string();
    else if (!window.keys.empty()) window.selected_key = window.keys.front().string();
    window.salt = salt;
    return window;
}

// Events are applied in the order they were sent. Does nothing while no run has been started.
void take_copy_key_events(CopyKeyWindow& window) {
    while (window.events) {
        auto event = window.events->try_recv();
        if (!event) break;
        if (auto* output = std::get_if<CopyKeyEvent::Output>(&event->value)) {
            window.transcript += output->text;
        } else if (auto* status = std::get_if<CopyKeyEvent::Status>(&event->value)) {
            // A prompt usually ends without a newline; this closes its line so that the next
            // output starts on a fresh one.
            if (!window.transcript.empty() && !window.transcript.ends_with('\n')) window.transcript += '\n';
            window.status = status->text;
        } else if (auto* done = std::get_if<CopyKeyEvent::Done>(&event->value)) {
            window.status.clear();
            window.result = *done;
        } else if (auto* failed = std::get_if<CopyKeyEvent::Failed>(&event->value)) {
            window.status.clear();
            window.result = *failed;
        }
    }
}

// Output events carry plain text with no mark for prompts, so a question is recognised by its last
// visible character: "Password: " counts, "Welcome" does not.
bool copy_key_prompt_waits(const std::string& transcript) {
    std::string_view t = transcript;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    return t.ends_with(':') || t.ends_with('?');
}

// Hidden is the default: only the two yes/no forms of the host-key question are shown while
// typing, so an unfamiliar prompt cannot expose a password. Lower-casing makes "(Yes/No)?" match
// too.
bool copy_key_answer_hidden(const std::string& transcript) {
    std::string t = ascii_lower(transcript);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return !(t.ends_with("(yes/no)?") || t.ends_with("(yes/no/[fingerprint])?"));
}

void send_copy_key_answer(CopyKeyWindow& window) {
    // The answer may be a password: its one copy goes to the login, which
    // wipes it once read, and the field is wiped here.
    Bytes answer;
    // Room for the text and the CR is set aside at once; growing later would move the bytes and
    // leave an unwiped copy in freed memory.
    answer.reserve(window.answer.size() + 1);
    answer.insert(answer.end(), window.answer.begin(), window.answer.end());
    answer.push_back('\r');
    wipe(window.answer);
    {
        std::lock_guard lock(window.answer_slot->mutex);
        // The slot is empty until the first login has filled it; an answer sent before that is
        // dropped.
        if (window.answer_slot->sender) window.answer_slot->sender->send(std::move(answer));
    }
    wipe(answer);  // when nothing took it
    // Ends the prompt's line in the transcript, where the answer itself is never shown.
    window.transcript += '\n';
}

// Dropping the receiver cuts the window off from the previous run, whose further events are then
// ignored. The slot stays, and the next login puts its own sender in it.
void retry_copy_key(CopyKeyWindow& window) {
    window.events.reset();
    window.result.reset();
    window.transcript.clear();
}

}  // namespace kv
