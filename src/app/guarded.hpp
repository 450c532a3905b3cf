// A value that only one thread at a time may use: the only way in is a
// locked view, which holds the lock for as long as it lives. An exception
// thrown while a view is held unwinds it and releases the lock, so the next
// locker always gets in.
#pragma once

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
        explicit Released(std::unique_lock<std::mutex>& lock) : lock_(&lock) { lock_->unlock(); }
        ~Released() { lock_->lock(); }
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

    private:
        std::unique_lock<std::mutex>* lock_;
    };
    [[nodiscard]] Released release_for_a_while() { return Released(lock_); }

private:
    friend class Guarded<T>;
    Locked(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
};

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Waits for the lock.
    Locked<T> lock() { return Locked<T>(std::unique_lock<std::mutex>(mutex_), &value_); }
    // None when another thread holds it.
    std::optional<Locked<T>> try_lock() {
        std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        return Locked<T>(std::move(l), &value_);
    }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace kv
