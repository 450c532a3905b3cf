/*
 * Writes recorded terminal input out as the source of a Lua or Python script. A header fetches the
 * script's screen object, then the steps follow in their recorded order, as one send call or one
 * comment line per step. Text and bytes pass through the quoting functions, whose escapes follow
 * the literal rules of the target language.
 */
#include "scripting/recording.hpp"

#include <cstdio>

#include "core/unicode.hpp"

namespace kv {
namespace {

void append_code(std::string& out, const char* form, unsigned value) {
    // The form may yield at most seven characters plus the terminator. Both forms used here yield
    // four, such as \027 or \x1b.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, form, value);
    out += buffer;
}

// The escapes both literal forms share; false for any other byte.
bool append_common_escape(std::string& out, char c) {
    switch (c) {
        case '\t': out += "\\t"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        default: return false;
    }
}

}  // namespace

std::string quote_script_string(std::string_view bytes) {
    std::string out = "\"";
    for (char c : bytes) {
        if (append_common_escape(out, c)) continue;
        auto byte = static_cast<unsigned char>(c);
        // Lua takes up to three decimal digits after the backslash, so the padding is needed: byte
        // 1 followed by the character 2 is written \0012, whereas \12 would read back as a
        // newline.
        if (byte < 0x20 || byte > 0x7E) append_code(out, "\\%03u", byte);
        else out += c;
    }
    out += '"';
    return out;
}

std::string quote_python_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (append_common_escape(out, c)) continue;
        // The cast keeps bytes from 0x80 up from being negative where char is signed; they would
        // then pass the "< 0x20" test and be escaped.
        auto byte = static_cast<unsigned char>(c);
        // Bytes of non-ASCII characters (0x80 and up) are written as they are.
        if (byte < 0x20 || byte == 0x7F) append_code(out, "\\x%02x", byte);
        else out += c;
    }
    out += '"';
    return out;
}

std::string save_recording(std::span<const RecordedInput> steps, ScriptLanguage language) {
    const bool lua = language == ScriptLanguage::Lua;
    std::string out;
    if (lua) {
        out += "-- Recorded by Kelvaran. Add WaitForString calls where the\n"
               "-- script must wait for a prompt.\n"
               "local app = require(\"kelvaran\").app\n"
               "local screen = app:GetScriptTab().Screen\n"
               "\n";
    } else {
        out += "# Recorded by Kelvaran. Add WaitForString calls where the\n"
               "# script must wait for a prompt.\n"
               "from kelvaran import app\n"
               "\n"
               "screen = app.GetScriptTab().Screen\n"
               "\n";
    }
    for (const RecordedInput& step : steps) {
        if (const auto* text = std::get_if<RecordedInput::Text>(&step.value)) {
            // Lua strings hold arbitrary bytes, so the text goes in as it is. Python source must
            // be valid UTF-8, so there invalid sequences are replaced first.
            if (lua) out += "screen:Send(" + quote_script_string(text->text) + ")\n";
            else out += "screen.Send(" + quote_python_string(utf8_lossy(text->text)) + ")\n";
        } else if (const auto* bytes = std::get_if<RecordedInput::Bytes>(&step.value)) {
            if (lua) {
                // The bytes as they are, valid UTF-8 or not, so they replay unchanged.
                std::string_view raw(reinterpret_cast<const char*>(bytes->bytes.data()), bytes->bytes.size());
                out += "screen:SendBytes(" + quote_script_string(raw) + ")\n";
            } else {
                // Written as decimal numbers, which need no escaping: the bytes 27, 91, 65 give
                // bytes([27, 91, 65]), and an empty step gives bytes([]).
                out += "screen.SendBytes(bytes([";
                for (std::size_t i = 0; i < bytes->bytes.size(); ++i) {
                    if (i > 0) out += ", ";
                    out += std::to_string(bytes->bytes[i]);
                }
                out += "]))\n";
            }
        } else {
            // The comment line keeps the step's place in the order without writing any of the
            // input.
            out += lua ? "-- (input at a password prompt was not recorded)\n"
                       : "# (input at a password prompt was not recorded)\n";
        }
    }
    return out;
}

}  // namespace kv
