#pragma once

#include <string>
#include <utility>
#include <variant>

// The one way a step above the serial layer says it failed: it returns a value or the
// reason, a text for the user, held with its kind where the caller answers by that (a
// refusal's HTTP status). The subset of C++23's std::expected the program uses, so that
// moving to it later is a rename. Exceptions stay inside the serial layer and the
// driver, where SerialError carries the OS's number; they are turned into a reason where
// a face catches them.
template <class E> struct Unexpected {
    E error;
};

inline Unexpected<std::string> unexpected(std::string why)
{
    return {std::move(why)};
}

template <class T, class E = std::string> class [[nodiscard]] Expected {
public:
    Expected(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    template <class F> Expected(Unexpected<F> failed) : held_(std::in_place_index<1>, std::move(failed.error))
    {
    }

    bool has_value() const { return held_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    const T& value() const& { return std::get<0>(held_); }
    T& value() & { return std::get<0>(held_); }
    T&& value() && { return std::get<0>(std::move(held_)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }
    const E& error() const { return std::get<1>(held_); }

private:
    std::variant<T, E> held_;
};

// A step that gives nothing back but may fail.
template <class E> class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class F> Expected(Unexpected<F> failed) : error_(std::move(failed.error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const E& error() const { return error_; }

private:
    E error_{};
    bool failed_ = false;
};
