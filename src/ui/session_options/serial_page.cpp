// Serial: the port and its line settings.
#include "ui/session_options/form_widgets.hpp"
#include "ui/widgets.hpp"

namespace kv {

namespace {

constexpr std::pair<std::uint8_t, const char*> kDataBits[] = {{5, "5"}, {6, "6"}, {7, "7"}, {8, "8"}};

}  // namespace

void serial_page(SessionProfile& profile, PageContext& context) {
    section_header("Serial", "Port settings for serial sessions.");
    protocol_notice(profile, 4);
    {
        FormGrid grid("serial-grid", 9);
        grid.row("Device:");
        serial_port_chooser(profile.device, "device", context);
        grid.row("Baud rate:");
        number_input(KV_FIELD(profile, baud), 50, 4'000'000);
        ImGui::SameLine();
        form_detail::record("choice", "Common", nullptr, "baud", ImGui::GetID("##baud-common"));
        baud_rate_dropdown(profile.baud);
        grid.row("Data bits:");
        number_choice("##data-bits", KV_FIELD(profile, data_bits), kDataBits, 80);
        grid.row("Parity:");
        enum_choice("##parity", KV_FIELD(profile, parity), 120);
        grid.row("Stop bits:");
        enum_choice("##stop-bits", KV_FIELD(profile, stop_bits), 80);
        grid.row("Flow control:");
        enum_choice("##flow", KV_FIELD(profile, flow), 120);
        grid.row("Break length (ms):");
        number_input(KV_FIELD(profile, break_ms), 1, 10'000);
    }
    form_space(8);
    hint_line("Send a break with Tools > Send Break. On Linux you may need to be in the dialout group to open serial "
              "ports.");
}

}  // namespace kv
