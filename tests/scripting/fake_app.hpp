// A stand-in for the running program behind the real script request server:
// a few tabs with received text, screens, options and a clipboard, answering
// the operations the script modules send. Scripts started by a test reach it
// through KELVARAN_API_PORT and KELVARAN_TOKEN.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "scripting/api_server.hpp"

namespace kv::test {

// One tab as the scripts see it. Stream positions count UTF-16 units since the tab began, so the
// first character of received sits at position dropped, and the end is dropped plus the length of
// received.
struct FakeTab {
    std::uint64_t id = 0;
    std::string caption;
    std::string received;         // UTF-8 text the host sent
    std::uint64_t dropped = 0;    // UTF-16 units dropped from the front
    bool truncated = false;       // every stream answer says text was lost
    std::string sent;             // every byte the scripts sent
    std::vector<std::string> screen = {"first row", "second row", "third row"};
    std::uint64_t columns = 80;
    std::uint64_t row = 1, column = 1;
    // Separate from FakeApp::active_index, which picks the tab for requests that name none. This
    // flag is what info reports, and when false it makes a stream request answer without waiting.
    bool active = true;
    bool connected = true;
    bool logging = false;
    std::string status = "Connected";
    std::string profile_id;
    std::string selection;
    std::map<std::string, JsonValue> options;
    std::vector<std::string> queued_uploads;
};

// Code points above 0xFFFF take two units, so an e with an acute accent followed by an emoji
// counts 1 + 2 = 3, although it is six bytes of UTF-8.
inline std::uint64_t utf16_length(std::string_view text) {
    std::uint64_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) units += next_code_point(text, pos) > 0xFFFF ? 2 : 1;
    return units;
}

// The text from a UTF-16 position on.
inline std::string text_from(std::string_view text, std::uint64_t position) {
    // Steps over whole code points until enough units have passed. For "a", an emoji and "b",
    // position 1 returns the emoji and "b"; position 2 falls inside the emoji's pair, so the emoji
    // is skipped and "b" is returned. A position past the end gives an empty string.
    std::uint64_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size() && units < position) units += next_code_point(text, pos) > 0xFFFF ? 2 : 1;
    return std::string(text.substr(pos));
}

// Answers requests on one worker thread: serve() takes them from the endpoint's queue and answer()
// handles them one at a time under mutex. Tests change the public state from their own thread, so
// they need the same mutex while scripts are running.
class FakeApp {
public:
    FakeApp() {
        ApiServerOptions options;
        // serve() polls the queue by itself, so there is nothing to wake.
        options.wake = [] {};
        auto endpoint = start_api_server(options);
        if (!endpoint) throw std::runtime_error(endpoint.error());
        endpoint_ = std::move(*endpoint);
        FakeTab first;
        first.id = 1;
        first.caption = "shell";
        first.profile_id = "7";
        tabs.push_back(first);
        FakeTab second;
        second.id = 2;
        second.caption = "other";
        tabs.push_back(second);
        // Started last, once the endpoint and both tabs are in place, so the setup above needs no
        // lock. Starting it in the body also matters because stopping_ and next_id_ are declared
        // after worker_ and would not yet be initialized in its initializer.
        worker_ = std::thread([this] { serve(); });
    }
    ~FakeApp() {
        {
            // Setting the flag under the mutex keeps a stream wait from missing it between
            // checking its condition and going to sleep.
            std::lock_guard lock(mutex);
            stopping_ = true;
        }
        changed.notify_all();
        // The join has to finish before the members go away, since the worker uses them. It waits
        // for a request in progress and for at most one 20 ms poll of an idle queue.
        worker_.join();
    }

    // These three read the endpoint without locking; it is set before the worker starts and is not
    // replaced afterwards.
    std::uint16_t port() const { return endpoint_->port; }
    const std::string& token() const { return endpoint_->token; }
    const std::filesystem::path& runtime_folder() const { return endpoint_->runtime_folder; }

    // Text arriving from the host of a tab.
    void receive(std::uint64_t tab, std::string_view text) {
        {
            std::lock_guard lock(mutex);
            // The tab has to exist, because the result of find() is used unchecked.
            find(tab)->received += text;
        }
        changed.notify_all();
    }

    std::mutex mutex;
    // Signalled when something a waiting stream request looks at may have changed. A test that
    // alters tabs directly has to notify it too, or the request sleeps until its wait runs out.
    std::condition_variable changed;
    std::vector<FakeTab> tabs;
    std::size_t active_index = 0;
    std::string clipboard;
    bool quit = false;
    std::string prompt_answer = "answer";
    bool prompt_cancelled = false;
    // Every request in arrival order, without its token.
    std::vector<JsonObject> requests;
    // The host's answer to text sent to a tab (added to its received text).
    std::function<std::string(std::string_view sent)> host;

    // Takes no lock, so the caller holds mutex. The pointer is good until a tab is added or
    // removed, because the vector may then move its elements.
    FakeTab* find(std::uint64_t id) {
        for (auto& tab : tabs)
            if (tab.id == id) return &tab;
        return nullptr;
    }

    // The operation names in arrival order. It locks mutex itself, so it must not be called by a
    // thread that already holds it.
    std::vector<std::string> ops() {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        for (auto& request : requests)
            if (auto* op = request.find("op")) names.push_back(op->as_string());
        return names;
    }

private:
    static JsonValue text(std::string_view s) { return JsonValue(std::string(s)); }
    static JsonValue number(std::uint64_t n) { return JsonValue::from_u64(n); }
    static JsonValue flag(bool b) { return JsonValue(b); }

    void serve() {
        for (;;) {
            {
                // The lock covers just the check of the flag. Holding it through the receive below
                // would keep tests from reaching the state while the queue is empty.
                std::lock_guard lock(mutex);
                if (stopping_) return;
            }
            // The short timeout brings the loop back to the stop flag even when no script sends
            // anything.
            auto request = endpoint_->requests.recv_timeout(std::chrono::milliseconds(20));
            if (request) answer(*request);
        }
    }

    // Without a tab, or with "active", the tab at active_index is meant. Otherwise the id is
    // compared as decimal text, so "1" finds tab 1 but "01" finds nothing. Returns null when no
    // tab fits, including when the list is empty.
    FakeTab* resolve(const QueuedScriptRequest& request) {
        if (!request.tab || *request.tab == "active")
            return active_index < tabs.size() ? &tabs[active_index] : nullptr;
        for (auto& tab : tabs)
            if (std::to_string(tab.id) == *request.tab) return &tab;
        return nullptr;
    }

    // Handles one request from start to reply. Operations that need no tab come first; the rest
    // share a single lookup, so they can rely on tab being non-null. The lock is a unique_lock
    // because the stream wait has to release it and some branches unlock early.
    void answer(QueuedScriptRequest& request) {
        std::unique_lock lock(mutex);
        JsonObject logged = request.request.as_object();
        logged.erase("token");
        // Recorded before the operation is looked at, so refused and unknown requests show up in
        // the list as well.
        requests.push_back(logged);
        const std::string& op = request.op;
        JsonObject result;
        // Moves result into the reply, so it is called once, as the last step of a branch.
        auto ok = [&] { reply_ok(request, JsonValue(std::move(result))); };
        auto arg = [&](std::string_view key) { return request_text(request, key); };

        if (op == "version") {
            result.insert_or_assign("version", text("1.11.7"));
            return ok();
        }
        if (op == "tabs") {
            JsonArray list;
            for (auto& tab : tabs) {
                JsonObject entry;
                entry.insert_or_assign("id", text(std::to_string(tab.id)));
                entry.insert_or_assign("caption", text(tab.caption));
                list.push_back(JsonValue(std::move(entry)));
            }
            result.insert_or_assign("tabs", JsonValue(std::move(list)));
            return ok();
        }
        if (op == "profiles") {
            JsonObject entry;
            // The same id that the first tab carries as its profile_id, so a script can match that
            // tab to this session.
            entry.insert_or_assign("id", text("7"));
            entry.insert_or_assign("name", text("router"));
            result.insert_or_assign("sessions", JsonValue(JsonArray{JsonValue(std::move(entry))}));
            return ok();
        }
        if (op == "quit") {
            quit = true;
            return ok();
        }
        if (op == "clipboard.get") {
            result.insert_or_assign("text", text(clipboard));
            return ok();
        }
        if (op == "clipboard.set") {
            clipboard = arg("text");
            return ok();
        }
        if (op == "dialog.message") {
            result.insert_or_assign("button", text("ok"));
            return ok();
        }
        if (op == "dialog.prompt") {
            // A cancelled prompt returns empty text along with the flag, whatever prompt_answer
            // holds.
            result.insert_or_assign("text", text(prompt_cancelled ? "" : prompt_answer));
            result.insert_or_assign("cancelled", flag(prompt_cancelled));
            return ok();
        }
        if (op == "dialog.file") {
            result.insert_or_assign("path", text("/tmp/chosen"));
            return ok();
        }
        if (op == "connect") {
            FakeTab tab;
            // Ids for new tabs start at 10, clear of the built-in tabs 1 and 2, and are not used
            // again after a close.
            tab.id = next_id_++;
            tab.caption = "connected";
            tabs.push_back(tab);
            // The new tab becomes the target of later requests that name no tab.
            active_index = tabs.size() - 1;
            result.insert_or_assign("id", text(std::to_string(tab.id)));
            return ok();
        }

        // From here on a tab is required. An unknown operation aimed at a tab that does not exist
        // therefore gets this error and not the one at the end.
        FakeTab* tab = resolve(request);
        if (tab == nullptr) {
            reply_error(request, "Tab was closed or does not exist.");
            return;
        }
        if (op == "info") {
            result.insert_or_assign("id", text(std::to_string(tab->id)));
            result.insert_or_assign("caption", text(tab->caption));
            result.insert_or_assign("rows", number(tab->screen.size()));
            result.insert_or_assign("columns", number(tab->columns));
            result.insert_or_assign("row", number(tab->row));
            result.insert_or_assign("column", number(tab->column));
            // Computed the same way as the end in a stream reply, so a script can use it as the
            // position from which to read new text.
            result.insert_or_assign("streamEnd", number(tab->dropped + utf16_length(tab->received)));
            result.insert_or_assign("active", flag(tab->active));
            result.insert_or_assign("connected", flag(tab->connected));
            result.insert_or_assign("status", text(tab->status));
            result.insert_or_assign("logging", flag(tab->logging));
            result.insert_or_assign("profileId", text(tab->profile_id));
            result.insert_or_assign("locked", flag(false));
            return ok();
        }
        if (op == "stream") {
            // Captures tab by reference, so after the wait it measures the tab that was looked up
            // again.
            auto end = [&] { return tab->dropped + utf16_length(tab->received); };
            double position_number = request_number(request, "position").value_or(0);
            // Negative positions are raised to 0 first, since converting a negative double to an
            // unsigned integer is undefined.
            std::uint64_t position = position_number < 0 ? 0 : static_cast<std::uint64_t>(position_number);
            // Held between 0 and 1 second. The only worker sleeps here, so other requests stay
            // queued until the wait is over.
            double wait = std::min(1.0, std::max(0.0, request_number(request, "wait").value_or(0)));
            std::uint64_t id = tab->id;
            // Waits only when nothing new is there yet: with the end at 10, position 10 waits but
            // position 9 is answered at once.
            if (wait > 0 && end() <= position && tab->active) {
                changed.wait_for(lock, std::chrono::duration<double>(wait), [&] {
                    // The mutex is released during the wait, so a test may add or remove tabs. The
                    // tab is looked up by id on each check because the old pointer may no longer
                    // be valid.
                    FakeTab* t = find(id);
                    return stopping_ || t == nullptr || !t->active || t->dropped + utf16_length(t->received) > position;
                });
                tab = find(id);
                if (tab == nullptr) {
                    reply_error(request, "Tab was closed or does not exist.");
                    return;
                }
            }
            // The position lies in text already dropped, or the tab is set to report a loss. With
            // dropped at 100 and position 40, the whole of received is returned with start 100.
            // The script has to continue from the returned start, not from the position it asked
            // for.
            if (position < tab->dropped || tab->truncated) {
                result.insert_or_assign("text", text(tab->received));
                result.insert_or_assign("start", number(tab->dropped));
                result.insert_or_assign("truncated", flag(true));
            } else {
                // With dropped at 5 and "hello" received, the end is 10; position 7 skips two
                // units and returns "llo". Position 20 returns no text, and start is pulled back
                // to 10.
                result.insert_or_assign("text", text(text_from(tab->received, position - tab->dropped)));
                result.insert_or_assign("start", number(std::min(position, end())));
                result.insert_or_assign("truncated", flag(false));
            }
            result.insert_or_assign("end", number(end()));
            return ok();
        }
        if (op == "send" || op == "send.bytes") {
            std::string bytes = arg("text");
            if (op == "send.bytes") {
                auto decoded = base64_decode(arg("base64"));
                if (!decoded) {
                    reply_error(request, "Invalid base64 data.");
                    return;
                }
                // The decoded bytes replace the text argument, so both operations go on in the
                // same way.
                bytes.assign(decoded->begin(), decoded->end());
            }
            if (tab->connected) {
                tab->sent += bytes;
                // Runs with the mutex held, so the host function must not call receive() or ops(),
                // which lock it again. Its answer is in place before the script gets the reply to
                // its send.
                if (host) tab->received += host(bytes);
            }
            // Sending to a disconnected tab is not an error: the bytes are discarded and the reply
            // says false.
            result.insert_or_assign("sent", flag(tab->connected));
            lock.unlock();
            changed.notify_all();
            return ok();
        }
        if (op == "screen.region") {
            auto top = static_cast<std::int64_t>(request_number(request, "top").value_or(0));
            auto left = static_cast<std::int64_t>(request_number(request, "left").value_or(0));
            auto bottom = static_cast<std::int64_t>(request_number(request, "bottom").value_or(0));
            auto right = static_cast<std::int64_t>(request_number(request, "right").value_or(0));
            auto rows = static_cast<std::int64_t>(tab->screen.size());
            // Coordinates are one-based and inclusive. A missing one counts as 0 and is refused
            // here, which also keeps the index and substr below within range.
            if (top < 1 || top > bottom || bottom > rows || left < 1 || left > right ||
                right > static_cast<std::int64_t>(tab->columns)) {
                reply_error(request, "Screen coordinates are out of range (one-based).");
                return;
            }
            std::string joined;
            for (auto r = top; r <= bottom; ++r) {
                std::string line = tab->screen[static_cast<std::size_t>(r - 1)];
                // Brings the line to the full width, so a region right of the text gives spaces;
                // substr would throw if it started beyond a short line. On the default screen,
                // rows 1 to 2 and columns 1 to 5 give "first" and "secon", joined by a newline.
                line.resize(static_cast<std::size_t>(tab->columns), ' ');
                if (r > top) joined += "\n";
                joined += line.substr(static_cast<std::size_t>(left - 1), static_cast<std::size_t>(right - left + 1));
            }
            result.insert_or_assign("text", text(joined));
            return ok();
        }
        if (op == "selection") {
            result.insert_or_assign("text", text(tab->selection));
            return ok();
        }
        if (op == "config.get") {
            auto found = tab->options.find(arg("key"));
            // A key that was never set answers with a default JsonValue, not with an error.
            result.insert_or_assign("value", found == tab->options.end() ? JsonValue() : found->second);
            return ok();
        }
        if (op == "config.set") {
            const JsonValue* value = request.request.as_object().find("value");
            tab->options[arg("key")] = value ? *value : JsonValue();
            return ok();
        }
        if (op == "caption") {
            // An empty value resets the caption to "shell" whichever tab it is, so the second tab
            // does not go back to "other".
            tab->caption = arg("value").empty() ? "shell" : arg("value");
            return ok();
        }
        if (op == "log.start") {
            tab->logging = true;
            result.insert_or_assign("logging", flag(true));
            return ok();
        }
        if (op == "log.stop") {
            tab->logging = false;
            return ok();
        }
        if (op == "zmodem.upload") {
            if (const JsonValue* files = request.request.as_object().find("files"); files && files->is_array())
                for (const JsonValue& file : files->as_array())
                    if (file.is_string()) tab->queued_uploads.push_back(file.as_string());
            // Counts everything queued on the tab so far: two files and then one more answer 2 and
            // then 3.
            result.insert_or_assign("queued", number(tab->queued_uploads.size()));
            return ok();
        }
        if (op == "zmodem.status") {
            result.insert_or_assign("active", flag(false));
            return ok();
        }
        if (op == "clone") {
            // Copied before push_back, which may move the vector and leave tab dangling. The copy
            // keeps settings such as options, screen and dropped, but starts with no received or
            // sent text. The active tab stays the same.
            FakeTab copy = *tab;
            copy.id = next_id_++;
            copy.received.clear();
            copy.sent.clear();
            tabs.push_back(copy);
            result.insert_or_assign("id", text(std::to_string(copy.id)));
            return ok();
        }
        if (op == "close") {
            // Read first, since tab no longer points at this tab once it is erased.
            std::uint64_t id = tab->id;
            std::erase_if(tabs, [id](const FakeTab& t) { return t.id == id; });
            // Keeps the index within the list: closing the last of two tabs while it is active
            // moves it from 1 to 0. With no tabs left it is 0, and resolve() then finds none.
            if (active_index >= tabs.size()) active_index = tabs.empty() ? 0 : tabs.size() - 1;
            lock.unlock();
            changed.notify_all();
            return ok();
        }
        // Accepted without changing any state, so disconnect leaves connected as it was. A test
        // can see that they arrived through requests or ops().
        if (op == "clear" || op == "activate" || op == "action" || op == "disconnect" || op == "profile.save" ||
            op == "zmodem.cancel")
            return ok();
        reply_error(request, "Unknown request: " + op);
    }

    std::unique_ptr<ApiEndpoint> endpoint_;
    std::thread worker_;
    bool stopping_ = false;
    std::uint64_t next_id_ = 10;
};

}  // namespace kv::test
