/*
 * Fills a map from protocol to connector, so a tab opens a connection by lookup alone. Ssh2, Sftp
 * and LocalShell share connect_process, while builtin_ssh and openssh_reason stay empty.
 */
#include "transport/transport_table.hpp"

#include "transport/connect.hpp"
#include "transport/process_session.hpp"
#include "transport/rlogin.hpp"
#include "transport/serial.hpp"
#include "transport/telnet.hpp"

namespace kv {

TransportTable default_transport_table() {
    TransportTable table;
    table.connectors[Protocol::Ssh2] = connect_process;  // the OpenSSH client
    table.connectors[Protocol::Sftp] = connect_process;
    table.connectors[Protocol::LocalShell] = connect_process;
    table.connectors[Protocol::Raw] = connect_raw_tcp;
    table.connectors[Protocol::Telnet] = connect_telnet;
    table.connectors[Protocol::Rlogin] = [](const ConnectRequest& request, const EventSender& events) {
        return connect_rlogin(request, events);
    };
    table.connectors[Protocol::Serial] = connect_serial;
    return table;
}

// Built on the first call, once even if threads race, and const afterwards; for other connectors,
// change a copy from default_transport_table().
std::shared_ptr<const TransportTable> shared_default_transport_table() {
    static const std::shared_ptr<const TransportTable> table =
        std::make_shared<const TransportTable>(default_transport_table());
    return table;
}

}  // namespace kv
