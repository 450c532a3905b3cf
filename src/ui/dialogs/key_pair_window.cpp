// Generate SSH Key Pair: the form, then the result with the public key.
// ssh-keygen runs on a worker; the window shows that it runs.
#include "ui/dialogs/key_pair_window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "app/key_pair.hpp"
#include "gui/font_atlas.hpp"
#include "gui/text_field.hpp"
#include "ui/dialogs/dialog_pieces.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/text_room.hpp"

namespace kv {

namespace {

// The context's memory outside any window of the program (as the key
// capture of the Key Mappings page keeps it).
ImGuiStorage* memory() {
    ImGuiWindow* window = ImGui::FindWindowByName("Debug##Default");
    return window ? &window->StateStorage : nullptr;
}

// Reads and removes the request of the SSH page's button.
bool take_window_request() {
    ImGuiStorage* storage = memory();
    if (!storage) return false;
    const ImGuiID id = ImHashStr(kGenerateKeyId);
    const bool asked = storage->GetBool(id, false);
    if (asked) storage->SetBool(id, false);
    return asked;
}

struct KeyGenRequests {
    bool generate = false;
    bool cancel = false;
    bool copy = false;
    bool copy_to_server = false;
    bool done = false;
};

void grid_label(const char* text) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    ImGui::TableNextColumn();
}

void key_type_choice(KeyGenDialog& d) {
    static constexpr const char* kNames[] = {"Ed25519 (recommended)", "RSA"};
    ImGui::SetNextItemWidth(points(200));
    if (ImGui::BeginCombo("##key-type", kNames[d.key_type == kKeyTypeRsa ? 1 : 0])) {
        for (std::uint8_t type : {kKeyTypeEd25519, kKeyTypeRsa})
            if (ImGui::Selectable(kNames[type], d.key_type == type)) d.key_type = type;
        ImGui::EndCombo();
    }
}

void rsa_bits_choice(KeyGenDialog& d) {
    const std::string shown = std::to_string(d.rsa_bits) + " bits";
    ImGui::SetNextItemWidth(points(200));
    if (ImGui::BeginCombo("##rsa-bits", shown.c_str())) {
        for (std::uint32_t bits : rsa_length_choices()) {
            const std::string name = std::to_string(bits) + " bits";
            if (ImGui::Selectable(name.c_str(), d.rsa_bits == bits)) d.rsa_bits = bits;
        }
        ImGui::EndCombo();
    }
}

KeyGenRequests form_view(KeyGenDialog& d) {
    KeyGenRequests r;
    const bool busy = d.running.has_value();
    body_text("Create a standard OpenSSH public/private key pair.");
    space(10);
    ImGui::BeginDisabled(busy);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(6), points(5)));
    if (ImGui::BeginTable("key-generation", 2, ImGuiTableFlags_SizingFixedFit)) {
        FieldHeight height(25);
        grid_label("Private key filename:");
        form_field("##key-file", d.key_file, 330);
        grid_label("Key type:");
        key_type_choice(d);
        if (d.key_type == kKeyTypeRsa) {
            grid_label("RSA key length:");
            rsa_bits_choice(d);
        }
        grid_label("Comment:");
        form_field("##key-comment", d.comment, 330);
        grid_label("Passphrase (optional):");
        form_field("##key-passphrase", d.passphrase, 330, nullptr, ImGuiInputTextFlags_Password);
        grid_label("Confirm passphrase:");
        form_field("##key-confirm", d.confirm, 330, nullptr, ImGuiInputTextFlags_Password);
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    weak_note("Use a passphrase for stronger protection. Existing files are never overwritten.");
    if (!d.error.empty()) error_text(d.error);
    space(12);
    if (ImGui::Button("Generate")) r.generate = true;
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) r.cancel = true;
    ImGui::EndDisabled();
    if (busy) {
        ImGui::SameLine();
        spinner();
        ImGui::SameLine();
        ImGui::TextUnformatted("Generating the key pair\xE2\x80\xA6");
    }
    return r;
}

// While it lives, what the toolkit puts on the clipboard goes there without
// line feeds: a selection copied from the wrapped public key is the key's
// one line again.
class OneLineCopies {
public:
    OneLineCopies() : io_(ImGui::GetIO()), set_(io_.SetClipboardTextFn), data_(io_.ClipboardUserData) {
        io_.ClipboardUserData = this;
        io_.SetClipboardTextFn = [](void* self, const char* text) {
            auto* copies = static_cast<OneLineCopies*>(self);
            std::string line = text ? text : "";
            std::erase(line, '\n');
            if (copies->set_) copies->set_(copies->data_, line.c_str());
        };
    }
    ~OneLineCopies() {
        io_.SetClipboardTextFn = set_;
        io_.ClipboardUserData = data_;
    }
    OneLineCopies(const OneLineCopies&) = delete;
    OneLineCopies& operator=(const OneLineCopies&) = delete;

private:
    ImGuiIO& io_;
    void (*set_)(void*, const char*);
    void* data_;
};

// The public key, wrapped to the field's width in a read-only field of four
// rows that scrolls; copying from it gives the key on one line.
void public_key_field(const std::string& public_key) {
    if (ImFont* mono = text_font(TextStyle::Monospace)) ImGui::PushFont(mono);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = points(460);
    const float rows = ImGui::GetTextLineHeight() * 4 + style.FramePadding.y * 2;
    const float text_width = width - style.FramePadding.x * 2 - style.ScrollbarSize - 1;
    std::string shown = wrap_to_width(public_key, text_width, current_font_width);
    TextFieldOptions options;
    options.multiline = true;
    options.flags = ImGuiInputTextFlags_ReadOnly;
    options.size = ImVec2(width, std::min(rows, points(110)));
    {
        OneLineCopies copies;
        text_field("##public-key", shown, options);
    }
    if (text_font(TextStyle::Monospace)) ImGui::PopFont();
}

KeyGenRequests result_view(KeyGenDialog& d, const std::string& identity) {
    KeyGenRequests r;
    success_text("Key pair generated successfully.");
    body_text("Private key saved to: " + identity);
    body_text("Public key (add this to the server's authorized_keys):");
    space(6);
    public_key_field(d.public_key);
    space(10);
    if (ImGui::Button("Copy Public Key")) r.copy = true;
    ImGui::SameLine();
    if (ImGui::Button("Copy to Server\xE2\x80\xA6")) r.copy_to_server = true;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Add this key to the server's authorized_keys now (logs in with your password once)");
    ImGui::SameLine();
    if (ImGui::Button("Done")) r.done = true;
    return r;
}

}  // namespace

void request_key_pair_window() {
    if (ImGuiStorage* storage = memory()) storage->SetBool(ImHashStr(kGenerateKeyId), true);
}

void show_generate_key_window(AppState& app) {
    if (take_window_request()) {
        const auto& edited = app.env.services.session_options_profile;
        const SessionProfile* session = edited ? edited(app) : nullptr;
        open_key_gen_window(app, session ? std::string_view(session->name) : std::string_view());
    }
    if (!app.key_gen) return;
    take_generated_key(app);
    KeyGenRequests r;
    DialogFrame frame(DialogLook{kKeyPairWindowTitle, 520});
    if (frame.begin()) {
        KeyGenDialog& d = *app.key_gen;
        if (d.public_key.empty()) {
            r = form_view(d);
        } else {
            const auto& edited = app.env.services.session_options_profile;
            const SessionProfile* session = edited ? edited(app) : nullptr;
            r = result_view(d, session && !session->identity_file.empty() ? session->identity_file : d.private_key_path);
        }
    }
    frame.end();
    if (r.generate) generate_key(app);
    if (r.copy) copy_public_key(app);
    if (r.copy_to_server) copy_key_to_server(app);
    if (r.cancel || r.done || frame.close_clicked()) close_key_gen_window(app);
}

}  // namespace kv
