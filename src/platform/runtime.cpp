/*
 * Runs queued jobs on detached threads and lets one thread wait on several receivers. In a pool,
 * one mutex guards the queue and the counters: submit queues a job and may start a worker, and
 * workers take jobs from the front until they retire or the pool stops. Select hangs one shared
 * waker on its receivers, then alternates between checking them and sleeping.
 */
#include "platform/runtime.h"

#include "platform/thread.h"

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace kd {

struct ThreadPool::Impl {
    std::string name;
    std::size_t floor;
    std::size_t cap;
    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;

    void worker() {
        set_thread_name("kd-" + name);
        std::unique_lock l(m);
        for (;;) {
            ++idle;
            // Only a worker above the floor has a reason to wake while idle (to
            // retire): the floor's sleep until there is work, as an idle program should.
            auto ready = [&] { return stopping || !jobs.empty(); };
            // Stays true after the untimed wait, which returns only when there is work or a stop.
            bool got = true;
            if (threads > floor) got = cv.wait_for(l, std::chrono::seconds(10), ready);
            else cv.wait(l, ready);
            --idle;
            // Stopping alone is not enough: jobs already queued still run first.
            if (stopping && jobs.empty()) break;
            if (!got) {
                // Checked again because others may have retired meanwhile: of 4 idle workers with
                // a floor of 2, two leave and the rest go back to waiting.
                if (threads > floor) break;  // retire an idle worker above the floor
                continue;
            }
            auto job = std::move(jobs.front());
            jobs.pop_front();
            l.unlock();
            job();  // jobs own their error handling; see spawn_on
            // Destroys the job's captures while the lock is free, since their destructors may run
            // code that submits to this pool.
            job = nullptr;
            l.lock();
        }
        --threads;
        cv.notify_all();
    }
};

ThreadPool::ThreadPool(std::string name, std::size_t floor, std::size_t cap) : m(std::make_unique<Impl>()) {
    m->name = std::move(name);
    m->floor = floor;
    m->cap = cap < 1 ? 1 : cap;
}

// Blocks until queued jobs are done and the workers have left, so a pool must not be destroyed
// from one of its own jobs.
ThreadPool::~ThreadPool() {
    std::unique_lock l(m->m);
    m->stopping = true;
    m->cv.notify_all();
    m->cv.wait(l, [&] { return m->threads == 0; });
}

// A woken worker counts as idle until it gets the lock, hence the comparison with the queue
// length: with 1 idle worker and 2 jobs queued, 1 < 2 starts another.
void ThreadPool::submit(std::function<void()> job) {
    std::lock_guard l(m->m);
    m->jobs.push_back(std::move(job));
    // Grow while every worker is busy, so a job that waits on another never starves it.
    if (m->idle < m->jobs.size() && m->threads < m->cap) {
        // Counted before the thread runs, so concurrent submits respect the cap and the destructor
        // waits for it.
        ++m->threads;
        std::thread([impl = m.get()] { impl->worker(); }).detach();
    }
    m->cv.notify_one();
}

std::size_t ThreadPool::thread_count() const {
    std::lock_guard l(m->m);
    return m->threads;
}

static std::size_t hardware_threads() {
    auto n = std::thread::hardware_concurrency();
    // The standard library may answer 0 when the number is unknown.
    return n ? n : 2;
}

ThreadPool& task_pool() {
    static ThreadPool* pool = new ThreadPool("task", hardware_threads(), 1024);
    return *pool;
}

ThreadPool& blocking_pool() {
    static ThreadPool* pool = new ThreadPool("blocking", 0, 512);
    return *pool;
}

void spawn_task(std::function<void()> job) {
    task_pool().submit([job = std::move(job)] {
        try {
            job();
        } catch (...) {
            // A task has no caller to report to; an escaped exception is a bug.
            std::fprintf(stderr, "[runtime] task ended by exception: %s\n",
                         describe_exception(std::current_exception()).c_str());
        }
    });
}

// The pointer must not be null, as rethrowing a null one is undefined.
std::string describe_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::optional<std::size_t> Select::wait() { return wait_until(std::nullopt); }

// A fixed deadline keeps repeated wake-ups from extending the wait.
std::optional<std::size_t> Select::wait_for(Duration timeout) { return wait_until(Clock::now() + timeout); }

std::optional<std::size_t> Select::wait_until(std::optional<Clock::time_point> deadline) {
    auto waker = std::make_shared<detail::Waker>();
    for (auto& w : m_items) w->add_waker(waker);
    std::optional<std::size_t> found;
    for (;;) {
        {
            // Cleared before the check: a value arriving later sets the flag again and the wait
            // ends at once. Clearing after the check could lose that wake-up.
            std::lock_guard l(waker->m);
            waker->fired = false;
        }
        // When several are ready, the lowest index wins.
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            if (m_items[i]->ready()) { found = i; break; }
        }
        if (found) break;
        std::unique_lock l(waker->m);
        if (deadline) {
            if (!waker->cv.wait_until(l, *deadline, [&] { return waker->fired; })) break;
        } else {
            waker->cv.wait(l, [&] { return waker->fired; });
        }
    }
    for (auto& w : m_items) w->remove_waker(waker);
    return found;
}

}  // namespace kd
