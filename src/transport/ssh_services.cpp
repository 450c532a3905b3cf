#include "transport/ssh_services.hpp"

#include <mutex>

namespace kv {

namespace {

std::mutex g_mutex;
SshServices g_services;

}  // namespace

void register_ssh_services(SshServices services) {
    std::lock_guard lock(g_mutex);
    g_services = std::move(services);
}

SshServices ssh_services() {
    std::lock_guard lock(g_mutex);
    return g_services;
}

}  // namespace kv
