// A process-wide slot for the services that a later subsystem plugs in (the
// SSH engine, the remote desktop, Telnet state): registered at start-up, read
// from any thread as a copy.
#pragma once

#include <mutex>
#include <utility>

namespace kv {

template <class T>
class ServiceSlot {
public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace kv
