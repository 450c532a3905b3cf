#include "app/terminal_fonts.hpp"

#include <fstream>
#include <iterator>

#include "app/status.hpp"
#include "core/text.hpp"
#include "platform/font_lookup.hpp"

namespace kv {

std::optional<std::string> terminal_font_family(AppState& app, std::string_view family) {
    const std::string name(trim(family));
    if (name.empty()) return std::nullopt;
    if (auto known = app.terminal_fonts.find(name); known != app.terminal_fonts.end())
        return known->second ? std::optional<std::string>(name) : std::nullopt;

    const auto find = app.env.find_font_file ? app.env.find_font_file : find_font_file;
    std::vector<std::uint8_t> bytes;
    if (auto path = find(name)) {
        std::ifstream in(*path, std::ios::binary);
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The GUI takes the font into its font set between frames; a file it
    // cannot use counts as not found.
    const bool installed = !bytes.empty() && app.env.install_terminal_font &&
                           app.env.install_terminal_font(name, std::move(bytes));
    if (!installed) set_status(app, "Font \"" + name + "\" was not found; using the default font");
    app.terminal_fonts[name] = installed;
    return std::nullopt;
}

const std::vector<std::string>& installed_font_families(AppState& app) {
    if (!app.font_families)
        app.font_families = app.env.list_font_families ? app.env.list_font_families() : monospace_font_families();
    return *app.font_families;
}

}  // namespace kv
