// A small stand-in for std::expected: clang 14 cannot compile libstdc++'s
// <expected>, so fallible functions return this instead. Member names follow
// std::expected so that the switch later is a search and replace.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto {

// Each module names its kinds of failure in one enum class and gives that
// enum a name of its own by specialising this:
//
//     template <>
//     struct velto::ErrorKindDomain<velto::backend::BackendError> {
//         static constexpr std::string_view name = "backend";
//     };
//
// An error keeps the name of its kind's enum, and kinds compare by that name
// and the enumerator, so that this layer knows none of the modules above it.
// Names compare by value rather than by address: an error keeps its kind when
// it crosses from a module loaded at run time into the program that loaded it.
template <class Kind>
struct ErrorKindDomain;

// A failure: a kind that callers or tests branch on, and a message for
// people, which nobody compares.
struct Error {
    std::string message;
    // The name of the enum that `code` is a kind of; empty for none.
    std::string_view domain;
    int code = 0;

    template <class Kind>
    [[nodiscard]] bool is(Kind kind) const noexcept {
        return domain == ErrorKindDomain<Kind>::name && code == static_cast<int>(kind);
    }
    // The kind, when the error is of `Kind`'s module.
    template <class Kind>
    [[nodiscard]] std::optional<Kind> kind() const noexcept {
        if (domain != ErrorKindDomain<Kind>::name) return std::nullopt;
        return static_cast<Kind>(code);
    }
};

template <class Kind>
requires std::is_enum_v<Kind>
[[nodiscard]] Error make_error(Kind kind, std::string message) {
    static_assert(!ErrorKindDomain<Kind>::name.empty(), "a kind's enum needs a name");
    return Error{std::move(message), ErrorKindDomain<Kind>::name, static_cast<int>(kind)};
}

template <class E = Error>
class Unexpected {
public:
    explicit Unexpected(E error) : m_error(std::move(error)) {}
    [[nodiscard]] const E& error() const& { return m_error; }
    [[nodiscard]] E&& error() && { return std::move(m_error); }

private:
    E m_error;
};

// `return velto::fail(UpdatesError::Io, "could not write ...");`
template <class Kind>
requires std::is_enum_v<Kind>
[[nodiscard]] Unexpected<Error> fail(Kind kind, std::string message) {
    return Unexpected<Error>(make_error(kind, std::move(message)));
}

// Passes an error on with `context` in front of its message, keeping its kind.
[[nodiscard]] inline Unexpected<Error> fail(Error error, std::string_view context) {
    if (!context.empty()) error.message = std::string(context) + ": " + error.message;
    return Unexpected<Error>(std::move(error));
}

// Passes on the error of a failed result as it is, kind and message:
// `if (!opened) return pass_on(std::move(opened));`. A result of any value
// type goes, so a step's error becomes its caller's.
template <class Failed>
[[nodiscard]] Unexpected<Error> pass_on(Failed&& failed) {
    return Unexpected<Error>(std::forward<Failed>(failed).error());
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
    [[nodiscard]] Error&& error() && {
        assert(m_failed);
        return std::move(m_error);
    }

private:
    Error m_error;
    bool m_failed = false;
};

}  // namespace velto
