#include "app/key_pair.hpp"

#include "app/app_state.hpp"
#include "app/clipboard.hpp"
#include "app/status.hpp"
#include "app/tab_commands.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace {

SessionProfile* edited_session(AppState& app) {
    const auto& edited = app.env.services.session_options_profile;
    return edited ? edited(app) : nullptr;
}

void wipe_passphrases(KeyGenDialog& dialog) {
    wipe(dialog.passphrase);
    wipe(dialog.confirm);
}

}  // namespace

KeyGenDialog new_key_gen_dialog() {
    KeyGenDialog dialog;
    const std::filesystem::path home = home_dir();
    dialog.key_file = home.empty() ? std::string() : (home / ".ssh" / "id_ed25519").string();
    return dialog;
}

std::string key_gen_comment(std::string_view session_name) {
    const std::string_view name = trim(session_name);
    return name.empty() ? std::string("kelvaran") : "kelvaran-" + std::string(name);
}

std::vector<std::uint32_t> rsa_length_choices() {
    std::vector<std::uint32_t> lengths{1024};
    for (std::uint32_t bits = 1280; bits <= 16384; bits += 256) lengths.push_back(bits);
    return lengths;
}

void open_key_gen_window(AppState& app, std::string_view session_name) {
    if (app.key_gen) close_key_gen_window(app);
    KeyGenDialog dialog = new_key_gen_dialog();
    dialog.comment = key_gen_comment(session_name);
    app.key_gen = std::move(dialog);
}

void generate_key(AppState& app) {
    if (!app.key_gen || app.key_gen->running) return;
    KeyGenDialog& dialog = *app.key_gen;
    if (dialog.passphrase != dialog.confirm) {
        dialog.error = "The passphrases do not match.";
        wipe_passphrases(dialog);
        return;
    }
    KeyGenRequest request;
    request.path = expand_home(dialog.key_file).string();
    request.rsa = dialog.key_type == kKeyTypeRsa;
    request.rsa_bits = dialog.rsa_bits;
    request.passphrase = dialog.passphrase;
    request.comment = dialog.comment;
    request.askpass_program = app.env.askpass_program;
    auto [sender, receiver] = oneshot<KeyGenResult>();
    auto shared = std::make_shared<OneshotSender<KeyGenResult>>(std::move(sender));
    auto job = std::make_shared<KeyGenRequest>(std::move(request));
    auto thread = spawn_thread(
        "ssh-keygen",
        [shared, job] {
            KeyGenResult result = generate_key_pair(*job);
            wipe(job->passphrase);
            shared->send(std::move(result));
            wake_ui();
        },
        [shared, job](const std::string& what) {
            wipe(job->passphrase);
            shared->send(std::unexpected("Key generation failed: " + what));
            wake_ui();
        });
    if (!thread) {
        wipe(job->passphrase);
        dialog.error = "Key generation failed: " + thread.error();
        return;
    }
    thread->detach();
    dialog.error.clear();
    dialog.running = std::move(receiver);
}

void take_generated_key(AppState& app) {
    if (!app.key_gen || !app.key_gen->running) return;
    KeyGenDialog& dialog = *app.key_gen;
    std::optional<KeyGenResult> result = dialog.running->try_recv();
    if (!result) {
        if (dialog.running->disconnected()) {
            dialog.running.reset();
            dialog.error = "Key generation failed: the generator stopped without an answer.";
        }
        return;
    }
    dialog.running.reset();
    if (!result->has_value()) {
        // The fields keep their values: the user can change them and try again.
        dialog.error = std::move(result->error());
        return;
    }
    GeneratedKey& key = **result;
    dialog.private_key_path = key.private_key_path;
    if (SessionProfile* session = edited_session(app)) session->identity_file = key.private_key_path;
    dialog.public_key = std::move(key.public_key_text);
    wipe_passphrases(dialog);
    dialog.error.clear();
}

void copy_public_key(AppState& app) {
    if (!app.key_gen) return;
    const std::string text(trim(app.key_gen->public_key));
    if (app.env.clipboard) {
        auto written = write_clipboard_text(*app.env.clipboard, text);
        if (!written) {
            set_status_text(app, clipboard_refused_message(written, "Copied"));
            return;
        }
    }
    set_status(app, "Public key copied. Add it to the server's authorized_keys file.");
}

void copy_key_to_server(AppState& app) {
    if (!app.key_gen) return;
    const SessionProfile* session = edited_session(app);
    const std::string identity =
        session && !session->identity_file.empty() ? session->identity_file : app.key_gen->private_key_path;
    // Without a session being edited, the active tab's or the selected
    // session is the server (or the status line says how to choose one).
    open_copy_key_for_tab(app, session ? std::optional<SessionProfile>(*session) : std::nullopt, identity + ".pub");
}

void close_key_gen_window(AppState& app) {
    if (!app.key_gen) return;
    wipe_passphrases(*app.key_gen);
    app.key_gen.reset();
}

}  // namespace kv
