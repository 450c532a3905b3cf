// One saved session: the 135 fields in their saved order, their defaults and
// the operations on a whole profile (defaults, copy, title, BBS preset).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/enums.hpp"

namespace kv {

// A colour of three 8-bit channels, saved as [r, g, b].
struct Rgb {
    // The zero initialisers make a plain Rgb{} black rather than indeterminate. The type is an
    // aggregate, so Rgb{170, 0, 0} fills the channels by position; changing the declaration order
    // would silently change the meaning of such braces and also the order in which the channels
    // are compared. A channel holds 0 to 255. Braces reject a constant such as 256 at compile
    // time, but a plain assignment of an int holding 256 wraps to 0, so wider values need a range
    // check before they are stored here.
    std::uint8_t r = 0, g = 0, b = 0;
    // The defaulted three-way comparison also declares a matching defaulted equality, and
    // SessionProfile depends on that: its own defaulted equality compares foreground, background
    // and the optional cursor_color through it. Giving this operator a handwritten body would drop
    // the implied equality, and the profile's comparison would then be deleted until one was
    // declared here. The order is lexicographic, r first, then g, then b, so Rgb{1, 0, 0} ranks
    // above Rgb{0, 255, 255}. It suits sorting and ordered containers but says nothing about
    // brightness.
    auto operator<=>(const Rgb&) const = default;
};

// The JSON value kind of a field, as reading errors name it. `Usize` is
// stored as a u64 but named "usize" in messages.
enum class FieldKind : std::uint8_t { Text, Flag, U8, U16, U32, U64, Usize, F32, Colour, OptionalColour, Enum };

// The characters that end a word when a word is selected.
inline constexpr std::string_view kDefaultWordDelimiters = " `~!@#$%^&*()+=:;,?[]{}|\\\"'";
// The three method names are joined by commas without spaces. The view points at a literal, which
// lives for the whole program, so it cannot dangle. The field table wraps it in std::string(...)
// because a member is declared as "type key = def", and a string cannot be initialised from a
// string_view in that form; a bare literal such as "Sessions" needs no wrapping. Each constructed
// profile therefore owns a separate copy of the text, and editing one profile's auth_order leaves
// this constant and other profiles alone.
inline constexpr std::string_view kDefaultAuthOrder = "publickey,keyboard-interactive,password";

// The field table of SessionProfile: X(key, C++ type, FieldKind, constant
// default) in saved order. The struct, the key lookup, the readers, the
// writers and the tests are all generated from it. `upload_dir` and
// `download_dir` depend on the home folder; default_session_profile fills them.
#define KV_SESSION_PROFILE_FIELDS(X)                                                   \
    X(id, std::uint64_t, U64, 0)                                                       \
    X(uid, std::string, Text, {})                                                      \
    X(modified, std::uint64_t, U64, 0)                                                 \
    X(name, std::string, Text, {})                                                     \
    X(folder, std::string, Text, "Sessions")                                           \
    X(description, std::string, Text, {})                                              \
    X(protocol, ::kv::Protocol, Enum, ::kv::Protocol::Ssh2)                            \
    X(hostname, std::string, Text, {})                                                 \
    X(port, std::uint16_t, U16, 22)                                                    \
    X(username, std::string, Text, {})                                                 \
    X(ssh_engine, ::kv::SshEngine, Enum, ::kv::SshEngine::Builtin)                     \
    X(known_hosts_file, std::string, Text, {})                                         \
    X(ssh_ignore_config, bool, Flag, false)                                            \
    X(identity_file, std::string, Text, {})                                            \
    X(certificate_file, std::string, Text, {})                                         \
    X(auth_order, std::string, Text, std::string(::kv::kDefaultAuthOrder))             \
    X(proxy_jump, std::string, Text, {})                                               \
    X(proxy_command, std::string, Text, {})                                            \
    X(agent_forward, bool, Flag, false)                                                \
    X(compression, bool, Flag, false)                                                  \
    X(gssapi, bool, Flag, false)                                                       \
    X(gssapi_delegate, bool, Flag, false)                                              \
    X(kex, std::string, Text, {})                                                      \
    X(ciphers, std::string, Text, {})                                                  \
    X(macs, std::string, Text, {})                                                     \
    X(host_algorithms, std::string, Text, {})                                          \
    X(ssh_options, std::string, Text, {})                                              \
    X(fips_algorithms, bool, Flag, false)                                              \
    X(request_pty, bool, Flag, true)                                                   \
    X(forwards, std::string, Text, {})                                                 \
    X(no_shell, bool, Flag, false)                                                     \
    X(x11, bool, Flag, false)                                                          \
    X(x11_trusted, bool, Flag, false)                                                  \
    X(shell, std::string, Text, {})                                                    \
    X(shell_args, std::string, Text, {})                                               \
    X(working_directory, std::string, Text, {})                                        \
    X(environment, std::string, Text, {})                                              \
    X(device, std::string, Text, {})                                                   \
    X(baud, std::uint32_t, U32, 38400)                                                 \
    X(data_bits, std::uint8_t, U8, 8)                                                  \
    X(parity, ::kv::Parity, Enum, ::kv::Parity::None)                                  \
    X(stop_bits, ::kv::StopBits, Enum, ::kv::StopBits::One)                            \
    X(flow, ::kv::FlowControl, Enum, ::kv::FlowControl::None)                          \
    X(break_ms, std::uint32_t, U32, 250)                                               \
    X(naws, bool, Flag, true)                                                          \
    X(telnet_sga, bool, Flag, true)                                                    \
    X(bare_cr, bool, Flag, false)                                                      \
    X(rlogin_client_user, std::string, Text, {})                                       \
    X(rlogin_credential, std::string, Text, {})                                        \
    X(rlogin_speed, std::uint32_t, U32, 115200)                                        \
    X(rdp_domain, std::string, Text, {})                                               \
    X(rdp_credential, std::string, Text, {})                                           \
    X(rdp_fit, bool, Flag, true)                                                       \
    X(rdp_width, std::uint16_t, U16, 1280)                                             \
    X(rdp_height, std::uint16_t, U16, 800)                                             \
    X(ftp_credential, std::string, Text, {})                                           \
    X(ftp_tls, bool, Flag, false)                                                      \
    X(rdp_clipboard, bool, Flag, true)                                                 \
    X(rdp_ignore_certificate, bool, Flag, false)                                       \
    X(rdp_external, bool, Flag, false)                                                 \
    X(rdp_program, std::string, Text, {})                                              \
    X(pre_connect, std::string, Text, {})                                              \
    X(remote_command, std::string, Text, {})                                           \
    X(expect_send, std::string, Text, {})                                              \
    X(initial_cr, bool, Flag, false)                                                   \
    X(logon_script, std::string, Text, {})                                             \
    X(terminal_type, std::string, Text, "xterm-256color")                              \
    X(ansi_bbs, bool, Flag, false)                                                     \
    X(ice_colours, bool, Flag, false)                                                  \
    X(rows, std::uint16_t, U16, 24)                                                    \
    X(columns, std::uint16_t, U16, 80)                                                 \
    X(scrollback, std::uint64_t, Usize, 500)                                           \
    X(resize_mode, ::kv::ResizeMode, Enum, ::kv::ResizeMode::SynchronizeGrid)          \
    X(allow_alternate, bool, Flag, true)                                               \
    X(line_wrap, bool, Flag, true)                                                     \
    X(vga_font, bool, Flag, false)                                                     \
    X(font_family, std::string, Text, {})                                              \
    X(font_size, float, F32, 14.0F)                                                    \
    X(foreground, ::kv::Rgb, Colour, (::kv::Rgb{0, 0, 0}))                             \
    X(background, ::kv::Rgb, Colour, (::kv::Rgb{255, 255, 255}))                      \
    X(cursor_color, std::optional<::kv::Rgb>, OptionalColour, std::nullopt)            \
    X(cursor_shape, ::kv::CursorShape, Enum, ::kv::CursorShape::Block)                 \
    X(cursor_blink, bool, Flag, true)                                                  \
    X(encoding, std::string, Text, "UTF-8")                                            \
    X(tab_title, std::string, Text, {})                                                \
    X(local_echo, bool, Flag, false)                                                   \
    X(translate_cr, bool, Flag, false)                                                 \
    X(strip_high_bit, bool, Flag, false)                                               \
    X(ignore_title, bool, Flag, false)                                                 \
    X(allow_osc52, bool, Flag, false)                                                  \
    X(ignore_bracketed, bool, Flag, false)                                             \
    X(backspace_delete, bool, Flag, true)                                              \
    X(delete_backspace, bool, Flag, false)                                             \
    X(bbs_keys, bool, Flag, false)                                                     \
    X(copy_hotkeys, bool, Flag, false)                                                 \
    X(fn_keys_remote, bool, Flag, false)                                               \
    X(word_delimiters, std::string, Text, std::string(::kv::kDefaultWordDelimiters))   \
    X(copy_on_select, bool, Flag, false)                                               \
    X(mouse_paste, ::kv::MousePaste, Enum, ::kv::MousePaste::Middle)                   \
    X(scroll_on_output, bool, Flag, true)                                              \
    X(scroll_on_key, bool, Flag, true)                                                 \
    X(line_delay_ms, std::uint32_t, U32, 0)                                            \
    X(char_delay_ms, std::uint32_t, U32, 0)                                            \
    X(paste_prompt, std::string, Text, {})                                             \
    X(paste_wait_ms, std::uint32_t, U32, 10000)                                        \
    X(answerback, std::string, Text, {})                                               \
    X(audio_bell, bool, Flag, false)                                                   \
    X(visual_bell, bool, Flag, true)                                                   \
    X(auto_reconnect, bool, Flag, false)                                               \
    X(reconnect_seconds, std::uint32_t, U32, 5)                                        \
    X(close_on_disconnect, bool, Flag, false)                                          \
    X(clear_on_disconnect, bool, Flag, false)                                          \
    X(keepalive_seconds, std::uint32_t, U32, 60)                                       \
    X(idle_string, std::string, Text, {})                                              \
    X(idle_seconds, std::uint32_t, U32, 300)                                           \
    X(keywords, std::string, Text, {})                                                 \
    X(keyword_case, bool, Flag, false)                                                 \
    X(keyword_whole, bool, Flag, false)                                                \
    X(keymap, std::string, Text, {})                                                   \
    X(log_on_connect, bool, Flag, false)                                               \
    X(log_path, std::string, Text, {})                                                 \
    X(log_raw, bool, Flag, false)                                                      \
    X(log_append, bool, Flag, true)                                                    \
    X(log_timestamp, bool, Flag, false)                                                \
    X(log_rotate, bool, Flag, false)                                                   \
    X(log_line_prefix, std::string, Text, {})                                          \
    X(log_connect, std::string, Text, {})                                              \
    X(log_disconnect, std::string, Text, {})                                           \
    X(button_bar, std::string, Text, {})                                               \
    X(upload_dir, std::string, Text, {})                                               \
    X(download_dir, std::string, Text, {})                                             \
    X(sftp_remote, std::string, Text, {})                                              \
    X(disable_zmodem, bool, Flag, false)                                               \
    X(zmodem_existing, ::kv::ZmodemExisting, Enum, ::kv::ZmodemExisting::Rename)       \
    X(modem_packet, std::uint16_t, U16, 1024)

// One saved session. A plain value: the ordinary C++ copy is the complete,
// independent copy of every field. A default-constructed profile holds the
// constant defaults with empty transfer folders; default_session_profile()
// is the profile that new sessions and missing keys take their values from.
struct SessionProfile {
// Turns a table row into a member with an initialiser: the rows row becomes "std::uint16_t rows =
// 24;", and a default of {} gives an empty string. The preprocessor does not treat braces as
// grouping, so a default containing commas must stand in parentheses, as the Rgb defaults do;
// without them the row would have too many arguments. A type with a comma outside parentheses
// would need an alias, since a type cannot be parenthesised here. The kind is dropped, so this
// expansion does not check that it suits the C++ type.
#define KV_DECLARE_FIELD(key, type, kind, def) type key = def;
    // Members are declared in table order, which is also the order in which they are initialised
    // and compared. The initialisers complete a plain "SessionProfile p;" without a constructor. A
    // new row adds the member and extends the copy and the comparison with no further edits in
    // this struct. Equality covers the identity fields too, so two profiles with the same options
    // but different id, uid or modified values are unequal. font_size is compared as a float, so a
    // profile holding NaN there is unequal even to its own copy.
    KV_SESSION_PROFILE_FIELDS(KV_DECLARE_FIELD)
#undef KV_DECLARE_FIELD

    bool operator==(const SessionProfile&) const = default;
};

// Each table row expands to "+1", so the initialiser reads 0 +1 +1 and so on, evaluated at compile
// time. The leading 0 keeps the expression valid even for an empty table. The result is the length
// of both arrays below. Deriving it from the rows matters because std::array accepts fewer
// initialisers than its length and fills the rest with empty values without an error, which a
// length typed by hand could cause. The closing semicolon has its own line because a preprocessor
// directive must end before it.
inline constexpr std::size_t kSessionProfileFieldCount = 0
#define KV_COUNT_FIELD(key, type, kind, def) +1
    KV_SESSION_PROFILE_FIELDS(KV_COUNT_FIELD)
#undef KV_COUNT_FIELD
    ;
// Adding or removing a row stops the build until this number is changed as well: one new row makes
// the count 136. The check sees only the number of rows. Renaming a key, changing a default,
// moving a row or replacing one field with another still gives 135 and passes, although a rename
// changes the key text and a move changes the field numbers. A repeated key is caught elsewhere,
// because the struct would then declare the same member twice. The assertion costs nothing at run
// time.
static_assert(kSessionProfileFieldCount == 135);

// The saved keys in order; a key's position is its field number.
inline constexpr std::array<std::string_view, kSessionProfileFieldCount> kSessionProfileKeys = {
#define KV_FIELD_KEY(key, type, kind, def) #key,
    KV_SESSION_PROFILE_FIELDS(KV_FIELD_KEY)
#undef KV_FIELD_KEY
};

// Runs parallel to kSessionProfileKeys: one index selects the key and its kind. Both arrays are
// expanded from the same table, so moving a row moves both entries together. For example, index 0
// is "id" with U64, index 6 is "protocol" with Enum and index 8 is "port" with U16. A row gives
// the bare enumerator name and the macro adds the FieldKind:: scope, so a misspelt kind fails to
// compile. Protocol, Parity and the other enumerations share the single kind Enum, so code that
// needs the exact type must take it from the table's type column.
inline constexpr std::array<FieldKind, kSessionProfileFieldCount> kSessionProfileKinds = {
#define KV_FIELD_KIND(key, type, kind, def) FieldKind::kind,
    KV_SESSION_PROFILE_FIELDS(KV_FIELD_KIND)
#undef KV_FIELD_KIND
};

// The home folder as text (HOME, else USERPROFILE, else empty), with parts
// that are not valid UTF-8 replaced by U+FFFD.
std::string home_folder_text();

// The defaults of a new session. Reads the environment on every call:
// `upload_dir` is the home folder, `download_dir` the home folder joined
// with "Downloads" (both empty when there is no home folder).
SessionProfile default_session_profile();

// The complete, independent copy of a profile.
inline SessionProfile clone_session_profile(const SessionProfile& profile) { return profile; }

// The tab title: `tab_title` without surrounding white space when anything
// is left, else `name` exactly as stored.
std::string session_title(const SessionProfile& profile);

// The BBS preset: CP437, ANSI-BBS, the VGA font, 80x25 with a scaled font,
// light grey on black, BBS keys and 2000 lines of scrollback. Every other
// field stays as it was.
void apply_bbs_settings(SessionProfile& profile);

}  // namespace kv
