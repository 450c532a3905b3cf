/*
 * Looks up variants of three enumerations by exact saved name, through one shared template.
 */
#include "config/enum_json.hpp"

namespace kv {

namespace {
template <SavedEnum E>
JsonResult<E> from_name(std::string_view name) {
    auto index = variant_index(name, EnumInfo<E>::names);
    if (!index) return json_failure(std::move(index.error()));
    // Names stand in declaration order, so the index is the variant's number: "Odd" at 1 becomes
    // Parity::Odd.
    return static_cast<E>(*index);
}
}  // namespace

JsonResult<Protocol> protocol_variant_from_str(std::string_view name) { return from_name<Protocol>(name); }
JsonResult<Parity> parity_variant_from_str(std::string_view name) { return from_name<Parity>(name); }
JsonResult<ThemeChoice> theme_choice_from_name(std::string_view name) { return from_name<ThemeChoice>(name); }

}  // namespace kv
