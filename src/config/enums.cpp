/*
 * Builds the error text for a name that matches no variant, listing the accepted names in
 * backquotes.
 */
#include "config/enums.hpp"

namespace kv {

std::string expected_variants_text(std::span<const std::string_view> names) {
    std::string out;
    auto quoted = [&out](std::string_view n) {
        out += '`';
        out += n;
        out += '`';
    };
    // Two names read "`Builtin` or `OpenSsh`"; three or more read "one of `One`, `OnePointFive`,
    // `Two`"; a single name stands alone.
    if (names.size() == 2) {
        quoted(names[0]);
        out += " or ";
        quoted(names[1]);
        return out;
    }
    if (names.size() > 2) out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        quoted(names[i]);
    }
    return out;
}

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `";
    out += name;
    // Handled first, since an empty list would leave nothing after "expected".
    if (names.empty()) {
        out += "`, there are no variants";
        return out;
    }
    out += "`, expected ";
    out += expected_variants_text(names);
    return out;
}

}  // namespace kv
