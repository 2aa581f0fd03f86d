#pragma once
// Two tiers of failure. A SampleError is the caller's mistake and carries the exact
// text the user sees. A Fault is our own broken invariant (overflowing size,
// out-of-range index, missing entropy); it is thrown and surfaces as the binding's
// fault exception, never as a SampleError.

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantrel {

struct SampleError {
    std::string message;
};

// what() is the message alone; where() is the source line that raised it.
class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& message,
                   std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}

    const std::source_location& where() const noexcept { return where_; }

    // "<message> (at src/<unit>:<line>)": the path from the project's top (src/ or tests/),
    // so that the text is the same whichever directory the build ran in. The later of the
    // two folders counts: the checkout itself may sit in a folder named src.
    std::string describe() const {
        std::string_view file = where_.file_name();
        std::size_t top = std::string_view::npos;
        for (const std::string_view folder : {"/src/", "/tests/"}) {
            const std::size_t at = file.rfind(folder);
            if (at != std::string_view::npos && (top == std::string_view::npos || at > top))
                top = at;
        }
        if (top != std::string_view::npos) file.remove_prefix(top + 1);
        return std::string(what()) + " (at " + std::string(file) + ":" +
               std::to_string(where_.line()) + ")";
    }

private:
    std::source_location where_;
};

[[noreturn]] inline void raise_fault(const std::string& message,
                                     std::source_location where = std::source_location::current()) {
    throw Fault(message, where);
}

// Result of an operation that yields a T or fails with a SampleError. Taking the wrong side
// is a Fault placed at the line that took it.
template <class T>
class Expected {
public:
    using Where = std::source_location;

    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(SampleError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value(Where where = Where::current()) & {
        if (!ok()) raise_fault("value taken from a failed result", where);
        return std::get<0>(state_);
    }
    const T& value(Where where = Where::current()) const& {
        if (!ok()) raise_fault("value taken from a failed result", where);
        return std::get<0>(state_);
    }
    T&& value(Where where = Where::current()) && {
        if (!ok()) raise_fault("value taken from a failed result", where);
        return std::get<0>(std::move(state_));
    }
    const SampleError& error(Where where = Where::current()) const {
        if (ok()) raise_fault("error taken from a successful result", where);
        return std::get<1>(state_);
    }

private:
    std::variant<T, SampleError> state_;
};

// The value of a step that yields nothing but may fail.
struct Success {};

// Outcome of a check: true on success, else the SampleError it failed with.
using Outcome = Expected<Success>;

}  // namespace vantrel
