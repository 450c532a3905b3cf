// The pages of the Session Options window. Each page is one file in this
// folder with one function that draws it from the edited profile and the
// page context; the page table (page_table.cpp) names the function of each
// row of the page list, and a row without one is shown greyed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/file_dialog.hpp"
#include "app/session_options.hpp"
#include "config/session_profile.hpp"
#include "transport/transport_table.hpp"

namespace kv {

// A Browse… button asked for a file or folder for a text field.
struct BrowseRequest {
    std::string key;  // the SessionProfile field the path goes into
    FileDialogRequest::Mode mode = FileDialogRequest::Mode::Open;
    std::string file_name;  // proposed (save dialogs)
    std::string title;      // the dialog's: the field's label
    bool operator==(const BrowseRequest&) const = default;
};

// What every page gets besides the profile, built each frame.
struct PageContext {
    std::vector<std::string> credential_names;
    std::vector<std::pair<std::string, std::string>> button_bars;  // (id, name)
    std::vector<std::string> serial_ports;
    // Several sessions or the default session: the rows that name one
    // session (name, host name, description) are hidden.
    bool shared = false;
    OpenableKinds openable;
    // What the tabs connect with (why a session goes to the OpenSSH client).
    const TransportTable* transports = nullptr;
    // The key-pair generation window can be opened.
    bool key_generation = false;
    // Set by a page in this frame; the window starts the dialog.
    std::optional<BrowseRequest> browse;
    // The installed monospace font families (the Appearance page only), and
    // the font a session's terminal text is drawn with at a size in points
    // (null: the toolkit's monospace, also while a family loads).
    const std::vector<std::string>* font_families = nullptr;
    std::function<ImFont*(const SessionProfile&, float size_points)> terminal_font;
};

using PageFunction = void (*)(SessionProfile& profile, PageContext& context);

struct OptionsPage {
    PageFunction draw = nullptr;  // none: the page is not in this version
};
// The 18 pages in the order of the page list (labels and icons in
// kOptionsPageLooks of ui/widgets.hpp).
extern const OptionsPage kOptionsPages[kOptionsPageCount];

void connection_page(SessionProfile& profile, PageContext& context);
void ssh2_page(SessionProfile& profile, PageContext& context);
void forwarding_page(SessionProfile& profile, PageContext& context);
void local_shell_page(SessionProfile& profile, PageContext& context);
void serial_page(SessionProfile& profile, PageContext& context);
void telnet_page(SessionProfile& profile, PageContext& context);
void rlogin_page(SessionProfile& profile, PageContext& context);
void rdp_vnc_page(SessionProfile& profile, PageContext& context);
void input_page(SessionProfile& profile, PageContext& context);
void logging_page(SessionProfile& profile, PageContext& context);
void buttons_page(SessionProfile& profile, PageContext& context);
void file_transfer_page(SessionProfile& profile, PageContext& context);
void logon_page(SessionProfile& profile, PageContext& context);
void terminal_page(SessionProfile& profile, PageContext& context);
void appearance_page(SessionProfile& profile, PageContext& context);
void behaviour_page(SessionProfile& profile, PageContext& context);
void highlighting_page(SessionProfile& profile, PageContext& context);
void key_mappings_page(SessionProfile& profile, PageContext& context);

// The "Text to send" field of a key-mapping row, 150 by 22 points: it takes
// text only for the actions send and sendline (any case), else it is greyed
// and keeps what it holds. True when edited.
bool key_text_field(std::string& text, std::string_view action);

// The device text field and the "Detected" list of serial ports, one row;
// the Connection and Serial pages share it.
void serial_port_chooser(std::string& device, const char* key, const PageContext& context);

}  // namespace kv
