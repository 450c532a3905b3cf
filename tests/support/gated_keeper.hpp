// A password store in memory whose calls wait until the test lets them
// through, as a locked keyring keeps its callers waiting while its unlock
// prompt is up. Installed as the process-wide keeper while it lives; when it
// goes, the gate opens, so no thread stays stuck in it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "store/password_store.hpp"

namespace kv::test {

class GatedSecretKeeper final : public SecretKeeper {
public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
        pass();
        return memory.read(target);
    }
    std::expected<void, std::string> write(std::string_view target, std::string_view secret) override {
        pass();
        return memory.write(target, secret);
    }
    std::expected<bool, std::string> remove(std::string_view target) override {
        pass();
        return memory.remove(target);
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // Whether a call has come to the gate within the time.
    bool call_waits(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
    }

    // What the store holds; read it only while no call runs.
    MemorySecretKeeper memory;

private:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// The gated store as the program's keeper for a test's lifetime.
struct GatedKeeper {
    std::shared_ptr<GatedSecretKeeper> keeper = std::make_shared<GatedSecretKeeper>();
    GatedKeeper() { set_password_keeper(keeper); }
    ~GatedKeeper() {
        keeper->open();
        set_password_keeper(nullptr);
    }
    GatedSecretKeeper* operator->() const { return keeper.get(); }
};

}  // namespace kv::test
