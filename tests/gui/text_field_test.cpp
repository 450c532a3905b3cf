// Text fields and their right-click menu on the headless harness: a window
// with an editable field, a second field and a read-only text area.
#include "gui/text_field.hpp"

#include <gtest/gtest.h>
#include <map>
#include <imgui_internal.h>

#include "gui/headless.hpp"

namespace kv {
namespace {

// Holds three strings and the headless interface that edits them, and turns labels into widget
// positions and ids for the tests. A test sends input through the helpers, frames call draw, and
// draw refreshes rects, from which the next click takes its position. The draw callback keeps a
// pointer to this object, so a Form must stay where it was built.
struct Form {
    std::string name = "hello world";
    std::string other = "second";
    std::string log = "line one\nline two";
    std::unique_ptr<HeadlessUi> ui;
    std::map<std::string, WidgetRect> rects;

    Form() {
        auto made = HeadlessUi::create([this] { draw(); }, 640, 400);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) ui = std::move(*made);
        // One frame runs first, so that rects has entries before a test clicks by label.
        ui->frame();
    }
    void draw() {
        // The tracker runs ahead of the fields, and the menu is drawn after the window has ended,
        // so it is not an item of the form.
        track_text_field_menu();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(640, 400));
        ImGui::Begin("form", nullptr, ImGuiWindowFlags_NoDecoration);
        TextFieldOptions single;
        single.size.x = 300;
        (void)text_field("name", name, single);
        note("name");
        (void)text_field("other", other, single);
        note("other");
        TextFieldOptions area;
        area.multiline = true;
        area.size = ImVec2(300, 80);
        area.flags = ImGuiInputTextFlags_ReadOnly;
        (void)text_field("log", log, area);
        note("log");
        ImGui::End();
        show_text_field_menu();
    }
    // Reads the rectangle of the last item submitted, so it must directly follow the field it
    // names. Corners become position and size.
    void note(const char* label) {
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        rects[label] = WidgetRect{min.x, min.y, max.x - min.x, max.y - min.y};
    }
    // Hashes the label with the window's id as the seed, which matches a field drawn at the
    // window's top level and not one under a pushed id. Zero means that the window does not exist
    // yet.
    ImGuiID id_of(const char* label) {
        // ImGui works on a global current context, so the helpers that call it from outside a
        // frame select this harness's context first.
        ImGui::SetCurrentContext(ui->context());
        ImGuiWindow* w = ImGui::FindWindowByName("form");
        return w ? w->GetID(label) : 0;
    }
    WidgetRect rect(const char* label) { return rects.at(label); }
    // The move comes first so that the pointer is already over the spot when the button goes down.
    void press(PointerButton button, float x, float y) {
        ui->push(PointerMoveEvent{x, y});
        ui->push(PointerButtonEvent{button, true, {}, x, y});
        ui->push(PointerButtonEvent{button, false, {}, x, y});
        ui->settle();
    }
    // Clicks into the field at its left edge plus dx.
    void click_field(const char* label, float dx = 4) {
        const WidgetRect r = rect(label);
        press(PointerButton::Primary, r.x + dx, r.y + r.height / 2);
    }
    void right_click_field(const char* label, float dx = 20) {
        const WidgetRect r = rect(label);
        press(PointerButton::Secondary, r.x + dx, r.y + r.height / 2);
    }
    const TextFieldMenuState& state() {
        ImGui::SetCurrentContext(ui->context());
        return text_field_menu_state();
    }
    // Clicks a menu entry by its path, the menu's own id and then the label, and lets the
    // interface settle, so the command's effect can be checked straight after.
    void choose(const char* entry) {
        auto r = ui->click(std::string("##text-field-menu-area/") + entry);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        ui->settle();
    }
    std::string clipboard() {
        ImGui::SetCurrentContext(ui->context());
        const char* text = ImGui::GetClipboardText();
        return text ? text : "";
    }
    void set_clipboard(const char* text) {
        ImGui::SetCurrentContext(ui->context());
        ImGui::SetClipboardText(text);
    }
    std::optional<TextSelection> selection(const char* label) {
        // A frame runs first, so the record read below belongs to the field as it now stands.
        ui->frame();
        ImGui::SetCurrentContext(ui->context());
        return recorded_text_selection(id_of(label));
    }
    // Selects the last n characters of the field by keys.
    void select_tail(const char* label, int n) {
        // The click focuses the field and End puts the cursor behind the last character, so each
        // Shift+Left grows the selection by one. For "hello world" and n = 5 the cursor goes from
        // 11 to 6 while the anchor stays at 11.
        click_field(label);
        ui->press_key(Key::End);
        for (int i = 0; i < n; ++i) ui->press_key(Key::ArrowLeft, Modifiers{.shift = true});
    }
};

TEST(TextField, EditsItsStringAndRecordsTheSelection) {
    Form f;
    f.click_field("name");
    f.ui->press_key(Key::End);
    f.ui->type_text("!");
    EXPECT_EQ(f.name, "hello world!");
    f.ui->press_key(Key::ArrowLeft, Modifiers{.shift = true});
    f.ui->press_key(Key::ArrowLeft, Modifiers{.shift = true});
    // The cursor moved from 12 to 10 and the anchor stayed, so "d!" is selected and Backspace
    // removes both characters.
    EXPECT_EQ(f.selection("name"), (TextSelection{10, 12}));
    f.ui->press_key(Key::Backspace);
    EXPECT_EQ(f.name, "hello worl");
}

TEST(TextFieldMenu, CommandsActOnTheRememberedSelection) {
    struct Case {
        const char* entry;
        const char* clipboard_before;
        std::string text_after;
        std::string clipboard_after;
        TextSelection selection_after;
    };
    // Each case starts with "world", 6 to 11, selected. Cut leaves "hello " with the cursor at 6;
    // Paste puts "there" in place of the selection and ends at 6 + 5 = 11; Select All leaves the
    // clipboard empty.
    const Case cases[] = {
        {"Copy", "", "hello world", "world", TextSelection{11, 6}},
        {"Cut", "", "hello ", "world", TextSelection{6, 6}},
        {"Paste", "there", "hello there", "there", TextSelection{11, 11}},
        {"Select All", "", "hello world", "", TextSelection{11, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Each entry gets a new form, as the commands change the text and the selection.
        Form f;
        f.set_clipboard(c.clipboard_before);
        f.select_tail("name", 5);
        ASSERT_EQ(f.selection("name"), (TextSelection{6, 11}));
        // A right click on another field's text first moves nothing here.
        f.right_click_field("name");
        ASSERT_TRUE(f.state().open);
        EXPECT_EQ(f.state().open->target, f.id_of("name"));
        // The right click has kept the selection instead of collapsing it to a cursor.
        EXPECT_EQ(f.state().open->selection, (TextSelection{6, 11}));
        f.choose(c.entry);
        EXPECT_FALSE(f.state().open);
        EXPECT_FALSE(f.state().pending);
        EXPECT_EQ(f.name, c.text_after);
        EXPECT_EQ(f.clipboard(), c.clipboard_after);
        const std::optional<TextSelection> after = f.selection("name");
        ASSERT_TRUE(after);
        // The selection's two ends, whichever way round the field keeps them.
        EXPECT_EQ(std::minmax(after->cursor, after->anchor),
                  std::minmax(c.selection_after.cursor, c.selection_after.anchor));
    }
}

TEST(TextFieldMenu, WithoutSelectionCutAndCopyAreGreyedAndTheMenuStays) {
    Form f;
    f.set_clipboard("keep");
    f.right_click_field("other");  // never focused: it takes the focus as the menu opens
    ASSERT_TRUE(f.state().open);
    EXPECT_EQ(f.state().open->target, f.id_of("other"));
    f.ui->frame();
    EXPECT_EQ(f.state().focused.field, f.id_of("other"));
    auto r = f.ui->click("##text-field-menu-area/Cut");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(f.state().open);  // a greyed entry keeps the menu open
    EXPECT_EQ(f.other, "second");
    EXPECT_EQ(f.clipboard(), "keep");
    f.choose("Paste");
    EXPECT_EQ(f.other, "secondkeep");  // at the cursor, which a field without one has at its end
}

TEST(TextFieldMenu, EscapeAndOutsideClicksClose) {
    Form f;
    f.select_tail("name", 3);
    f.right_click_field("name");
    ASSERT_TRUE(f.state().open);
    f.ui->press_key(Key::Escape);
    EXPECT_FALSE(f.state().open);
    // The field keeps its text and gets its selection back.
    EXPECT_EQ(f.name, "hello world");
    const auto sel = f.selection("name");
    ASSERT_TRUE(sel);
    // Three steps left from the end of 11 characters: 8 to 11.
    EXPECT_EQ(std::minmax(sel->cursor, sel->anchor), std::minmax(8, 11));

    f.right_click_field("name");
    ASSERT_TRUE(f.state().open);
    f.press(PointerButton::Primary, 600, 380);  // far outside the menu
    EXPECT_FALSE(f.state().open);
    EXPECT_FALSE(f.state().pending);
}

TEST(TextFieldMenu, ReadOnlyAreaCopiesAndSelectsAll) {
    Form f;
    f.right_click_field("log");
    ASSERT_TRUE(f.state().open);
    f.choose("Select All");
    EXPECT_EQ(f.log, "line one\nline two");
    const auto sel = f.selection("log");
    ASSERT_TRUE(sel);
    // Two lines of 8 characters and the newline between them: 8 + 1 + 8 = 17.
    EXPECT_EQ(std::minmax(sel->cursor, sel->anchor), std::minmax(0, 17));
    f.right_click_field("log");
    ASSERT_TRUE(f.state().open);
    // Select All leaves the cursor at the end and the anchor at 0, and the second right click
    // keeps it so.
    EXPECT_EQ(f.state().open->selection, (TextSelection{17, 0}));
    f.choose("Copy");
    EXPECT_EQ(f.clipboard(), "line one\nline two");
    f.right_click_field("log");
    f.choose("Paste");  // read-only: nothing changes
    EXPECT_EQ(f.log, "line one\nline two");
}

TEST(TextFieldMenu, APasswordNeverLeavesItsField) {
    std::string secret = "hunter2";
    // Builds its own interface, as Form has no password field. The callback holds secret by
    // reference, so the string has to outlive the interface.
    auto made = HeadlessUi::create(
        [&] {
            track_text_field_menu();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 200));
            ImGui::Begin("login", nullptr, ImGuiWindowFlags_NoDecoration);
            TextFieldOptions options;
            options.flags = ImGuiInputTextFlags_Password;
            (void)text_field("password", secret, options);
            ImGui::End();
            show_text_field_menu();
        },
        400, 200);
    ASSERT_TRUE(made) << made.error();
    HeadlessUi& ui = **made;
    ui.frame();
    ImGui::SetClipboardText("before");
    // Select All goes first, so that Copy and Cut have text they could take.
    for (const char* entry : {"Select All", "Copy", "Cut"}) {
        ui.push(PointerMoveEvent{40, 12});
        ui.push(PointerButtonEvent{PointerButton::Secondary, true, {}, 40, 12});
        ui.push(PointerButtonEvent{PointerButton::Secondary, false, {}, 40, 12});
        ui.settle();
        ImGui::SetCurrentContext(ui.context());
        ASSERT_TRUE(text_field_menu_state().open) << entry;
        ASSERT_TRUE(ui.click(std::string("##text-field-menu-area/") + entry));
        // Gives a command several frames to take effect before the next entry or the final checks.
        for (int i = 0; i < 4; ++i) ui.frame();
    }
    ImGui::SetCurrentContext(ui.context());
    EXPECT_STREQ(ImGui::GetClipboardText(), "before");
    EXPECT_EQ(secret, "hunter2");
}

TEST(TextFieldMenu, ARightClickOutsideFieldsOpensNothing) {
    Form f;
    // This spot is inside the 640 x 400 form but on none of its fields, so the tracker sees a
    // click with no target.
    f.press(PointerButton::Secondary, 600, 380);
    EXPECT_FALSE(f.state().open);
}

}  // namespace
}  // namespace kv
