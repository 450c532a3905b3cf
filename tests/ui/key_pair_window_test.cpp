// The key-pair generation window on the headless harness with the real
// ssh-keygen: Ed25519 and RSA keys with and without a passphrase, read back
// with `ssh-keygen -y` (the passphrase through the program's askpass mode),
// the private key 0600, the new key written into the session being edited;
// and the refusals that keep the window open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/key_pair.hpp"
#include "platform/process.hpp"
#include "ssh/askpass.hpp"
#include "support/drawn_text.hpp"
#include "support/env_guard.hpp"
#include "tool_window_fixture.hpp"
#include "ui/dialogs/key_pair_window.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::ToolWindowFixture;

constexpr const char* kKeyWindow = "Generate SSH Key Pair";

// The fixture with a session being edited in Session Options.
struct KeyWindowFixture : ToolWindowFixture {
    SessionProfile edited = default_session_profile();
    explicit KeyWindowFixture(std::string name) {
        edited.name = std::move(name);
        app.env.services.session_options_profile = [this](AppState&) { return &edited; };
    }
    // What the SSH page's "Generate SSH key pair…" does.
    void open_window() {
        ImGui::SetCurrentContext(harness->context());
        request_key_pair_window();
        frame();
        frame();
        ASSERT_TRUE(app.key_gen);
        ASSERT_TRUE(window_shown(kKeyWindow));
    }
    std::string field(const char* id) { return std::string(kKeyWindow) + "/key-generation/" + id; }
    bool generated() {
        return frames_until([this] { return app.key_gen && !app.key_gen->running; });
    }
};

// `ssh-keygen -y` of a private key: the public key it derives.
std::expected<std::string, std::string> derive_public_key(const fs::path& key, const std::string& passphrase) {
    RunOptions options;
    std::vector<std::string> argv{"ssh-keygen", "-y", "-f", key.string()};
    if (passphrase.empty())
        argv.insert(argv.begin() + 2, {"-P", ""});
    else
        options.env = askpass_environment(test::kKelvaranProgram, passphrase);
    auto out = run_program(argv, options);
    wipe_environment(options.env);
    if (!out) return std::unexpected(out.error());
    if (out->exit_code != 0) return std::unexpected(out->err);
    return out->out;
}

std::string first_two_words(const std::string& line) {
    const std::size_t second = line.find(' ', line.find(' ') + 1);
    return line.substr(0, second);
}

TEST(KeyPairWindow, GeneratesEd25519AndRsaKeysWithAndWithoutAPassphrase) {
    test::TempDir home;
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    KeyWindowFixture fx("  my server ");
    ASSERT_TRUE(fx.harness);
    struct Case {
        const char* file;
        bool rsa;
        const char* bits;
        std::string passphrase;
        const char* type;
    };
    const Case cases[] = {
        {"id_plain", false, nullptr, "", "ssh-ed25519"},
        {"id_secret", false, nullptr, "correct horse 7", "ssh-ed25519"},
        {"id_rsa_plain", true, "2048 bits", "", "ssh-rsa"},
        {"id_rsa_secret", true, "1024 bits", "rsa pass", "ssh-rsa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fx.open_window();
        EXPECT_EQ(fx.app.key_gen->comment, "kelvaran-my server");
        EXPECT_EQ(fx.app.key_gen->key_file, (home / ".ssh" / "id_ed25519").string());
        const fs::path key = home / "keys" / c.file;
        fx.fill(fx.field("##key-file"), key.string());
        if (c.rsa) {
            fx.choose(fx.field("##key-type"), "RSA");
            EXPECT_EQ(fx.app.key_gen->rsa_bits, 3072U);
            fx.choose(fx.field("##rsa-bits"), c.bits);
        }
        fx.fill(fx.field("##key-passphrase"), c.passphrase);
        fx.fill(fx.field("##key-confirm"), c.passphrase);
        fx.click(std::string(kKeyWindow) + "/Generate");
        ASSERT_TRUE(fx.generated());
        const KeyGenDialog& d = *fx.app.key_gen;
        ASSERT_EQ(d.error, "");
        ASSERT_TRUE(d.public_key.starts_with(std::string(c.type) + " ")) << d.public_key;
        EXPECT_NE(d.public_key.find(" kelvaran-my server"), std::string::npos);
        EXPECT_TRUE(d.passphrase.empty() && d.confirm.empty());
        EXPECT_EQ(fx.edited.identity_file, key.string());

        struct stat st {};
        ASSERT_EQ(::stat(key.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600U);
        ASSERT_EQ(::stat((key.string() + ".pub").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0022, 0U) << "nobody else may write the public key";
        auto derived = derive_public_key(key, c.passphrase);
        ASSERT_TRUE(derived) << derived.error();
        EXPECT_EQ(first_two_words(*derived), first_two_words(d.public_key));
        if (!c.passphrase.empty()) {
            EXPECT_FALSE(derive_public_key(key, ""));  // protected
        }

        // The result view: the key copied, then Done.
        fx.click(std::string(kKeyWindow) + "/Copy Public Key");
        EXPECT_EQ(fx.clipboard->text, std::string(trim(d.public_key)));
        EXPECT_EQ(visible_status(fx.app), "Public key copied. Add it to the server's authorized_keys file.");
        fx.click(std::string(kKeyWindow) + "/Done");
        EXPECT_FALSE(fx.app.key_gen);
    }
    // No passphrase went to settings.json or the Activity log.
    for (const ActivityEntry& line : fx.app.activity().activity_lines)
        EXPECT_EQ(line.text.find("correct horse"), std::string::npos);
    EXPECT_EQ(fx.disk_text().find("correct horse"), std::string::npos);
}

TEST(KeyPairWindow, RefusalsKeepTheWindowOpenAndNothingIsOverwritten) {
    test::TempDir home;
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    KeyWindowFixture fx("   ");
    ASSERT_TRUE(fx.harness);
    fx.open_window();
    EXPECT_EQ(fx.app.key_gen->comment, "kelvaran");

    // Passphrases that differ never reach ssh-keygen; both fields are emptied.
    const fs::path key = home / "id_new";
    fx.fill(fx.field("##key-file"), key.string());
    fx.fill(fx.field("##key-passphrase"), "one");
    fx.fill(fx.field("##key-confirm"), "two");
    fx.click(std::string(kKeyWindow) + "/Generate");
    EXPECT_EQ(fx.app.key_gen->error, "The passphrases do not match.");
    EXPECT_TRUE(fx.app.key_gen->passphrase.empty() && fx.app.key_gen->confirm.empty());
    EXPECT_FALSE(fs::exists(key));

    // A key file, or only its .pub, already there: refused, left as it was.
    for (const char* existing : {"id_taken", "id_taken_pub"}) {
        const fs::path target = home / existing;
        const fs::path present = std::string(existing) == "id_taken" ? target : fs::path(target.string() + ".pub");
        test::write_file(present, "keep me");
        fx.fill(fx.field("##key-file"), target.string());
        fx.click(std::string(kKeyWindow) + "/Generate");
        ASSERT_TRUE(fx.generated());
        EXPECT_EQ(fx.app.key_gen->error,
                  "A key already exists at that location. Choose a new filename; existing keys are never overwritten.");
        EXPECT_EQ(test::read_file(present), "keep me");
        EXPECT_TRUE(fx.app.key_gen->public_key.empty());
    }

    // "~/" is the home folder; the session gets the expanded path.
    fx.fill(fx.field("##key-file"), "~/sub/id_home");
    fx.click(std::string(kKeyWindow) + "/Generate");
    ASSERT_TRUE(fx.generated());
    EXPECT_EQ(fx.app.key_gen->error, "");
    EXPECT_TRUE(fs::exists(home / "sub" / "id_home"));
    EXPECT_EQ(fx.edited.identity_file, (home / "sub" / "id_home").string());

    // The title bar's close button drops the window; so does Cancel.
    fx.click(std::string(kKeyWindow) + "/#CLOSE");
    EXPECT_FALSE(fx.app.key_gen);
    fx.open_window();
    fx.click(std::string(kKeyWindow) + "/Cancel");
    EXPECT_FALSE(fx.app.key_gen);
    fx.frame();
    EXPECT_FALSE(fx.window_shown(kKeyWindow));
}

// An RSA key's public key (some 570 characters) is wrapped in its read-only
// field, every line inside it; copied from the field it is one line again.
TEST(KeyPairWindow, ThePublicKeyIsWrappedInItsFieldAndCopiedOnOneLine) {
    test::TempDir home;
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    KeyWindowFixture fx("rsa host");
    ASSERT_TRUE(fx.harness);
    fx.open_window();
    fx.fill(fx.field("##key-file"), (home / "id_rsa").string());
    fx.choose(fx.field("##key-type"), "RSA");
    fx.click(std::string(kKeyWindow) + "/Generate");
    ASSERT_TRUE(fx.generated());
    const std::string key(trim(fx.app.key_gen->public_key));
    ASSERT_GT(key.size(), 500U) << key;
    fx.frame();
    const auto field = fx.harness->locate(std::string(kKeyWindow) + "/##public-key");
    ASSERT_TRUE(field) << field.error();

    // The text the window and its field drew (not what lies behind them).
    ImGui::SetCurrentContext(fx.harness->context());
    std::vector<ImDrawList*> own;
    for (ImGuiWindow* w : fx.harness->context()->Windows)
        if (w->Active && w->RootWindow && std::string_view(w->RootWindow->Name) == kKeyWindow) own.push_back(w->DrawList);
    ImDrawData window_data;
    window_data.CmdLists = own.data();
    window_data.CmdListsCount = static_cast<int>(own.size());
    std::vector<test::DrawnText> lines;
    for (test::DrawnText& run : test::drawn_texts(&window_data))
        if (run.min.y >= field->y && run.max.y <= field->y + field->height && run.min.x >= field->x &&
            run.min.x < field->x + field->width)
            lines.push_back(std::move(run));
    ASSERT_GE(lines.size(), 4U) << "four rows of the key in sight";
    EXPECT_TRUE(lines[0].text.starts_with("ssh-rsaAAAA")) << lines[0].text;
    std::string shown;
    for (const test::DrawnText& line : lines) {
        EXPECT_LE(line.max.x, field->x + field->width) << line.text;
        shown += line.text;
    }
    std::string unspaced = key;
    std::erase(unspaced, ' ');
    EXPECT_TRUE(unspaced.starts_with(shown)) << shown;

    fx.click(std::string(kKeyWindow) + "/##public-key");
    fx.harness->press_key(Key::A, test::kCtrlKey);
    fx.harness->press_key(Key::C, test::kCtrlKey);
    ImGui::SetCurrentContext(fx.harness->context());
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), key);
}

TEST(KeyPairWindow, FormValues) {
    EXPECT_EQ(key_gen_comment(" a b "), "kelvaran-a b");
    EXPECT_EQ(key_gen_comment("\t"), "kelvaran");
    const std::vector<std::uint32_t> lengths = rsa_length_choices();
    ASSERT_EQ(lengths.size(), 61U);
    EXPECT_EQ(lengths.front(), 1024U);
    EXPECT_EQ(lengths[1], 1280U);
    EXPECT_EQ(lengths.back(), 16384U);
}

}  // namespace
}  // namespace kv
