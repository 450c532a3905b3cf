// Every text field the program draws goes through `text_field`, which wraps
// the toolkit's InputText. The toolkit keeps the cursor and selection only of
// the field being edited, so the wrapper records, each frame, which fields
// were drawn, which one the pointer is over and the selection of the active
// one. The right-click menu of text fields (Cut, Copy, Paste, Select All)
// works from that record in two phases around each frame of a window:
// `show_text_field_menu` at the end of the frame notices a secondary click on
// a field, opens the menu there and records the chosen command;
// `track_text_field_menu` at the start of the next frame gives the field its
// focus and its selection back, and the field carries the command out while
// it is drawn. Each toolkit context (each window) has its own record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <imgui.h>

namespace kv {

struct TextFieldOptions {
    const char* hint = nullptr;      // shown while the field is empty (single line only)
    bool multiline = false;
    ImVec2 size{0, 0};               // multiline: the area; single line: the width (0: default)
    ImGuiInputTextFlags flags = 0;
    // Called for the callback events the flags ask for (history, completion,
    // edits, characters); the text's own resizing is the field's business.
    ImGuiInputTextCallback callback = nullptr;
    void* user_data = nullptr;
    // The caller draws a menu of its own on a right click: the text-field
    // menu leaves this field alone.
    bool own_menu = false;
    // Escape while the field is being edited does nothing: the text and the
    // keyboard stay (the toolkit's own Escape puts the text back as it was).
    bool ignore_escape = false;
};

// Draws a text field bound to the text; true when the text was edited this frame.
bool text_field(const char* label, std::string& text, const TextFieldOptions& options = {});

// A selection of a text field in characters: the moving end and the
// anchored end; empty when both are the same.
struct TextSelection {
    int cursor = 0;
    int anchor = 0;
    bool empty() const { return cursor == anchor; }
    bool operator==(const TextSelection&) const = default;
};

enum class TextFieldCommand : std::uint8_t { Cut = 0, Copy = 1, Paste = 2, SelectAll = 3 };

// What the menu of one window holds between frames.
struct TextFieldMenuState {
    struct Open {
        ImGuiID target = 0;
        std::optional<TextSelection> selection;
        ImVec2 position;
    };
    struct Pending {
        ImGuiID target = 0;
        std::optional<TextSelection> selection;
        TextFieldCommand command = TextFieldCommand::Copy;
    };
    struct Focused {
        ImGuiID field = 0;  // 0: no text field has the keyboard
        std::optional<TextSelection> selection;
    };
    std::optional<Open> open;
    std::optional<Pending> pending;
    Focused focused;
    std::optional<Focused> at_press;
};

// The menu's four entries: Cut and Copy only with a selection (a password
// field never has one for the menu), Paste, a separator, Select All. A click
// writes its command into `chosen`.
void text_field_menu_entries(bool has_selection, std::optional<TextFieldCommand>& chosen);

// Start of a window's frame, after the toolkit's NewFrame and before any widget.
void track_text_field_menu();
// End of a window's frame, after every widget.
void show_text_field_menu();
// Gives the field the keyboard focus and the selection when it is next drawn.
void restore_text_field_selection(ImGuiID field, std::optional<TextSelection> selection);

// A selection or command waits for its field: the window draws another frame.
bool text_field_work_waiting();

// The menu state of the current toolkit context (tests look at it).
const TextFieldMenuState& text_field_menu_state();
// The selection the field had when it was last drawn active, if any.
std::optional<TextSelection> recorded_text_selection(ImGuiID field);

}  // namespace kv
