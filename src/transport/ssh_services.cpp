#include "transport/ssh_services.hpp"

#include "core/service_slot.hpp"

namespace kv {

namespace {
ServiceSlot<SshServices> g_services;
}  // namespace

void register_ssh_services(SshServices services) { g_services.set(std::move(services)); }

SshServices ssh_services() { return g_services.get(); }

}  // namespace kv
