// File Transfer: folders and the Zmodem, Xmodem and Ymodem options.
#include "ui/session_options/form_widgets.hpp"

namespace kv {

namespace {

// number_choice draws an empty box when the stored size is neither of these and leaves that value
// alone until a row is picked. The first type must match modem_packet, since it selects the
// std::uint16_t overload.
constexpr std::pair<std::uint16_t, const char*> kPacketSizes[] = {{128, "128 bytes"}, {1024, "1024 bytes"}};

// The grid's destructor ends the table when this function returns, so what the page draws next
// falls below it.
void transfer_grid_rows(SessionProfile& profile) {
    FormGrid grid("transfer-grid", 9);
    hinted_text_field(grid, "SFTP starting folder:", KV_FIELD(profile, sftp_remote), 220, "remote path");
}

void zmodem_existing_row(SessionProfile& profile) {
    form_text("When a downloaded file already exists:");
    ImGui::SameLine();
    enum_choice("##zmodem-existing", KV_FIELD(profile, zmodem_existing), 110);
}

void packet_size_row(SessionProfile& profile) {
    form_text("Xmodem/Ymodem packet size:");
    ImGui::SameLine();
    number_choice("##modem-packet", KV_FIELD(profile, modem_packet), kPacketSizes, 110);
}

}  // namespace

void file_transfer_page(SessionProfile& profile, PageContext& context) {
    section_header("File Transfer", "Folders and options for SFTP, Zmodem, Xmodem and Ymodem.");
    // A Browse click only leaves a request in the context, tagged with the field's key; the path
    // itself is not written here.
    file_field("Upload folder:", KV_FIELD(profile, upload_dir), FileFieldKind::Folder, context);
    file_field("Download folder:", KV_FIELD(profile, download_dir), FileFieldKind::Folder, context);
    transfer_grid_rows(profile);
    form_space(8);
    // The flag is negative: a tick stores true in disable_zmodem.
    check_box("Do not start Zmodem downloads automatically", KV_FIELD(profile, disable_zmodem));
    zmodem_existing_row(profile);
    packet_size_row(profile);
    form_space(8);
    hint_line("Zmodem, Ymodem, Xmodem and Kermit are built in. Zmodem and Kermit downloads start by themselves; "
              "uploads and the other downloads are in the Transfer menu.");
}

}  // namespace kv
