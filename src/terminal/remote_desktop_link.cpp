#include "terminal/remote_desktop_link.hpp"

#include <mutex>

namespace kv {

namespace {
std::mutex services_mutex;
RemoteDesktopServices registered;
}  // namespace

void register_remote_desktop_services(RemoteDesktopServices services) {
    std::lock_guard lock(services_mutex);
    registered = std::move(services);
}

RemoteDesktopServices remote_desktop_services() {
    std::lock_guard lock(services_mutex);
    return registered;
}

}  // namespace kv
