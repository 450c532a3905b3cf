// The dialogs scripts ask for, on the headless harness: one window at a
// time in request order, each answered when its button is pressed; Enter
// answers a prompt with its text, Cancel with nothing.
#include "support/null_frame_window.hpp"
#include "ui/script_dialog_window.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <deque>

#include "app/support.hpp"
#include "gui/headless.hpp"
#include "scripting/script_runtime.hpp"
#include "ui/frame.hpp"

namespace kv {
namespace {

using QuietWindow = test::NullFrameWindow;

// Must stay the same text as the token that ask() spells out in its JSON, because both go into the
// same parse_script_request call.
constexpr std::string_view kToken = "tok";

// The frame callback holds this, so the fixture must not move. The harness is declared after the
// application, ui and window, and so is destroyed before them.
struct DialogFixture {
    test::AppFixture f;
    UiState ui;
    QuietWindow window;
    std::unique_ptr<HeadlessUi> harness;
    std::shared_ptr<ScriptRuntime> runtime = std::make_shared<ScriptRuntime>();
    std::deque<Receiver<std::string>> replies;

    DialogFixture() {
        install_script_runtime(f.app, runtime);
        auto made = HeadlessUi::create([this] { update_frame(f.app, ui, window); }, 1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
    }
    // Queues a request as the script server would; its reply arrives in replies.back().
    void ask(std::string body) {
        auto [sender, receiver] = oneshot<std::string>();
        replies.push_back(std::move(receiver));
        // The body is the JSON after the token, without braces:
        // "op":"dialog.message","message":"first" becomes
        // {"token":"tok","op":"dialog.message","message":"first"}.
        auto parsed = parse_script_request(R"({"token":"tok",)" + body + "}", kToken);
        ASSERT_TRUE(parsed);
        runtime->server.deferred.push_back(
            QueuedScriptRequest{std::move(sender), parsed->op, parsed->tab, std::move(parsed->request)});
    }
    // Looks without waiting. "(none)" marks a request still unanswered and cannot be mistaken for
    // a reply, which is a JSON object here.
    std::string reply(std::size_t i) { return replies[i].try_recv().value_or("(none)"); }
    // The title of the dialog window shown, or "" when none is.
    std::string shown_title() {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(harness->context());
        // ImGui hashes a window name from its ### on, so this finds the dialog whatever its title
        // is. A closed window stays in ImGui's list, hence the Active test below.
        ImGuiWindow* w = ImGui::FindWindowByName("###script-dialog");
        std::string title;
        if (w && w->Active) title = std::string(w->Name).substr(0, std::string(w->Name).find("###"));
        ImGui::SetCurrentContext(previous);
        return title;
    }
    float shown_width() {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(harness->context());
        ImGuiWindow* w = ImGui::FindWindowByName("###script-dialog");
        const float width = w ? w->Rect().GetWidth() : 0;
        ImGui::SetCurrentContext(previous);
        return width;
    }
};

TEST(ScriptDialogWindow, MessagesOneAfterAnotherInRequestOrder) {
    DialogFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.ask(R"("op":"dialog.message","message":"first")");
    fx.ask(R"("op":"dialog.message","message":"second","title":"Backup")");
    fx.ask(R"("op":"dialog.confirm","message":"third?","title":"a##b")");
    fx.harness->frame();
    fx.harness->frame();
    EXPECT_EQ(fx.shown_title(), "Script");
    EXPECT_FLOAT_EQ(fx.shown_width(), 420);
    EXPECT_EQ(fx.reply(0), "(none)");
    ASSERT_TRUE(fx.harness->click("###script-dialog/OK"));
    EXPECT_EQ(fx.reply(0), R"({"ok":true,"result":{"button":"OK"}})");
    // The second request is still waiting although its dialog has the same id: one press answers
    // one request.
    EXPECT_EQ(fx.reply(1), "(none)");
    fx.harness->frame();
    ASSERT_TRUE(fx.harness->click("###script-dialog/OK"));
    EXPECT_EQ(fx.reply(1), R"({"ok":true,"result":{"button":"OK"}})");
    fx.harness->frame();
    EXPECT_TRUE(fx.harness->locate("###script-dialog/Yes"));
    ASSERT_TRUE(fx.harness->click("###script-dialog/No"));
    // No is an ordinary answer: the reply has ok true and carries the refusal in yes.
    EXPECT_EQ(fx.reply(2), R"({"ok":true,"result":{"yes":false}})");
    fx.harness->frame();
    EXPECT_EQ(fx.shown_title(), "");
    EXPECT_EQ(fx.f.app.script_host.script_dialogs, 0u);
}

// In ImGui, ## hides the rest of a label and ### starts its id. A space between neighbouring #
// signs stops a title from doing either: "###" becomes "# # #", and the fixed suffix follows
// directly.
TEST(ScriptDialogWindow, TitlesKeepTheirTextAndTheWindowItsId) {
    EXPECT_EQ(script_dialog_window_name("Backup"), "Backup###script-dialog");
    EXPECT_EQ(script_dialog_window_name("a##b"), "a# #b###script-dialog");
    EXPECT_EQ(script_dialog_window_name("###"), "# # ####script-dialog");
}

TEST(ScriptDialogWindow, PromptsAnswerWithEnterOrCancel) {
    DialogFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.ask(R"("op":"dialog.prompt","message":"Name?","default":"guest")");
    fx.ask(R"("op":"dialog.prompt","message":"Password?","password":true)");
    fx.ask(R"("op":"dialog.prompt","message":"Again?","default":"x")");
    fx.harness->frame();
    fx.harness->frame();
    // Enter is pressed without a click on the text field first, so the prompt must have taken the
    // keyboard by itself. The untouched default, guest, is the answer.
    fx.harness->press_key(Key::Enter);
    fx.harness->settle();
    EXPECT_EQ(fx.reply(0), R"({"ok":true,"result":{"cancelled":false,"text":"guest"}})");

    fx.harness->frame();
    EXPECT_EQ(fx.reply(1), "(none)");
    fx.harness->type_text("s3cret");
    fx.harness->settle();
    auto ok = fx.harness->click("###script-dialog/OK");
    ASSERT_TRUE(ok) << ok.error();
    // The text is exactly what was typed: nothing of the first prompt's guest is left in the
    // field.
    EXPECT_EQ(fx.reply(1), R"({"ok":true,"result":{"cancelled":false,"text":"s3cret"}})");

    fx.harness->frame();
    fx.harness->type_text("typed");
    fx.harness->settle();
    ASSERT_TRUE(fx.harness->click("###script-dialog/Cancel"));
    // Neither the default x nor the typed text gets into a cancelled answer.
    EXPECT_EQ(fx.reply(2), R"({"ok":true,"result":{"cancelled":true,"text":""}})");
}

}  // namespace
}  // namespace kv
