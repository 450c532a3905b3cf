/*
 * Draws text fields with a right-click menu whose commands act on the selection the field had when
 * the menu opened. A frame calls track_text_field_menu first, then draws its fields, then calls
 * show_text_field_menu. Each field leaves a record of its hover state and selection, from which
 * the menu finds its target. A chosen entry waits as a pending command; the next frame's tracking
 * makes it a restore, and the field, focused again, carries it out while it is drawn. This state
 * belongs to the toolkit's context, not to the process.
 */
#include "gui/text_field.hpp"

#include <algorithm>
#include <map>

#include <imgui_internal.h>

#include "core/unicode.hpp"
#include "gui/scale.hpp"
#include "gui/ui_glyphs.hpp"

namespace kv {

namespace {

// The hook that carries a context's record and frees it with the context.
constexpr ImGuiID kHookOwner = 0x6b765446;  // "kvTF"
constexpr int kRestoreFrames = 3;           // frames a restore waits for its field

struct FieldRecord {
    bool hovered = false;
    bool read_only = false;
    bool password = false;  // its text never leaves it through the menu
    bool own_menu = false;  // the caller's menu answers its right clicks
    std::optional<TextSelection> selection;  // while the field is active
};

// A selection (and command) waiting for its field to be drawn.
struct Restore {
    ImGuiID field = 0;
    std::optional<TextSelection> selection;
    std::optional<TextFieldCommand> command;
    int frames_left = kRestoreFrames;
};

// One per toolkit context. A single restore can wait at a time, so a newer one replaces an older
// one. The menu corners come from its last drawing and serve to place it and to recognise clicks
// outside it.
struct Memory {
    TextFieldMenuState menu;
    std::map<ImGuiID, FieldRecord> fields;  // drawn this frame
    std::optional<Restore> restore;
    ImVec2 menu_min{0, 0}, menu_max{0, 0};
};

// Finds the current context's record among its hooks and makes one on first use. The caller must
// have a current context.
Memory& memory() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    for (ImGuiContextHook& hook : g->Hooks)
        if (hook.Owner == kHookOwner && hook.Type == ImGuiContextHookType_Shutdown && hook.UserData)
            return *static_cast<Memory*>(hook.UserData);
    auto* made = new Memory();
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Owner = kHookOwner;
    hook.UserData = made;
    // The toolkit runs this hook as it shuts the context down, so a reference from memory() must
    // not be kept beyond the context.
    hook.Callback = [](ImGuiContext*, ImGuiContextHook* self) {
        delete static_cast<Memory*>(self->UserData);
        self->UserData = nullptr;
    };
    // The toolkit keeps its own copy of the hook, so the local one may go out of scope.
    ImGui::AddContextHook(g, &hook);
    return *made;
}

// The byte offset of a character index in UTF-8 text.
int byte_of(const char* text, int length, int index) {
    const std::string_view view(text, static_cast<std::size_t>(length));
    std::size_t pos = 0;
    // In "aéb", index 2 gives 3, because é takes two bytes. An index past the end stops at the
    // text's length.
    for (int i = 0; i < index && pos < view.size(); ++i) (void)next_code_point(view, pos);
    return static_cast<int>(pos);
}

// Lives on text_field's stack for one toolkit call. It carries the caller's callback and pointer
// too, since the toolkit has one callback slot and field_callback occupies it.
struct CallbackData {
    std::string* text = nullptr;
    Memory* memory = nullptr;
    ImGuiID id = 0;
    bool multiline = false;
    bool read_only = false;
    bool password = false;
    ImGuiInputTextCallback user_callback = nullptr;
    void* user_data = nullptr;
    bool user_wants_always = false;
};

// The field is active: its selection is set back and the command carried out
// through the toolkit's own editing calls.
void apply_restore(ImGuiInputTextCallbackData* data, const CallbackData& field, const Restore& restore) {
    if (restore.selection) {
        // The selection counts characters while the callback works in bytes, so both ends are
        // converted. The anchor may lie after the cursor; lo and hi below put them in order.
        data->SelectionStart = byte_of(data->Buf, data->BufTextLen, restore.selection->anchor);
        data->SelectionEnd = byte_of(data->Buf, data->BufTextLen, restore.selection->cursor);
        data->CursorPos = data->SelectionEnd;
    } else {
        // A field that had no cursor gets one at its end (the toolkit would
        // select everything on a focus it did not see a click for).
        data->SelectionStart = data->SelectionEnd = data->CursorPos = data->BufTextLen;
    }
    if (!restore.command) return;
    const int lo = std::min(data->SelectionStart, data->SelectionEnd);
    const int hi = std::max(data->SelectionStart, data->SelectionEnd);
    switch (*restore.command) {
        case TextFieldCommand::Copy:
        case TextFieldCommand::Cut:
            if (hi > lo && !field.password) {
                const std::string part(data->Buf + lo, data->Buf + hi);
                ImGui::SetClipboardText(part.c_str());
                if (*restore.command == TextFieldCommand::Cut && !field.read_only) data->DeleteChars(lo, hi - lo);
            }
            break;
        case TextFieldCommand::Paste: {
            if (field.read_only) break;
            const char* clip = ImGui::GetClipboardText();
            std::string text = clip ? clip : "";
            // A single-line field takes no line breaks, as when typed.
            if (!field.multiline) std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
            // Deleting the selection moves the cursor to its start, so the paste lands there: with
            // lo 1 and hi 4, three bytes go and the new text starts at 1.
            if (hi > lo) data->DeleteChars(lo, hi - lo);
            if (!text.empty()) data->InsertChars(data->CursorPos, text.data(), text.data() + text.size());
            break;
        }
        case TextFieldCommand::SelectAll:
            data->SelectionStart = 0;
            data->SelectionEnd = data->CursorPos = data->BufTextLen;
            break;
    }
}

int field_callback(ImGuiInputTextCallbackData* data) {
    auto* field = static_cast<CallbackData*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        // The string may move as it grows, so Buf has to be pointed at its new storage.
        field->text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = field->text->data();
        return 0;
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways) {
        std::optional<Restore>& restore = field->memory->restore;
        if (restore && restore->field == field->id) {
            apply_restore(data, *field, *restore);
            // Cleared once applied, so the command runs one time although this event comes again
            // while the field stays active.
            restore.reset();
        }
        // text_field turns this event on for its own use; the caller's callback gets it when the
        // caller set the flag too.
        if (!field->user_wants_always) return 0;
    }
    if (field->user_callback) {
        void* own = data->UserData;
        // The caller's callback expects its own pointer in UserData, so the two are swapped for
        // the length of the call.
        data->UserData = field->user_data;
        const int result = field->user_callback(data);
        data->UserData = own;
        return result;
    }
    return 0;
}

// A field the toolkit does not call back (read-only) gets its selection set
// in its editing state; Copy and Select All work on it there.
void apply_restore_to_state(ImGuiInputTextState& state, const Restore& restore, bool password) {
    if (restore.selection) {
        // The editing state counts characters, so no byte conversion is needed. Clamping covers
        // text that became shorter since the selection was recorded: an end at 9 in a text of 5
        // becomes 5.
        state.Stb.select_start = std::clamp(restore.selection->anchor, 0, state.CurLenW);
        state.Stb.select_end = std::clamp(restore.selection->cursor, 0, state.CurLenW);
        state.Stb.cursor = state.Stb.select_end;
        state.CursorFollow = true;
    } else {
        state.Stb.select_start = state.Stb.select_end = state.Stb.cursor = state.CurLenW;
    }
    if (!restore.command) return;
    if (*restore.command == TextFieldCommand::SelectAll) {
        state.SelectAll();
    } else if (!password && (*restore.command == TextFieldCommand::Copy || *restore.command == TextFieldCommand::Cut)) {
        // Cut does the same as Copy here, because text_field sends it this way for read-only
        // fields alone; Paste has no effect.
        const int lo = std::min(state.Stb.select_start, state.Stb.select_end);
        const int hi = std::max(state.Stb.select_start, state.Stb.select_end);
        std::string out;
        for (int i = lo; i < hi && i < state.TextW.Size; ++i) append_utf8(out, static_cast<char32_t>(state.TextW[i]));
        if (!out.empty()) ImGui::SetClipboardText(out.c_str());
    }
}

std::optional<TextSelection> state_selection(const ImGuiInputTextState& state) {
    const int cursor = state.Stb.cursor;
    if (state.Stb.select_start == state.Stb.select_end) return TextSelection{cursor, cursor};
    // The anchor is the end the cursor is not at: with ends 2 and 5, a cursor at 5 gives anchor 2,
    // and a cursor at 2 gives anchor 5.
    const int anchor = state.Stb.select_start == cursor ? state.Stb.select_end : state.Stb.select_start;
    return TextSelection{cursor, anchor};
}

bool any_mouse_clicked() {
    for (int b = 0; b < ImGuiMouseButton_COUNT; ++b)
        if (ImGui::IsMouseClicked(b)) return true;
    return false;
}

}  // namespace

bool text_field(const char* label, std::string& text, const TextFieldOptions& options) {
    Memory& mem = memory();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiID id = ImGui::GetID(label);
    const bool read_only = (options.flags & ImGuiInputTextFlags_ReadOnly) != 0;

    const bool restoring = mem.restore && mem.restore->field == id;
    // The focus goes to the next item drawn, so no other item may come between this call and the
    // field.
    if (restoring && g.ActiveId != id) ImGui::SetKeyboardFocusHere(0);

    if (options.ignore_escape && g.ActiveId == id) {
        // The press is used up before the field sees it, as a key and as the
        // navigation's cancel.
        const int escape = ImGui::GetKeyIndex(ImGuiKey_Escape);
        ImGuiIO& io = ImGui::GetIO();
        // The toolkit takes a key as newly pressed while its down time is exactly 0, so a positive
        // time makes it look held. The fallback keeps the time positive when DeltaTime is 0.
        const float seen = io.DeltaTime > 0 ? io.DeltaTime : 0.001F;
        if (escape >= 0 && ImGui::IsKeyPressed(escape, false)) io.KeysDownDuration[escape] = seen;
        if (io.NavInputsDownDuration[ImGuiNavInput_Cancel] == 0) io.NavInputsDownDuration[ImGuiNavInput_Cancel] = seen;
    }

    const bool password = (options.flags & ImGuiInputTextFlags_Password) != 0;
    CallbackData data{&text, &mem, id, options.multiline, read_only, password, options.callback, options.user_data,
                      (options.flags & ImGuiInputTextFlags_CallbackAlways) != 0};
    // Resize lets the string grow during typing, and Always gives a waiting restore its moment to
    // run; both are set whatever the caller passed.
    const ImGuiInputTextFlags flags =
        options.flags | ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackAlways;
    char* buffer = text.data();
    // The string's storage has one byte beyond its capacity for the ending zero, and the toolkit
    // counts that byte in the buffer size.
    const std::size_t capacity = text.capacity() + 1;
    bool changed = false;
    if (options.multiline) {
        changed = ImGui::InputTextMultiline(label, buffer, capacity, options.size, flags, field_callback, &data);
    } else {
        if (options.size.x != 0) ImGui::SetNextItemWidth(options.size.x);
        changed = options.hint ? ImGui::InputTextWithHint(label, options.hint, buffer, capacity, flags, field_callback, &data)
                               : ImGui::InputText(label, buffer, capacity, flags, field_callback, &data);
    }
    // What is typed or shown here may need characters the interface fonts
    // lack; a password shows only its mask.
    if (!password) note_ui_text(std::string_view(text.c_str()));

    FieldRecord record;
    // The flag lets a field count as hovered while another one is active, so a right click finds
    // it even when the focus is elsewhere.
    record.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    record.read_only = read_only;
    record.password = password;
    record.own_menu = options.own_menu;
    if (g.ActiveId == id) {
        if (ImGuiInputTextState* state = ImGui::GetInputTextState(id)) {
            if (mem.restore && mem.restore->field == id) {
                // Not called back this frame: a read-only field, or one that
                // just became active. Editing commands wait for the callback.
                const bool edits = mem.restore->command == TextFieldCommand::Cut ||
                                   mem.restore->command == TextFieldCommand::Paste;
                // Copy and Select All can run on the editing state at once, even in an editable
                // field; Paste there stays waiting until the callback comes.
                if (read_only || !edits) {
                    apply_restore_to_state(*state, *mem.restore, password);
                    mem.restore.reset();
                }
            }
            record.selection = state_selection(*state);
        }
    }
    mem.fields[id] = record;
    return changed;
}

// Takes effect when the field is next drawn, which also focuses it. Without a selection the cursor
// goes to the end of the text. A restore still waiting is replaced together with its command.
void restore_text_field_selection(ImGuiID field, std::optional<TextSelection> selection) {
    memory().restore = Restore{field, selection, std::nullopt};
}

const TextFieldMenuState& text_field_menu_state() { return memory().menu; }

// Reads this frame's records, so the answer is none until the field has been drawn, and also when
// it was drawn without being active.
std::optional<TextSelection> recorded_text_selection(ImGuiID field) {
    const Memory& mem = memory();
    const auto it = mem.fields.find(field);
    if (it == mem.fields.end()) return std::nullopt;
    return it->second.selection;
}

void track_text_field_menu() {
    Memory& mem = memory();
    TextFieldMenuState& menu = mem.menu;
    mem.fields.clear();
    // Counted down before a new restore is made below, so that one starts with all 3. A restore
    // set while the menu is shown lasts through the next three frames (2, 1, 0 left) and is
    // dropped on the fourth.
    if (mem.restore && --mem.restore->frames_left < 0) mem.restore.reset();  // its field is gone
    if (menu.pending) {
        mem.restore = Restore{menu.pending->target, menu.pending->selection, menu.pending->command};
        menu.pending.reset();
    }
    // The focused entry still holds what show_text_field_menu saw last frame, before this press
    // could change the focus or the selection.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Right)) menu.at_press = menu.focused;
    const int escape = ImGui::GetKeyIndex(ImGuiKey_Escape);
    if (menu.open && escape >= 0 && ImGui::IsKeyPressed(escape, false)) {
        ImGuiIO& io = ImGui::GetIO();
        // The press is used up here: nothing else sees Escape this frame.
        io.KeysDownDuration[escape] = io.DeltaTime > 0 ? io.DeltaTime : 0.001F;
        // Escape hands the field its focus and selection back, with no command.
        mem.restore = Restore{menu.open->target, menu.open->selection, std::nullopt};
        menu.open.reset();
    }
}

void text_field_menu_entries(bool has_selection, std::optional<TextFieldCommand>& chosen) {
    // Every entry is drawn even after one was chosen in this frame.
    if (ImGui::MenuItem("Cut", "Ctrl+X", false, has_selection)) chosen = TextFieldCommand::Cut;
    if (ImGui::MenuItem("Copy", "Ctrl+C", false, has_selection)) chosen = TextFieldCommand::Copy;
    if (ImGui::MenuItem("Paste", "Ctrl+V")) chosen = TextFieldCommand::Paste;
    ImGui::Separator();
    if (ImGui::MenuItem("Select All", "Ctrl+A")) chosen = TextFieldCommand::SelectAll;
}

void show_text_field_menu() {
    Memory& mem = memory();
    TextFieldMenuState& menu = mem.menu;
    ImGuiContext& g = *ImGui::GetCurrentContext();

    menu.focused = {};
    if (const auto it = mem.fields.find(g.ActiveId); g.ActiveId != 0 && it != mem.fields.end())
        menu.focused = {g.ActiveId, it->second.selection};

    const bool was_open = menu.open.has_value();
    bool opened = false;
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        ImGuiID target = 0;
        // A field whose caller has its own menu yields 0, so no menu opens for it here.
        for (const auto& [id, record] : mem.fields)
            if (record.hovered) target = record.own_menu ? 0 : id;
        const ImVec2 pointer = ImGui::GetIO().MousePos;
        if (target != 0 && ImGui::IsMousePosValid(&pointer)) {
            std::optional<TextSelection> selection = mem.fields[target].selection;
            // A selection from before the press is preferred, since the press itself may have
            // changed the one in the record.
            if (menu.at_press && menu.at_press->field == target && menu.at_press->selection &&
                !menu.at_press->selection->empty())
                selection = menu.at_press->selection;
            menu.open = TextFieldMenuState::Open{target, selection, pointer};
            // Asks for the field's focus and selection again, so the selection stays visible while
            // the menu is open.
            restore_text_field_selection(target, selection);
            opened = true;
        }
    }
    if (!menu.open) return;

    const auto target = mem.fields.find(menu.open->target);
    const bool password = target != mem.fields.end() && target->second.password;
    // A password field counts as having no selection, which disables Cut and Copy.
    const bool has_selection = menu.open->selection && !menu.open->selection->empty() && !password;
    std::optional<TextFieldCommand> chosen;
    // The menu stays inside the window: near the right or bottom edge it
    // opens to the left of or above the pointer.
    ImVec2 at = menu.open->position;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 size(mem.menu_max.x - mem.menu_min.x, mem.menu_max.y - mem.menu_min.y);
    // Until the menu has been drawn once its size is unknown, so it is estimated from four entries
    // and the spacing around them.
    if (size.x <= 0 || size.y <= 0)
        size = ImVec2(ImGui::GetFontSize() * 12, ImGui::GetFrameHeightWithSpacing() * 4 + style.WindowPadding.y * 2 +
                                                     style.ItemSpacing.y * 2);
    // On a display 800 wide, a menu 160 wide at pointer 700 would reach 860, so it opens at 540.
    // The limit at 0 keeps its left edge in view.
    if (at.x + size.x > display.x) at.x = std::max(0.0F, at.x - size.x);
    if (at.y + size.y > display.y) at.y = std::max(0.0F, at.y - size.y);
    ImGui::SetNextWindowPos(at);
    // The entries lie in a column exactly 140 points wide.
    ImGui::SetNextWindowSize(ImVec2(140 * ui_pixels_per_point() + style.WindowPadding.x * 2, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::GetStyleColorVec4(ImGuiCol_PopupBg));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove;
    if (ImGui::Begin("##text-field-menu-area", nullptr, flags)) {
        // Raised on each frame it is drawn, so a window that gains the focus does not cover it.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        text_field_menu_entries(has_selection, chosen);
        mem.menu_min = ImGui::GetWindowPos();
        mem.menu_max = ImVec2(mem.menu_min.x + ImGui::GetWindowSize().x, mem.menu_min.y + ImGui::GetWindowSize().y);
    }
    // End has to follow Begin even when Begin returned false.
    ImGui::End();
    ImGui::PopStyleColor();

    if (chosen) {
        // The fields of this frame are already drawn, so the command has to wait for the next one.
        menu.pending = TextFieldMenuState::Pending{menu.open->target, menu.open->selection, *chosen};
        menu.open.reset();
        return;
    }
    // The press that opened or moved the menu must not close it at once, so a menu opened in this
    // frame is left out.
    if (was_open && !opened && any_mouse_clicked()) {
        const ImVec2 at = ImGui::GetIO().MousePos;
        const bool inside =
            at.x >= mem.menu_min.x && at.x < mem.menu_max.x && at.y >= mem.menu_min.y && at.y < mem.menu_max.y;
        if (ImGui::IsMousePosValid(&at) && !inside) menu.open.reset();
    }
}

bool text_field_work_waiting() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    // Tested first because memory() needs a current context.
    if (!g) return false;
    const Memory& mem = memory();
    // True while another frame is needed, to apply a restore or to hand on a chosen command.
    return mem.restore.has_value() || mem.menu.pending.has_value();
}

}  // namespace kv
