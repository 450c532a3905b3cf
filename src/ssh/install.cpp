#include "ssh/install.hpp"

#include "ssh/algorithms.hpp"
#include "ssh/openssh_options.hpp"
#include "ssh/session_thread.hpp"
#include "core/text.hpp"
#include "store/profile_check.hpp"
#include "transport/ssh_services.hpp"

namespace kv {

namespace {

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
    SshServices services = ssh_services();
    services.openssh_reason = [](const SessionProfile& profile) -> std::optional<std::string> {
        auto resolved = resolve_ssh_options(profile);
        if (!resolved) return resolved.error();
        return std::nullopt;
    };
    services.start_builtin = [](SessionProfile profile, std::uint16_t columns, std::uint16_t rows,
                                EventSender events) {
        return start_builtin_ssh(std::move(profile), columns, rows, std::move(events));
    };
    services.openssh_algorithm_args = [](const SessionProfile& profile) { return openssh_algorithm_args(profile); };
    register_ssh_services(std::move(services));
}

}  // namespace kv
