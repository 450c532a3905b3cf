// A value that only one thread at a time may use: the only way in is a
// locked view, which holds the lock for as long as it lives. An exception
// thrown while a view is held unwinds it and releases the lock, so the next
// locker always gets in.
//
// A holder may also start work on other threads that reads the value
// without the lock (a copy of part of it) and keep every later locker out
// until that work is done (hold_lockers_until): nothing changes the value
// meanwhile, and the holder need not wait for the work itself.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <utility>

namespace kv {

template <class T>
class Guarded;

template <class T>
class Locked {
public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Lets go of the lock for a while (for work that must not hold it up) and
    // takes it again when the returned object is dropped.
    class Released {
    public:
        explicit Released(Locked& locked) : locked_(&locked) { locked_->lock_.unlock(); }
        ~Released() {
            locked_->lock_.lock();
            locked_->guard_->wait_for_held_work();
        }
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

    private:
        Locked* locked_;
    };
    [[nodiscard]] Released release_for_a_while() { return Released(*this); }

    // Every later locker, once it has the lock, waits until `done` is ready:
    // for work on other threads, started now, that reads the value without
    // the lock. This view itself does not wait.
    void hold_lockers_until(std::shared_future<void> done) { guard_->held_until_ = std::move(done); }

private:
    friend class Guarded<T>;
    Locked(std::unique_lock<std::mutex> lock, T* value, Guarded<T>* guard)
        : lock_(std::move(lock)), value_(value), guard_(guard) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
    Guarded<T>* guard_;
};

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Waits for the lock (and for work a holder started, see
    // Locked::hold_lockers_until).
    Locked<T> lock() {
        std::unique_lock<std::mutex> l(mutex_);
        wait_for_held_work();
        return Locked<T>(std::move(l), &value_, this);
    }
    // None when another thread holds it, or work a holder started still
    // reads it.
    std::optional<Locked<T>> try_lock() {
        std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        if (held_until_.valid() && held_until_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return std::nullopt;
        held_until_ = {};
        return Locked<T>(std::move(l), &value_, this);
    }

private:
    friend class Locked<T>;
    // With the lock held.
    void wait_for_held_work() {
        if (!held_until_.valid()) return;
        held_until_.wait();
        held_until_ = {};
    }

    std::mutex mutex_;
    // Work that reads the value without the lock; under the lock.
    std::shared_future<void> held_until_;
    T value_;
};

}  // namespace kv
