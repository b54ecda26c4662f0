// A small stand-in for std::expected: clang 14 cannot compile libstdc++'s
// <expected>, so fallible functions return this instead. Member names follow
// std::expected so that the switch later is a search and replace.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto {

struct Error {
    std::string message;
};

template <class E = Error>
class Unexpected {
public:
    explicit Unexpected(E error) : m_error(std::move(error)) {}
    [[nodiscard]] const E& error() const& { return m_error; }
    [[nodiscard]] E&& error() && { return std::move(m_error); }

private:
    E m_error;
};

// Shorthand for the common case: `return velto::fail("what went wrong");`
[[nodiscard]] inline Unexpected<Error> fail(std::string message) {
    return Unexpected<Error>(Error{std::move(message)});
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value)
        : m_storage(std::in_place_index<0>, std::move(value)) {
    }                                // NOLINT: implicit like std::expected
    Result(Unexpected<Error> error)  // NOLINT
        : m_storage(std::in_place_index<1>, std::move(error).error()) {}

    [[nodiscard]] bool has_value() const noexcept { return m_storage.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    [[nodiscard]] T& value() & {
        assert(has_value());
        return std::get<0>(m_storage);
    }
    [[nodiscard]] const T& value() const& {
        assert(has_value());
        return std::get<0>(m_storage);
    }
    [[nodiscard]] T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(m_storage));
    }
    [[nodiscard]] const Error& error() const& {
        assert(!has_value());
        return std::get<1>(m_storage);
    }
    [[nodiscard]] Error&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(m_storage));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    [[nodiscard]] T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> m_storage;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unexpected<Error> error)
        : m_error(std::move(error).error()), m_failed(true) {}  // NOLINT

    [[nodiscard]] bool has_value() const noexcept { return !m_failed; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }
    [[nodiscard]] const Error& error() const& {
        assert(m_failed);
        return m_error;
    }

private:
    Error m_error;
    bool m_failed = false;
};

}  // namespace velto
