// The rows of an open choice box: for an enumeration value (each variant by
// its label) and for a free text with a list of suggested texts. The rows do
// not close the list themselves.
#pragma once

#include <span>
#include <string>

#include <imgui.h>

#include "config/enums.hpp"

namespace kv {

// One selectable row per option, the current value's row selected. A click
// on another row makes its variant the value; true only then (one change).
template <LabelledEnum E>
bool choice_rows(E& current, std::span<const EnumOption<E>> options) {
    bool changed = false;
    for (const EnumOption<E>& option : options) {
        const std::string label(option.label);  // a constant text of the program
        if (ImGui::Selectable(label.c_str(), option.variant == current))
            changed = choose_variant(current, option.variant) || changed;
    }
    return changed;
}

// One selectable row per text (shown as text, never as a label), selected
// when it equals the current text byte for byte; a click copies the row's
// text into the current text. True when a row was clicked.
bool text_choice_rows(std::string& current, std::span<const std::string> texts);

}  // namespace kv
