// Multi-producer, single-consumer channels between threads.
//
// channel<T>()            unbounded: send never blocks.
// bounded_channel<T>(n)   send blocks while n items wait.
// budget_channel<T>(n, w) send blocks while the queued weight (w of each item)
//                         would pass n; an item heavier than n alone still
//                         passes when the queue is empty. Connection data uses
//                         it so a flooding peer is slowed instead of buffered.
//                         send_past_budget queues at once whatever the budget,
//                         and full() tells the sender's owner to hold back.
// oneshot<T>()            one value from one sender.
//
// Senders are copied freely; when the last sender is gone the receiver drains
// what is queued and then sees the end. A send to a receiver that is gone
// drops the value and reports false; it never blocks.
//
// A receiver can hand its channel on to another (forward_to): from then on
// its senders' values go straight into the other channel, with no thread in
// between to take each one and send it on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kv {

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<std::pair<T, std::size_t>> queue;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t weight = 0;
    std::function<std::size_t(const T&)> weigh;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Set once the receiver handed the channel on: sends go into `forward`
    // (which counts this channel's senders as one of its own), and
    // `forwarded` runs after each.
    std::shared_ptr<ChannelState> forward;
    std::function<void()> forwarded;

    std::size_t weight_of(const T& v) const { return weigh ? weigh(v) : 1; }
    bool has_room(std::size_t w) const { return capacity == 0 || queue.empty() || weight + w <= capacity; }
    // Queues a value; the lock is held.
    void push(T value, std::size_t w) {
        queue.emplace_back(std::move(value), w);
        weight += w;
        readable.notify_one();
    }
};

// How a send waits for room.
enum class SendMode : std::uint8_t { Wait, Try, PastBudget };

// A send into a channel (not one handed on); false when the value was
// dropped.
template <class T>
bool send_into(ChannelState<T>& s, T value, SendMode mode) {
    std::unique_lock lock(s.mutex);
    const std::size_t w = s.weight_of(value);
    if (mode == SendMode::Wait) s.writable.wait(lock, [&] { return !s.receiver_alive || s.has_room(w); });
    if (!s.receiver_alive || (mode == SendMode::Try && !s.has_room(w))) return false;
    s.push(std::move(value), w);
    return true;
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the value; false (and the value dropped) when the receiver is gone.
    // Blocks on a bounded channel while it is full and the receiver lives.
    bool send(T value) const { return send_as(std::move(value), detail::SendMode::Wait); }

    // Like send, but never blocks: false also when the channel is full (the
    // value is then dropped).
    bool try_send(T value) const { return send_as(std::move(value), detail::SendMode::Try); }

    // Queues the value at once, past the channel's bound if need be; never
    // blocks. False (and the value dropped) only when the receiver is gone.
    // For a sender that must not wait and must not lose what it sends (what
    // the user typed); it holds back its other work while full() is true.
    bool send_past_budget(T value) const { return send_as(std::move(value), detail::SendMode::PastBudget); }

    // Like send_past_budget, for a sender on the receiving side's own thread:
    // a channel handed on does not run its after-each step (which wakes the
    // receiving side) for it.
    bool send_past_budget_from_receiver(T value) const {
        return send_as(std::move(value), detail::SendMode::PastBudget, false);
    }

    // True while the queued weight has reached the channel's bound and the
    // receiver lives (a gone receiver drains nothing, and drops every send).
    bool full() const {
        if (!state_) return false;
        detail::ChannelState<T>& s = target();
        std::lock_guard lock(s.mutex);
        return s.receiver_alive && s.capacity != 0 && s.weight >= s.capacity;
    }

    // The weight of what waits in the channel.
    std::size_t queued_weight() const {
        if (!state_) return 0;
        detail::ChannelState<T>& s = target();
        std::lock_guard lock(s.mutex);
        return s.weight;
    }

    bool receiver_alive() const {
        if (!state_) return false;
        detail::ChannelState<T>& s = target();
        std::lock_guard lock(s.mutex);
        return s.receiver_alive;
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel_state(std::size_t, std::function<std::size_t(const U&)>);
    friend class Receiver<T>;

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

    bool send_as(T value, detail::SendMode mode, bool run_forwarded = true) const {
        if (!state_) return false;
        std::shared_ptr<detail::ChannelState<T>> to;
        {
            std::unique_lock lock(state_->mutex);
            const std::size_t w = state_->weight_of(value);
            // A sender waiting for room when the channel is handed on sends
            // on into the other channel.
            if (mode == detail::SendMode::Wait)
                state_->writable.wait(lock, [&] {
                    return state_->forward || !state_->receiver_alive || state_->has_room(w);
                });
            if (!state_->forward) {
                if (!state_->receiver_alive || (mode == detail::SendMode::Try && !state_->has_room(w))) return false;
                state_->push(std::move(value), w);
                return true;
            }
            to = state_->forward;
        }
        // Set before `forward` and never changed after, so read unlocked.
        if (!detail::send_into(*to, std::move(value), mode)) return false;
        if (run_forwarded && state_->forwarded) state_->forwarded();
        return true;
    }
    // The channel the values go into.
    detail::ChannelState<T>& target() const {
        std::lock_guard lock(state_->mutex);
        return state_->forward ? *state_->forward : *state_;
    }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        std::shared_ptr<detail::ChannelState<T>> forward;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->readable.notify_all();
                forward = state_->forward;
            }
        }
        // The last of them: the channel it went to loses the sender they
        // counted as.
        if (forward) {
            std::lock_guard lock(forward->mutex);
            if (--forward->senders == 0) forward->readable.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for a value; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop();
    }

    // Waits at most the given time.
    template <class Rep, class Period>
    std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop();
    }

    // Waits at most the given time (none when one is queued already) for a
    // value to be queued and takes none: true when one is there (false also
    // once every sender is gone).
    template <class Rep, class Period>
    bool wait_for_value(std::chrono::duration<Rep, Period> timeout) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return !state_->queue.empty();
    }

    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return pop();
    }

    // True when every sender is gone and nothing is left to receive.
    bool disconnected() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    std::size_t queued() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    explicit operator bool() const { return state_ != nullptr; }

    // Hands the channel on to `to`'s: what is queued moves there, in order,
    // and from then on each send goes straight there as a send on `to`
    // would (waiting for room, failing once its receiver is gone), after
    // which `after_each` runs on the sending thread (here, once for each
    // value moved). The senders count as
    // one sender of that channel until the last of them is gone. This
    // receiver then only sees the end: recv() returns nothing once every
    // sender is gone. `to`'s channel must not be handed on itself.
    void forward_to(const Sender<T>& to, std::function<void()> after_each) {
        if (!state_ || !to.state_ || state_->forward) return;
        std::size_t moved = 0;
        {
            std::lock_guard lock(state_->mutex);
            {
                std::lock_guard target_lock(to.state_->mutex);
                detail::ChannelState<T>& target = *to.state_;
                if (target.receiver_alive)
                    for (auto& item : state_->queue) {
                        const std::size_t weight = target.weight_of(item.first);
                        target.push(std::move(item.first), weight);
                        ++moved;
                    }
                if (state_->senders > 0) ++target.senders;
            }
            state_->queue.clear();
            state_->weight = 0;
            state_->forwarded = std::move(after_each);
            state_->forward = to.state_;
            state_->writable.notify_all();
        }
        if (state_->forwarded)
            for (std::size_t i = 0; i < moved; ++i) state_->forwarded();
    }

    // Drops everything queued and makes later sends fail.
    void close() {
        if (!state_) return;
        std::deque<std::pair<T, std::size_t>> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
            state_->weight = 0;
            state_->writable.notify_all();
        }
        state_.reset();
        // The values are destroyed here, outside the lock.
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel_state(std::size_t, std::function<std::size_t(const U&)>);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    std::optional<T> pop() {
        if (state_->queue.empty()) return std::nullopt;
        auto [value, w] = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->weight -= w;
        state_->writable.notify_all();
        return std::optional<T>(std::move(value));
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel_state(std::size_t capacity, std::function<std::size_t(const T&)> weigh) {
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->capacity = capacity;
    state->weigh = std::move(weigh);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    return make_channel_state<T>(0, {});
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    return make_channel_state<T>(capacity == 0 ? 1 : capacity, {});
}

template <class T>
std::pair<Sender<T>, Receiver<T>> budget_channel(std::size_t budget, std::function<std::size_t(const T&)> weigh) {
    return make_channel_state<T>(budget == 0 ? 1 : budget, std::move(weigh));
}

// One value, one sender. The sender is move-only and sends at most once.
template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(Sender<T> s) : inner_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;

    bool send(T value) {
        Sender<T> s = std::move(inner_);
        inner_ = Sender<T>();
        return s.send(std::move(value));
    }
    bool receiver_alive() const { return inner_.receiver_alive(); }

private:
    Sender<T> inner_;
};

template <class T>
using OneshotReceiver = Receiver<T>;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto [s, r] = make_channel_state<T>(1, {});
    return {OneshotSender<T>(std::move(s)), std::move(r)};
}

}  // namespace kv
