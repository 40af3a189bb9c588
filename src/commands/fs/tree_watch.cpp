// The tree's poll on the native side. One timing thread sleeps until the next
// watch is due (on a condition variable, so no watch means no wakeup at all)
// and lists a local tree itself; an SSH listing runs on the blocking pool, so
// a slow host holds up only its own watch.
#include "commands/fs/fs.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "platform/thread.h"

namespace kd {

namespace {

template <typename T>
bool same_result(const Result<T>& a, const Result<T>& b) {
    if (a.ok() != b.ok()) return false;
    return a.ok() ? *a == *b : a.error().text == b.error().text;
}

}  // namespace

bool same_tree(const Result<TreeListing>& a, const Result<TreeListing>& b) {
    if (a.ok() != b.ok()) return false;
    if (!a.ok()) return a.error().text == b.error().text;
    const auto &x = *a, &y = *b;
    if (x.folders.size() != y.folders.size() || x.files.size() != y.files.size()) return false;
    for (std::size_t i = 0; i < x.folders.size(); ++i)
        if (x.folders[i].path != y.folders[i].path || !same_result(x.folders[i].entries, y.folders[i].entries))
            return false;
    for (std::size_t i = 0; i < x.files.size(); ++i)
        if (x.files[i].path != y.files[i].path || !same_result(x.files[i].identity, y.files[i].identity)) return false;
    return true;
}

struct TreeWatches::Impl : std::enable_shared_from_this<Impl> {
    struct Watch {
        Target target;
        TreeQuery query;
        Result<TreeListing> given;
        std::function<void()> changed;
        Clock::time_point due;
        std::uint64_t generation = 0;
        std::uint64_t listing = 0;  // the generation whose listing is under way on the pool, or 0
        bool fired = false;    // told; resting until the page lists again
    };

    Impl(std::chrono::milliseconds p, List l) : period(p), list(std::move(l)) {}

    const std::chrono::milliseconds period;
    const List list;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, Watch> watches;
    std::uint64_t next_generation = 1;
    bool stopping = false;
    std::thread timer;

    struct Due {
        std::string key;
        std::uint64_t generation;
        Target target;
        TreeQuery query;
    };

    void run() {
        set_thread_name("kd-tree-poll");
        std::unique_lock lock(mutex);
        while (!stopping) {
            auto now = Clock::now();
            std::optional<Clock::time_point> next;
            std::vector<Due> due;
            for (auto& [key, w] : watches) {
                if (w.listing || w.fired) continue;
                if (w.due <= now) {
                    w.listing = w.generation;
                    due.push_back({key, w.generation, w.target, w.query});
                } else if (!next || w.due < *next) {
                    next = w.due;
                }
            }
            if (!due.empty()) {
                lock.unlock();
                for (auto& d : due) {
                    // A local listing takes well under a millisecond: done here it
                    // costs one wakeup a poll. An SSH one may take seconds, so the
                    // pool waits for it and the other watches keep their time.
                    if (d.target.is_local()) {
                        finish(d, list(d.target, d.query));
                    } else {
                        blocking_pool().submit([self = shared_from_this(), d = std::move(d)] {
                            self->finish(d, self->list(d.target, d.query));
                            self->wake.notify_all();
                        });
                    }
                }
                lock.lock();
                continue;
            }
            if (next) wake.wait_until(lock, *next);
            else wake.wait(lock);
        }
    }

    void finish(const Due& d, const Result<TreeListing>& found) {
        std::function<void()> changed;
        {
            std::lock_guard lock(mutex);
            auto it = watches.find(d.key);
            if (it != watches.end() && it->second.listing == d.generation) it->second.listing = 0;
            // Watched anew (or no more) meanwhile: that listing is the one to compare with.
            if (it == watches.end() || it->second.generation != d.generation || stopping) return;
            auto& w = it->second;
            if (same_tree(found, w.given)) {
                w.due = Clock::now() + period;
            } else {
                w.fired = true;
                changed = w.changed;
            }
        }
        if (changed) changed();
    }
};

TreeWatches::TreeWatches(std::chrono::milliseconds period, List list)
    : m(std::make_shared<Impl>(period, std::move(list))) {
    m->timer = std::thread([impl = m.get()] { impl->run(); });
}

TreeWatches::~TreeWatches() {
    {
        std::lock_guard lock(m->mutex);
        m->stopping = true;
        m->watches.clear();
    }
    m->wake.notify_all();
    m->timer.join();
}

void TreeWatches::watch(const std::string& key, const Target& t, TreeQuery query, Result<TreeListing> given,
                        std::function<void()> changed) {
    {
        std::lock_guard lock(m->mutex);
        auto it = m->watches.find(key);
        std::uint64_t listing = it != m->watches.end() ? it->second.listing : 0;
        Impl::Watch w{t, std::move(query), std::move(given), std::move(changed), Clock::now() + m->period,
                      m->next_generation++, listing, false};
        m->watches.insert_or_assign(key, std::move(w));
    }
    m->wake.notify_all();
}

void TreeWatches::unwatch(const std::string& key) {
    {
        std::lock_guard lock(m->mutex);
        m->watches.erase(key);
    }
    m->wake.notify_all();
}

std::size_t TreeWatches::size() const {
    std::lock_guard lock(m->mutex);
    return m->watches.size();
}

TreeWatches& tree_watches() {
    static auto* watches = new TreeWatches(tree_poll_period, list_tree_on_target);
    return *watches;
}

}  // namespace kd
