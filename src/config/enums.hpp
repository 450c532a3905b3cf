// The nine enumerations of a saved session: their variants (saved by name),
// the display labels the GUI shows, option lists for combo boxes and the
// texts of reading errors that list the variant names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/themes.hpp"
#include "json/error.hpp"

namespace kv {

enum class Protocol : std::uint8_t { Ssh2, Sftp, Telnet, Rlogin, LocalShell, Serial, Raw, Rdp, Vnc, Ftp };
enum class SshEngine : std::uint8_t { Builtin, OpenSsh };
enum class Parity : std::uint8_t { None, Odd, Even, Mark, Space };
enum class StopBits : std::uint8_t { One, OnePointFive, Two };
enum class FlowControl : std::uint8_t { None, RtsCts, XonXoff };
enum class ResizeMode : std::uint8_t { SynchronizeGrid, ScaleFont, RetainGrid };
enum class CursorShape : std::uint8_t { Block, Underline, Bar };
enum class MousePaste : std::uint8_t { Middle, None, Right };
enum class ZmodemExisting : std::uint8_t { Rename, Overwrite, Skip };

// What is known of each enumeration: its type name, its variant names in
// declaration order (the saved names) and, where the GUI offers a choice, the
// display label of each variant. A variant's number is its position.
template <class E>
struct EnumInfo;

template <>
struct EnumInfo<Protocol> {
    static constexpr std::string_view type_name = "Protocol";
    static constexpr std::array<std::string_view, 10> names = {
        "Ssh2", "Sftp", "Telnet", "Rlogin", "LocalShell", "Serial", "Raw", "Rdp", "Vnc", "Ftp"};
    static constexpr std::array<std::string_view, 10> labels = {
        "SSH2", "SFTP", "Telnet", "RLogin", "Local Shell", "Serial", "Raw TCP", "RDP", "VNC", "FTP"};
};
template <>
struct EnumInfo<SshEngine> {
    static constexpr std::string_view type_name = "SshEngine";
    static constexpr std::array<std::string_view, 2> names = {"Builtin", "OpenSsh"};
    static constexpr std::array<std::string_view, 2> labels = {"Built-in (libssh)", "OpenSSH client"};
};
template <>
struct EnumInfo<Parity> {
    static constexpr std::string_view type_name = "Parity";
    static constexpr std::array<std::string_view, 5> names = {"None", "Odd", "Even", "Mark", "Space"};
    static constexpr std::array<std::string_view, 5> labels = {"None", "Odd", "Even", "Mark", "Space"};
};
template <>
struct EnumInfo<StopBits> {
    static constexpr std::string_view type_name = "StopBits";
    static constexpr std::array<std::string_view, 3> names = {"One", "OnePointFive", "Two"};
    static constexpr std::array<std::string_view, 3> labels = {"1", "1.5", "2"};
};
template <>
struct EnumInfo<FlowControl> {
    static constexpr std::string_view type_name = "FlowControl";
    static constexpr std::array<std::string_view, 3> names = {"None", "RtsCts", "XonXoff"};
    static constexpr std::array<std::string_view, 3> labels = {"None", "RTS/CTS", "XON/XOFF"};
};
template <>
struct EnumInfo<ResizeMode> {
    static constexpr std::string_view type_name = "ResizeMode";
    static constexpr std::array<std::string_view, 3> names = {"SynchronizeGrid", "ScaleFont", "RetainGrid"};
    static constexpr std::array<std::string_view, 3> labels = {"Synchronize grid", "Scale font", "Retain grid"};
};
template <>
struct EnumInfo<CursorShape> {
    static constexpr std::string_view type_name = "CursorShape";
    static constexpr std::array<std::string_view, 3> names = {"Block", "Underline", "Bar"};
    static constexpr std::array<std::string_view, 3> labels = {"Block", "Underline", "Vertical bar"};
};
template <>
struct EnumInfo<MousePaste> {
    static constexpr std::string_view type_name = "MousePaste";
    static constexpr std::array<std::string_view, 3> names = {"Middle", "None", "Right"};
    static constexpr std::array<std::string_view, 3> labels = {"Middle button", "None", "Right button"};
};
template <>
struct EnumInfo<ZmodemExisting> {
    static constexpr std::string_view type_name = "ZmodemExisting";
    static constexpr std::array<std::string_view, 3> names = {"Rename", "Overwrite", "Skip"};
    static constexpr std::array<std::string_view, 3> labels = {"Rename", "Overwrite", "Skip"};
};
template <>
struct EnumInfo<ThemeChoice> {
    static constexpr std::string_view type_name = "ThemeChoice";
    static constexpr auto names = kThemeSavedNames;
    static constexpr auto labels = kThemeDisplayNames;
};

template <class E>
concept SavedEnum = requires { EnumInfo<E>::names; };
template <class E>
concept LabelledEnum = SavedEnum<E> && requires { EnumInfo<E>::labels; };

template <SavedEnum E>
constexpr std::size_t variant_count() {
    return EnumInfo<E>::names.size();
}

template <SavedEnum E>
constexpr std::size_t variant_number(E e) {
    return static_cast<std::size_t>(e);
}

// The saved name of a variant.
template <SavedEnum E>
constexpr std::string_view variant_name(E e) {
    return EnumInfo<E>::names[variant_number(e) % variant_count<E>()];
}

// The variant whose saved name equals the text byte for byte, case included.
template <SavedEnum E>
constexpr std::optional<E> variant_from_name(std::string_view name) {
    for (std::size_t i = 0; i < variant_count<E>(); ++i)
        if (EnumInfo<E>::names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

// The variants of an enumeration in declaration order.
template <SavedEnum E>
constexpr auto all_variants() {
    std::array<E, variant_count<E>()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
    return out;
}

// "unknown variant `{name}`, expected {the variant names in backquotes}".
template <SavedEnum E>
std::string unknown_variant_message(std::string_view name) {
    return unknown_variant_message(name, EnumInfo<E>::names);
}

// The display label of a variant; a table access that cannot fail.
template <LabelledEnum E>
constexpr std::string_view enum_label(E e) {
    return EnumInfo<E>::labels[variant_number(e) % variant_count<E>()];
}

// One row of a combo box: the variant and its (constant) label.
template <LabelledEnum E>
struct EnumOption {
    E variant;
    std::string_view label;
    bool operator==(const EnumOption&) const = default;
};

// The given variants, in the caller's order, each with its label.
template <LabelledEnum E>
std::vector<EnumOption<E>> enum_options(std::span<const E> variants) {
    std::vector<EnumOption<E>> out;
    out.reserve(variants.size());
    for (E v : variants) out.push_back({v, enum_label(v)});
    return out;
}

// Every variant in declaration order, each with its label.
template <LabelledEnum E>
std::vector<EnumOption<E>> enum_options() {
    constexpr auto all = all_variants<E>();
    return enum_options<E>(std::span<const E>(all));
}

// The label a closed combo box shows: the row of the option list whose
// variant is the current value, or the empty text when the list lacks it.
template <LabelledEnum E>
std::string_view selected_label(std::span<const EnumOption<E>> options, E current) {
    for (const auto& o : options)
        if (o.variant == current) return o.label;
    return {};
}

// What a click on a row of an enumeration combo box does: the current value
// becomes the row's variant; true (one change) only when it differed.
template <class E>
constexpr bool choose_variant(E& current, E clicked) {
    if (current == clicked) return false;
    current = clicked;
    return true;
}

}  // namespace kv
