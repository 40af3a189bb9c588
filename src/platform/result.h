// Error values that cross module boundaries in place of exceptions.
//
// `Error` is one human-readable text plus an optional kind for callers that
// branch on it. `Result<T>` holds either a value or an Error (g++ 12 has no
// std::expected). Both are plain values, safe to move between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kd {

enum class ErrorKind {
    generic,
    invalid_args,      // a command argument failed to read
    not_found,         // a command name or an entity was not found
    timed_out,
    closed,            // a channel or connection ended
    cancelled,
};

struct [[nodiscard]] Error {
    std::string text;
    ErrorKind kind = ErrorKind::generic;

    Error() = default;
    explicit Error(std::string t, ErrorKind k = ErrorKind::generic) : text(std::move(t)), kind(k) {}
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(m_v); }
    Error&& error() && { return std::get<1>(std::move(m_v)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *m_error; }
    Error&& error() && { return std::move(*m_error); }

private:
    std::optional<Error> m_error;
};

inline Error make_error(std::string text) { return Error(std::move(text)); }

}  // namespace kd

// Propagates an error from an expression of type Result<...>.
#define KD_TRY_VOID(expr)                                          \
    do {                                                           \
        auto kd_try_r_ = (expr);                                   \
        if (!kd_try_r_.ok()) return std::move(kd_try_r_).error();  \
    } while (0)
