// The Global Options window on the headless harness: every control changes
// its field of the live settings in the frame it is used, nothing is written
// until the window closes, and what was chosen is read back from
// settings.json; Sync Now against a real sync folder; Restore Defaults
// through its confirmation.
#include <gtest/gtest.h>

#include "app/global_options.hpp"
#include "app/settings_sync.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "sync/sync_run.hpp"
#include "tool_window_fixture.hpp"

namespace kv {
namespace {

using test::ToolWindowFixture;

Settings settings_with_two_bars() {
    Settings s = ToolWindowFixture::empty_settings();
    s.theme = ThemeChoice::Light;
    s.dark_theme = false;
    s.button_bars.push_back(ButtonBar{"bar-a", "Alpha", {}, {}, 0});
    s.button_bars.push_back(ButtonBar{"bar-b", "Beta", {}, {}, 0});
    return s;
}

// Ctrl+click on a slider types its value.
void type_into_slider(ToolWindowFixture& fx, const std::string& path, std::string_view value) {
    fx.frame();
    auto rect = fx.harness->locate(path);
    ASSERT_TRUE(rect) << rect.error();
    const float x = rect->x + rect->width / 2, y = rect->y + rect->height / 2;
    const Modifiers ctrl{.ctrl = true};
    fx.harness->push(KeyEvent{Key::LeftCtrl, 0, ctrl, true, false});
    fx.harness->push(PointerMoveEvent{x, y});
    fx.harness->push(PointerButtonEvent{PointerButton::Primary, true, ctrl, x, y});
    fx.harness->push(PointerButtonEvent{PointerButton::Primary, false, ctrl, x, y});
    fx.harness->push(KeyEvent{Key::LeftCtrl, 0, {}, false, false});
    fx.harness->settle();
    fx.harness->press_key(Key::A, test::kCtrlKey);
    fx.harness->press_key(Key::Delete);
    fx.harness->type_text(value);
    fx.harness->press_key(Key::Enter);
}

TEST(GlobalOptionsWindow, EachControlWritesItsSettingsKeyWhenTheWindowCloses) {
    ToolWindowFixture fx(settings_with_two_bars());
    ASSERT_TRUE(fx.harness);
    test::TempDir sync_folder;
    fx.menu(3, "Global Options\xE2\x80\xA6");
    ASSERT_EQ(fx.app.open_dialog, DialogKind::GlobalOptions);
    fx.frame();
    EXPECT_TRUE(fx.window_shown("Global Options"));

    type_into_slider(fx, "Global Options/##font-size", "20");
    fx.click("Global Options/Enable line wrapping");
    fx.click("Global Options/Light terminal colors");
    fx.click("Global Options/Dark terminal colors");
    fx.click("Global Options/Show Quick Connect on startup");
    fx.click("Global Options/Use the New Session wizard (otherwise open Session Options)");
    fx.click("Global Options/Ask before pasting several lines into a terminal");
    fx.click("Global Options/Tell me when a new version of Kelvaran is available");
    fx.choose("Global Options/##global-bar", "1/##bar");
    fx.click("Global Options/Sync sessions with other computers through a shared folder");
    fx.fill("Global Options/##sync-folder", sync_folder.path().string());
    // The live settings changed at once, the theme shows from the next frame.
    fx.choose("Global Options/##global-theme", "Charcoal");
    fx.frame();
    EXPECT_EQ(current_theme(), ThemeChoice::Dark);
    EXPECT_EQ(fx.app.settings.default_session.font_size, 20.0F);
    EXPECT_EQ(*fx.writes, 0) << "nothing is written while the window is open";

    fx.click("Global Options/OK");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_EQ(*fx.writes, 1);
    const Settings saved = fx.on_disk();
    const SessionProfile& d = saved.default_session;
    struct Row {
        const char* key;
        bool ok;
    };
    const Row rows[] = {
        {"default_session.font_size", d.font_size == 20.0F},
        {"default_session.line_wrap", !d.line_wrap},
        {"default_session.foreground", d.foreground == Rgb{220, 223, 228}},
        {"default_session.background", d.background == Rgb{30, 32, 36}},
        {"quick_at_startup", saved.quick_at_startup},
        {"use_wizard", !saved.use_wizard},
        {"confirm_multiline_paste", !saved.confirm_multiline_paste},
        {"update_notifications", !saved.update_notifications},
        {"global_button_bar", saved.global_button_bar == "bar-b"},
        {"theme", saved.theme == ThemeChoice::Dark && saved.dark_theme},
        {"sync.enabled", saved.sync.enabled},
        {"sync.folder", saved.sync.folder == sync_folder.path().string()},
    };
    for (const Row& row : rows) EXPECT_TRUE(row.ok) << row.key;
    // The colour buttons touch nothing else of the default session.
    SessionProfile expected = ToolWindowFixture::empty_settings().default_session;
    expected.font_size = 20.0F;
    expected.line_wrap = false;
    use_dark_terminal_colors(expected);
    EXPECT_EQ(d, expected);
}

TEST(GlobalOptionsWindow, BarChoiceOfADeletedBarShowsNoneAndStays) {
    Settings s = settings_with_two_bars();
    s.global_button_bar = "bar-deleted";
    EXPECT_EQ(global_bar_closed_text(s), "None");
    s.global_button_bar = "bar-a";
    EXPECT_EQ(global_bar_closed_text(s), "Alpha");
    s.global_button_bar.clear();
    EXPECT_EQ(global_bar_closed_text(s), "None");
    EXPECT_EQ(global_bar_choices(s), (std::vector<BarChoice>{{"bar-a", "Alpha"}, {"bar-b", "Beta"}}));

    s.global_button_bar = "bar-deleted";
    ToolWindowFixture fx(s);
    ASSERT_TRUE(fx.harness);
    fx.menu(3, "Global Options\xE2\x80\xA6");
    // Closing with the title bar's button saves as OK does.
    fx.click("Global Options/#CLOSE");
    EXPECT_EQ(fx.app.open_dialog, std::nullopt);
    EXPECT_EQ(*fx.writes, 1);
    EXPECT_EQ(fx.on_disk().global_button_bar, "bar-deleted");
}

TEST(GlobalOptionsWindow, SyncNowOnlyWithSyncOnAndAFolderAndItsOutcomes) {
    test::TempDir sync_folder;
    Settings s = ToolWindowFixture::empty_settings();
    s.credentials.push_back(Credential{"work", "joe", {}, 0});
    ToolWindowFixture fx(s);
    ASSERT_TRUE(fx.harness);
    fx.app.env.services.sync = settings_sync_service(fx.app.settings);  // as the window host does
    fx.menu(3, "Global Options\xE2\x80\xA6");

    // Sync off, then a folder of spaces: the button is greyed and does nothing.
    EXPECT_EQ(sync_status_line(fx.app), (SyncStatusLine{"Sync is off.", false}));
    fx.app.settings.sync.folder = sync_folder.path().string();
    fx.click("Global Options/Sync Now");
    fx.app.settings.sync.enabled = true;
    fx.app.settings.sync.folder = "   ";
    fx.click("Global Options/Sync Now");
    EXPECT_EQ(*fx.writes, 0);
    EXPECT_FALSE(std::filesystem::exists(sync_folder / std::string(kSyncFileName)));

    // A real folder: the sync file is written, then settings.json.
    fx.app.settings.sync.folder = sync_folder.path().string();
    fx.click("Global Options/Sync Now");
    EXPECT_EQ(visible_status(fx.app), "Synced");
    EXPECT_EQ(*fx.writes, 1);
    const std::filesystem::path file = sync_folder / std::string(kSyncFileName);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(sync_status_line(fx.app).text.starts_with("Last sync: ")) << sync_status_line(fx.app).text;

    // Another computer wrote a newer credential that cannot be read: skipped
    // and counted, settings.json still written.
    std::string text = test::read_file(file);
    const std::string user = "\"username\": \"joe\"";
    ASSERT_NE(text.find(user), std::string::npos) << text;
    text.replace(text.find(user), user.size(), "\"username\": 5");
    // The item's time stands before its fields.
    const std::size_t modified = text.rfind("\"modified\": ", text.find("\"username\": 5"));
    ASSERT_NE(modified, std::string::npos);
    const std::size_t end = text.find_first_of(",}\n", modified);
    text.replace(modified, end - modified, "\"modified\": 99999999999999");
    test::write_file(file, text);
    fx.click("Global Options/Sync Now");
    EXPECT_EQ(visible_status(fx.app), "Synced; 1 item(s) in the sync file could not be read and were skipped");
    EXPECT_EQ(*fx.writes, 2);

    // A folder that is gone: the problem shows in the status line and, once,
    // as the status message.
    fx.app.settings.sync.folder = (sync_folder / "gone").string();
    fx.click("Global Options/Sync Now");
    EXPECT_EQ(visible_status(fx.app), "Sync problem: see Options > Global Options");
    const SyncStatusLine line = sync_status_line(fx.app);
    EXPECT_TRUE(line.problem);
    EXPECT_NE(line.text.find("was not found"), std::string::npos) << line.text;
    EXPECT_EQ(*fx.writes, 2);
    fx.frame();  // drawn in the problem colour
}

TEST(GlobalOptionsWindow, BrowsePicksAFolderAndRestoreDefaultsAsksFirst) {
    test::TempDir chosen;
    ToolWindowFixture fx;
    ASSERT_TRUE(fx.harness);
    std::vector<FileDialogRequest> asked;
    bool cancel = false;
    fx.app.env.file_dialog = [&](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
        asked.push_back(r);
        if (cancel) return FileDialogAnswer{};
        return FileDialogAnswer{std::vector<std::string>{chosen.path().string()}};
    };
    fx.menu(3, "Global Options\xE2\x80\xA6");
    fx.click("Global Options/Browse\xE2\x80\xA6");
    ASSERT_TRUE(fx.frames_until([&] { return fx.app.settings.sync.folder == chosen.path().string(); }));
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].mode, FileDialogRequest::Mode::Folder);
    EXPECT_EQ(zenity_arguments(asked[0])[2], "--directory");
    cancel = true;
    fx.click("Global Options/Browse\xE2\x80\xA6");
    ASSERT_TRUE(fx.frames_until([&] { return asked.size() == 2 && fx.app.file_dialogs.pending.empty(); }));
    EXPECT_EQ(fx.app.settings.sync.folder, chosen.path().string());

    // Restore Defaults… asks; the window stays open and shows the defaults.
    fx.click("Global Options/Use the New Session wizard (otherwise open Session Options)");
    fx.app.settings.default_session.font_size = 30;
    ASSERT_FALSE(fx.app.settings.use_wizard);
    fx.click("Global Options/Restore Defaults\xE2\x80\xA6");
    ASSERT_TRUE(fx.window_shown("Restore Defaults"));
    EXPECT_FALSE(fx.app.settings.use_wizard);
    fx.click("Restore Defaults/Restore");
    EXPECT_TRUE(fx.app.settings.use_wizard);
    EXPECT_EQ(fx.app.settings.default_session.font_size, default_session_profile().font_size);
    EXPECT_EQ(visible_status(fx.app), "Default settings restored");
    EXPECT_EQ(fx.app.open_dialog, DialogKind::GlobalOptions);
    EXPECT_TRUE(fx.on_disk().use_wizard);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The framed groups (Session storage, Sync) span the window's content and
// end inside it: their wrapped notes keep to the group's own edge, so no
// frame runs under the window's border.
TEST(GlobalOptionsWindow, TheFramedGroupsEndAtTheContentsEdge) {
    ToolWindowFixture fx(settings_with_two_bars());
    ASSERT_TRUE(fx.harness);
    fx.menu(2, "Global Options\xE2\x80\xA6");
    for (int i = 0; i < 3; ++i) fx.frame();
    ImGui::SetCurrentContext(fx.harness->context());
    ImGuiWindow* window = ImGui::FindWindowByName("Global Options");
    ASSERT_TRUE(window && window->Active);
    const float content_right = window->Pos.x + window->Size.x - window->WindowPadding.x;
    // The groups' fill, in the palette's inactive colour.
    const ImU32 fill = to_imgui_colour(current_palette().inactive);
    float right = 0;
    int vertices = 0;
    for (const ImDrawVert& v : window->DrawList->VtxBuffer)
        if (v.col == fill) {
            right = std::max(right, v.pos.x);
            ++vertices;
        }
    ASSERT_GT(vertices, 0) << "no framed group drawn";
    EXPECT_NEAR(right, content_right, 1) << "window " << window->Pos.x << "+" << window->Size.x;
}

}  // namespace
}  // namespace kv
