// A small stand-in for std::expected: clang 14 cannot compile libstdc++'s
// <expected>, so fallible functions return this instead. Member names follow
// std::expected so that the switch later is a search and replace.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto {

// Which module's kinds an error's code belongs to.
enum class ErrorDomain : std::uint8_t {
    Unspecified,
    Platform,
    Url,
    Config,
    Backend,
    Updates,
    UpdateService,
    Main,
    AppImageRuntime,
};

// Each module names its kinds of failure in one enum class and ties it to
// its domain by specialising this with `static constexpr ErrorDomain value`.
template <class Kind>
struct ErrorKindDomain;

// A failure: a kind that callers and tests branch on, and a message for
// people, which nobody compares.
struct Error {
    std::string message;
    ErrorDomain domain = ErrorDomain::Unspecified;
    int code = 0;

    template <class Kind>
    [[nodiscard]] bool is(Kind kind) const noexcept {
        return domain == ErrorKindDomain<Kind>::value && code == static_cast<int>(kind);
    }
    // The kind, when the error is of `Kind`'s module.
    template <class Kind>
    [[nodiscard]] std::optional<Kind> kind() const noexcept {
        if (domain != ErrorKindDomain<Kind>::value) return std::nullopt;
        return static_cast<Kind>(code);
    }
};

template <class Kind>
requires std::is_enum_v<Kind>
[[nodiscard]] Error make_error(Kind kind, std::string message) {
    return Error{std::move(message), ErrorKindDomain<Kind>::value, static_cast<int>(kind)};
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
