/*
 * Builds a new profile's values from the home folder, chooses between a session's two possible
 * titles and overlays a preset on an existing profile.
 */
#include "config/session_profile.hpp"

#include "platform/paths.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

std::string home_folder_text() { return utf8_lossy(home_dir().native()); }

SessionProfile default_session_profile() {
    SessionProfile p;
    std::string home = home_folder_text();
    if (!home.empty()) {
        p.download_dir = home;
        // The enclosing test makes back() valid; home "/" gives "/Downloads" and "/home/a" gives
        // "/home/a/Downloads".
        if (p.download_dir.back() != '/') p.download_dir += '/';
        p.download_dir += "Downloads";
    }
    // Moved last, because download_dir is built from home first.
    p.upload_dir = std::move(home);
    return p;
}

std::string session_title(const SessionProfile& profile) {
    std::string_view title = trim(profile.tab_title);
    if (!title.empty()) return std::string(title);
    return profile.name;
}

void apply_bbs_settings(SessionProfile& p) {
    p.encoding = "CP437";
    p.ansi_bbs = true;
    p.terminal_type = "ansi-bbs";
    p.vga_font = true;
    p.rows = 25;
    p.columns = 80;
    p.resize_mode = ResizeMode::ScaleFont;
    p.foreground = Rgb{170, 170, 170};
    p.background = Rgb{0, 0, 0};
    p.bbs_keys = true;
    p.backspace_delete = false;
    p.scrollback = 2000;
}

}  // namespace kv
