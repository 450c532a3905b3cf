/*
 * Answers the "bbsdir." requests of scripts with JSON values. run_bbsdir_request loads the
 * directory and picks the operation by its exact name; operations on an existing board find it
 * through bbs_entry_id_from_request. Failures take two forms: some requests give an error string,
 * while others get a normal reply whose "ok" is false. Adding, removing and accepting save the
 * directory here, whereas connecting and saving a session leave any writing to connect_bbs_entry.
 */
#include "bbs/script_ops.hpp"

#include <utility>

#include "bbs/directory_file.hpp"
#include "core/text.hpp"
#include "json/writer.hpp"

namespace kv {
namespace {

// Must equal the text connect_bbs_entry returns when it asks for the login, because open_entry
// recognises the question by it.
constexpr std::string_view kChooseLogin = "Choose how to log in.";

// A text value gives its text; null or a missing key the empty text; any
// other value its compact JSON text (as every script request reads its texts).
std::string request_text_of(const JsonObject& request, std::string_view key) {
    const JsonValue* value = request.find(key);
    if (value == nullptr || value->is_null()) return {};
    if (const std::string* text = value->if_string()) return *text;
    return to_json_compact(*value);
}

JsonValue ok_object(bool ok) {
    JsonObject result;
    result.insert_or_assign("ok", JsonValue(ok));
    return result;
}

JsonValue ok_message(bool ok, std::string message) {
    JsonObject result;
    result.insert_or_assign("message", JsonValue(std::move(message)));
    result.insert_or_assign("ok", JsonValue(ok));
    return result;
}

std::expected<JsonValue, std::string> add(BbsDirectory& dir, const JsonObject& request) {
    Entry entry;
    if (const JsonValue* given = request.find("entry")) {
        // An entry that cannot be read is not reported by itself: entry stays as constructed, and
        // the name and address check below decides.
        if (auto read = read_bbs_entry_value(JsonValue(*given))) entry = std::move(*read);
    }
    if (trim(entry.name).empty() || trim(entry.host).empty())
        return std::unexpected(std::string("A BBS needs a name and an address."));
    std::string id = add_manual_bbs_entry(dir, std::move(entry));
    save_bbs_directory(dir);
    JsonObject result;
    result.insert_or_assign("id", JsonValue(std::move(id)));
    return result;
}

JsonValue state(BbsDirectory& dir) {
    // Results are taken before the reply is built, so a script that repeats this request moves the
    // downloads along and sees "busy" turn false together with the new entries.
    poll_list_downloads(dir);
    JsonArray lists;
    lists.reserve(dir.lists.size());
    for (const ListSource& list : dir.lists) lists.push_back(write_bbs_list_source(list));
    JsonArray entries;
    for (const auto& [group, entry] : group_bbs_entries(dir)) {
        JsonValue shown = write_bbs_entry(*entry);
        // The group goes into the reply's object only; the directory entry is not changed.
        if (JsonObject* object = shown.if_object()) object->insert_or_assign("group", JsonValue(group));
        entries.push_back(std::move(shown));
    }
    JsonObject result;
    result.insert_or_assign("busy", JsonValue(dir.pending_downloads > 0));
    result.insert_or_assign("entries", JsonValue(std::move(entries)));
    result.insert_or_assign("lists", JsonValue(std::move(lists)));
    result.insert_or_assign("status", JsonValue(dir.status));
    result.insert_or_assign("visible", JsonValue(dir.visible));
    return result;
}

std::expected<JsonValue, std::string> open_entry(BbsDirectory& dir, BbsScriptEnv& env, const JsonObject& request,
                                                 bool save) {
    const std::optional<std::string> id = bbs_entry_id_from_request(dir, request);
    if (!id) return std::unexpected(std::string("No such BBS in the directory."));
    auto outcome = connect_bbs_entry(dir, env.open, *id, save, request_text_of(request, "via"),
                                     request_text_of(request, "username"));
    // A refused connection is still a valid reply, with the reason in "message"; only an unknown
    // board gives the script an error.
    if (!outcome) return ok_message(false, std::move(outcome.error()));
    // The question how to log in is asked in the directory window, so the
    // window must be showing for the user to answer it.
    if (*outcome == kChooseLogin && dir.login && dir.login->entry_id == *id) dir.visible = true;
    // Connecting drops the message, so a pending login question also reads as "ok" true with empty
    // text. Saving passes the message on.
    return ok_message(true, save ? std::move(*outcome) : std::string());
}

}  // namespace

bool is_bbsdir_op(std::string_view op) { return op.starts_with(kBbsdirPrefix); }

std::optional<std::string> bbs_entry_id_from_request(const BbsDirectory& dir, const JsonObject& request) {
    // A number works as an id too: 5 becomes the text "5". An id that matches no entry falls
    // through to the name.
    const std::string id = request_text_of(request, "id");
    if (!id.empty() && find_bbs_entry(dir, id) != nullptr) return id;
    return find_bbs_entry_by_name(dir, request_text_of(request, "name"));
}

std::expected<JsonValue, std::string> run_bbsdir_request(BbsDirectory& dir, BbsScriptEnv& env, std::string_view op,
                                                         const JsonObject& request) {
    load_bbs_directory(dir);
    if (op == "bbsdir.add") return add(dir, request);
    if (op == "bbsdir.state") return state(dir);
    if (op == "bbsdir.update") {
        // The reply does not wait for the lists; "bbsdir.state" shows when they are done.
        update_bbs_lists(dir, env.downloads);
        return JsonValue(JsonObject());
    }
    if (op == "bbsdir.open") {
        // Only shows the directory; a board is opened with "bbsdir.connect".
        dir.visible = true;
        return JsonValue(JsonObject());
    }
    if (op == "bbsdir.remove") {
        const std::optional<std::string> id = bbs_entry_id_from_request(dir, request);
        // An unknown board and a refused removal give the same reply, and the directory is saved
        // only after a real change.
        if (!id || !remove_bbs_entry(dir, *id)) return ok_object(false);
        save_bbs_directory(dir);
        return ok_object(true);
    }
    if (op == "bbsdir.accept") {
        const std::optional<std::string> id = bbs_entry_id_from_request(dir, request);
        if (!id || !accept_new_address(dir, *id)) return ok_object(false);
        save_bbs_directory(dir);
        return ok_object(true);
    }
    if (op == "bbsdir.save") return open_entry(dir, env, request, true);
    if (op == "bbsdir.connect") return open_entry(dir, env, request, false);
    return std::unexpected(std::string("Unknown bbsdir request."));
}

}  // namespace kv
