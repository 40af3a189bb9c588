// The asynchronous runtime: a task pool for command tasks and session actors, a
// separate blocking pool for child processes, files and network, bounded
// channels, one-shot replies, time-outs and a select over several receivers.
//
// Threads, not coroutines: a "task" is a job on the task pool that may block on a
// channel or on a blocking job. Both pools grow on demand (up to their caps) so a
// task that waits never starves another; idle workers above the floor retire.
// All types here may be used from any thread. Pools live until the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace kd {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// ---------------------------------------------------------------------------
// Pools

class ThreadPool {
public:
    ThreadPool(std::string name, std::size_t floor, std::size_t cap);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> job);
    std::size_t thread_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The process-wide pools, created on first use and never destroyed (threads that
// outlive main must not be joined from a static destructor).
ThreadPool& task_pool();
ThreadPool& blocking_pool();

// ---------------------------------------------------------------------------
// Wakers let one thread wait on several channels at once (see select).

namespace detail {

struct Waker {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    void wake() {
        { std::lock_guard l(m); fired = true; }
        cv.notify_all();
    }
};

struct Waitable {
    std::mutex m;
    std::vector<std::shared_ptr<Waker>> wakers;
    virtual ~Waitable() = default;
    virtual bool ready_locked() const = 0;  // a value is there, or the channel ended
    void wake_all_locked() { for (auto& w : wakers) w->wake(); }
    void add_waker(const std::shared_ptr<Waker>& w) { std::lock_guard l(m); wakers.push_back(w); }
    void remove_waker(const std::shared_ptr<Waker>& w) {
        std::lock_guard l(m);
        std::erase(wakers, w);
    }
    bool ready() { std::lock_guard l(m); return ready_locked(); }
};

template <typename T>
struct ChannelState final : Waitable {
    explicit ChannelState(std::size_t c) : cap(c ? c : 1) {}
    std::condition_variable not_empty, not_full;
    std::deque<T> queue;
    std::size_t cap;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool ready_locked() const override { return !queue.empty() || senders == 0; }
};

template <typename T>
struct OneshotState final : Waitable {
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool ready_locked() const override { return value.has_value() || !sender_alive; }
};

}  // namespace detail

// Outcome of a receive with a time-out.
enum class RecvStatus { value, timed_out, closed };

// ---------------------------------------------------------------------------
// Bounded multi-producer, single-consumer channel. A full channel makes the
// sender wait; a dropped receiver makes every send fail at once.

template <typename T> class Receiver;

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : m_s(std::move(s)) { attach(); }
    Sender(const Sender& o) : m_s(o.m_s) { attach(); }
    Sender(Sender&& o) noexcept : m_s(std::move(o.m_s)) {}
    Sender& operator=(Sender o) { std::swap(m_s, o.m_s); return *this; }
    ~Sender() { reset(); }

    // Waits while the channel is full. False when the receiver is gone.
    bool send(T v) {
        if (!m_s) return false;
        std::unique_lock l(m_s->m);
        m_s->not_full.wait(l, [&] { return !m_s->receiver_alive || m_s->queue.size() < m_s->cap; });
        if (!m_s->receiver_alive) return false;
        m_s->queue.push_back(std::move(v));
        m_s->not_empty.notify_one();
        m_s->wake_all_locked();
        return true;
    }
    // Like send, but gives up when the channel stays full past the time-out.
    RecvStatus send_for(T v, Duration timeout) {
        if (!m_s) return RecvStatus::closed;
        std::unique_lock l(m_s->m);
        bool room = m_s->not_full.wait_for(l, timeout, [&] { return !m_s->receiver_alive || m_s->queue.size() < m_s->cap; });
        if (!m_s->receiver_alive) return RecvStatus::closed;
        if (!room) return RecvStatus::timed_out;
        m_s->queue.push_back(std::move(v));
        m_s->not_empty.notify_one();
        m_s->wake_all_locked();
        return RecvStatus::value;
    }
    bool is_closed() const {
        if (!m_s) return true;
        std::lock_guard l(m_s->m);
        return !m_s->receiver_alive;
    }
    explicit operator bool() const { return m_s != nullptr; }
    void reset() {
        if (!m_s) return;
        {
            std::lock_guard l(m_s->m);
            if (--m_s->senders == 0) {
                m_s->not_empty.notify_all();
                m_s->wake_all_locked();
            }
        }
        m_s.reset();
    }

private:
    void attach() { if (m_s) { std::lock_guard l(m_s->m); ++m_s->senders; } }
    std::shared_ptr<detail::ChannelState<T>> m_s;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : m_s(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept { close(); m_s = std::move(o.m_s); return *this; }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for a value; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock l(m_s->m);
        m_s->not_empty.wait(l, [&] { return m_s->ready_locked(); });
        return pop_locked();
    }
    std::optional<T> try_recv() {
        std::lock_guard l(m_s->m);
        return pop_locked();
    }
    // Waits at most `timeout`; `status` tells a time-out from the channel's end.
    std::optional<T> recv_for(Duration timeout, RecvStatus* status = nullptr) {
        std::unique_lock l(m_s->m);
        bool ready = m_s->not_empty.wait_for(l, timeout, [&] { return m_s->ready_locked(); });
        auto v = pop_locked();
        if (status) *status = v ? RecvStatus::value : (ready ? RecvStatus::closed : RecvStatus::timed_out);
        return v;
    }
    // Stops accepting values; waiting senders fail at once.
    void close() {
        if (!m_s) return;
        std::lock_guard l(m_s->m);
        m_s->receiver_alive = false;
        m_s->not_full.notify_all();
    }
    detail::Waitable* waitable() const { return m_s.get(); }
    std::shared_ptr<detail::Waitable> waitable_ptr() const { return m_s; }
    explicit operator bool() const { return m_s != nullptr; }

private:
    std::optional<T> pop_locked() {
        if (m_s->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(m_s->queue.front()));
        m_s->queue.pop_front();
        m_s->not_full.notify_one();
        return v;
    }
    std::shared_ptr<detail::ChannelState<T>> m_s;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------
// One-shot reply: one value, once. A sender dropped unsent ends the receiver's
// wait with no value, so a pending call always completes.

template <typename T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : m_s(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept { drop(); m_s = std::move(o.m_s); return *this; }
    ~OneshotSender() { drop(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T v) {
        if (!m_s) return false;
        auto s = std::move(m_s);  // declared before the guard: outlives the lock
        std::lock_guard l(s->m);
        bool alive = s->receiver_alive;
        s->value.emplace(std::move(v));
        s->sender_alive = false;
        s->cv.notify_all();
        s->wake_all_locked();
        return alive;
    }
    bool is_closed() const {
        if (!m_s) return true;
        std::lock_guard l(m_s->m);
        return !m_s->receiver_alive;
    }
    explicit operator bool() const { return m_s != nullptr; }

private:
    void drop() {
        if (!m_s) return;
        std::lock_guard l(m_s->m);
        m_s->sender_alive = false;
        m_s->cv.notify_all();
        m_s->wake_all_locked();
    }
    std::shared_ptr<detail::OneshotState<T>> m_s;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : m_s(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept { drop(); m_s = std::move(o.m_s); return *this; }
    ~OneshotReceiver() { drop(); }

    std::optional<T> recv() {
        std::unique_lock l(m_s->m);
        m_s->cv.wait(l, [&] { return m_s->ready_locked(); });
        return take_locked();
    }
    std::optional<T> recv_for(Duration timeout, RecvStatus* status = nullptr) {
        std::unique_lock l(m_s->m);
        bool ready = m_s->cv.wait_for(l, timeout, [&] { return m_s->ready_locked(); });
        auto v = take_locked();
        if (status) *status = v ? RecvStatus::value : (ready ? RecvStatus::closed : RecvStatus::timed_out);
        return v;
    }
    std::optional<T> try_recv() {
        std::lock_guard l(m_s->m);
        return take_locked();
    }
    detail::Waitable* waitable() const { return m_s.get(); }
    std::shared_ptr<detail::Waitable> waitable_ptr() const { return m_s; }
    explicit operator bool() const { return m_s != nullptr; }

private:
    std::optional<T> take_locked() {
        std::optional<T> v = std::move(m_s->value);
        m_s->value.reset();
        return v;
    }
    void drop() {
        if (!m_s) return;
        std::lock_guard l(m_s->m);
        m_s->receiver_alive = false;
    }
    std::shared_ptr<detail::OneshotState<T>> m_s;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Select: waits until one of several receivers (channels or one-shots) has a
// value or has ended, and answers its index, or none at the deadline.
// The caller then takes the value with try_recv on that receiver.

class Select {
public:
    template <typename R>
    std::size_t add(const R& receiver) {
        m_items.push_back(receiver.waitable_ptr());
        return m_items.size() - 1;
    }
    std::optional<std::size_t> wait();
    std::optional<std::size_t> wait_for(Duration timeout);

private:
    std::optional<std::size_t> wait_until(std::optional<Clock::time_point> deadline);
    std::vector<std::shared_ptr<detail::Waitable>> m_items;
};

// ---------------------------------------------------------------------------
// Jobs with a joinable outcome. An exception escaping a job becomes the error
// "task panicked: ..."; a job that never ran gives "task cancelled".

template <typename T>
class JoinHandle {
public:
    explicit JoinHandle(OneshotReceiver<Result<T>> rx) : m_rx(std::move(rx)) {}
    Result<T> join() {
        auto v = m_rx.recv();
        if (!v) return Error("task cancelled", ErrorKind::cancelled);
        return std::move(*v);
    }
    std::optional<Result<T>> join_for(Duration timeout) { return m_rx.recv_for(timeout); }

private:
    OneshotReceiver<Result<T>> m_rx;
};

std::string describe_exception(std::exception_ptr e);

template <typename F, typename R = std::invoke_result_t<F>>
JoinHandle<std::conditional_t<std::is_void_v<R>, bool, R>> spawn_on(ThreadPool& pool, F f) {
    using T = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto [tx, rx] = oneshot<Result<T>>();
    auto shared_tx = std::make_shared<OneshotSender<Result<T>>>(std::move(tx));
    pool.submit([shared_tx, f = std::move(f)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                shared_tx->send(Result<T>(true));
            } else {
                shared_tx->send(Result<T>(f()));
            }
        } catch (...) {
            shared_tx->send(Result<T>(Error("task panicked: " + describe_exception(std::current_exception()))));
        }
    });
    return JoinHandle<T>(std::move(rx));
}

// Fire-and-forget job on the task pool (command tasks, actors).
void spawn_task(std::function<void()> job);

template <typename F>
auto spawn_blocking(F f) { return spawn_on(blocking_pool(), std::move(f)); }

// Runs `f` (returning Result<T>) on the blocking pool and waits for it. A failed
// blocking job is reported as "{words} task failed: {description}".
template <typename F>
auto run_blocking(const std::string& words, F f) -> std::invoke_result_t<F> {
    auto outer = spawn_blocking(std::move(f)).join();
    if (!outer.ok()) return Error(words + " task failed: " + outer.error().text);
    return std::move(outer).value();
}

}  // namespace kd
