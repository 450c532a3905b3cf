/*
 * Holds one process-wide set of remote-desktop services, which a tab fetches to open a session or
 * compare settings.
 */
#include "terminal/remote_desktop_link.hpp"

#include "core/service_slot.hpp"

namespace kv {

namespace {
ServiceSlot<RemoteDesktopServices> g_services;
}  // namespace

void register_remote_desktop_services(RemoteDesktopServices services) { g_services.set(std::move(services)); }

RemoteDesktopServices remote_desktop_services() { return g_services.get(); }

}  // namespace kv
