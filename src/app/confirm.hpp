// The pending confirmation: a question the dialog host asks before a command
// that cannot be taken back (deleting sessions, restoring defaults, applying
// the BBS settings, pasting several lines, closing a tab or quitting while a
// recording is not saved). The application object holds at most one; a new
// one replaces the old, and any answer removes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kv {

struct AppState;

struct ConfirmDialog {
    struct DeleteSessions {
        std::vector<std::uint64_t> ids;
        bool operator==(const DeleteSessions&) const = default;
    };
    struct RestoreDefaults {
        bool operator==(const RestoreDefaults&) const = default;
    };
    struct ApplyBbsSessions {
        std::vector<std::uint64_t> ids;
        bool operator==(const ApplyBbsSessions&) const = default;
    };
    struct ApplyBbsTab {
        bool operator==(const ApplyBbsTab&) const = default;
    };
    struct PasteLines {
        std::string text;
        std::uint64_t tab_id = 0;
        bool operator==(const PasteLines&) const = default;
    };
    // The recording of a tab: Script > Stop Recording… asks in which
    // language to save it (the file chooser cannot say which of its filters
    // was chosen); a tab that records and is about to close, or the program
    // about to quit, asks whether to save it first.
    struct SaveRecording {
        enum class Because : std::uint8_t { Stopped, Closing, Quitting };
        std::uint64_t tab_id = 0;
        Because because = Because::Stopped;
        bool operator==(const SaveRecording&) const = default;
    };
    std::variant<DeleteSessions, RestoreDefaults, ApplyBbsSessions, ApplyBbsTab, PasteLines, SaveRecording> kind;
    bool operator==(const ConfirmDialog&) const = default;
};

// What the confirmation window shows.
struct ConfirmText {
    std::string title;
    std::string message;
    std::string action;       // the label of the button that answers yes
    std::string alternative;  // a second way on ("Don't Save"); empty: none
    // A second button that answers yes another way ("Save as Python…",
    // beside "Save as Lua…"); empty: none.
    std::string other_action;
    bool operator==(const ConfirmText&) const = default;
};

enum class ConfirmAnswer : std::uint8_t { Cancel, Action, Alternative, OtherAction };

// At most ten lines joined by line feeds, then "… and {} more".
std::string summarise_list(std::span<const std::string> lines);

// Replaces any pending confirmation.
void set_confirmation(AppState& app, ConfirmDialog confirm);
ConfirmText confirm_text(const AppState& app, const ConfirmDialog& confirm);
// Removes the pending confirmation and carries out the answer.
void answer_confirmation(AppState& app, ConfirmAnswer answer);
// The same for a question of two answers: yes is its action.
void answer_confirmation(AppState& app, bool yes);

// A paste into the active tab (the given text, else the system clipboard).
// Several lines ask first when the settings want it and the remote program
// would not see the text as one bracketed paste.
void paste_clipboard(AppState& app, std::optional<std::string> text);

}  // namespace kv
