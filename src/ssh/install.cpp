/*
 * Adapts the SSH functions to the callbacks that the settings store, the connection services and
 * the transport table expect. One route registers the checks and the algorithm arguments; the
 * other fills two entries of a transport table, which is made once and shared as const.
 */
#include "ssh/install.hpp"

#include "ssh/algorithms.hpp"
#include "ssh/openssh_options.hpp"
#include "ssh/session_thread.hpp"
#include "core/text.hpp"
#include "store/profile_check.hpp"
#include "transport/ssh_services.hpp"

namespace kv {

namespace {

// A validator gives a problem or nothing, so a set optional becomes the error and an empty one
// success.
std::expected<void, std::string> check_option_line(std::string_view line) {
    if (auto problem = validate_openssh_options(line)) return std::unexpected(*problem);
    return {};
}

std::expected<void, std::string> check_ssh_settings(const SessionProfile& profile) {
    if (auto problem = validate_ssh_settings(profile)) return std::unexpected(*problem);
    return {};
}

}  // namespace

void install_ssh_checks() { install_ssh_profile_checks({check_option_line, check_ssh_settings}); }

void install_ssh_support() {
    install_ssh_checks();
    // Starts from the set already registered and changes one member; registering a fresh set would
    // drop the others.
    SshServices services = ssh_services();
    services.openssh_algorithm_args = [](const SessionProfile& profile) { return openssh_algorithm_args(profile); };
    register_ssh_services(std::move(services));
}

void add_ssh_transports(TransportTable& table) {
    table.openssh_reason = [](const SessionProfile& profile) -> std::optional<std::string> {
        // Options that do not resolve count as a reason too, with the error as its text.
        auto resolved = resolve_ssh_options(profile);
        if (!resolved) return resolved.error();
        // "ForwardAgent yes" among the option lines asks for it as the
        // session's own field does, which only the OpenSSH client serves.
        if (resolved->profile.agent_forward) return std::string("agent forwarding");
        return std::nullopt;
    };
    table.builtin_ssh = [](const ConnectRequest& request, const EventSender& events) {
        // The request is only borrowed, so the engine gets its own copy.
        return start_builtin_ssh(clone_session_profile(request.profile), request.columns, request.rows, events);
    };
}

std::shared_ptr<const TransportTable> ssh_transport_table() {
    static const std::shared_ptr<const TransportTable> table = [] {
        auto made = std::make_shared<TransportTable>(default_transport_table());
        add_ssh_transports(*made);
        return std::shared_ptr<const TransportTable>(std::move(made));
    }();
    return table;
}

}  // namespace kv
