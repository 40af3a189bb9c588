// A mutex-guarded value whose guard ends the process when it is left by an
// exception: a failure while a lock is held must never leave half-changed
// state for the next caller (there is no "poisoned lock" to report).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

namespace kd {

template <typename T>
class Locked {
public:
    class Guard {
    public:
        Guard(std::mutex& m, T& v) : m_lock(m), m_value(v), m_exceptions(std::uncaught_exceptions()) {}
        ~Guard() {
            if (std::uncaught_exceptions() > m_exceptions) {
                std::fputs("fatal: failure while a state lock was held\n", stderr);
                std::abort();
            }
        }
        Guard(const Guard&) = delete;
        T* operator->() { return &m_value; }
        T& operator*() { return m_value; }

    private:
        std::lock_guard<std::mutex> m_lock;
        T& m_value;
        int m_exceptions;
    };

    template <typename... A>
    explicit Locked(A&&... args) : m_value(std::forward<A>(args)...) {}

    Guard lock() { return Guard(m_mutex, m_value); }

private:
    std::mutex m_mutex;
    T m_value;
};

}  // namespace kd
