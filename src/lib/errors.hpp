#pragma once
// Two tiers of failure. A SampleError is the caller's mistake and carries the exact
// text the user sees. A Fault is our own broken invariant (overflowing size,
// out-of-range index, missing entropy); it is thrown and surfaces as the binding's
// fault exception, never as a SampleError.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace vantrel {

struct SampleError {
    std::string message;
};

class Fault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void raise_fault(const std::string& message) { throw Fault(message); }

// Result of an operation that yields a T or fails with a SampleError.
template <class T>
class Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(SampleError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & {
        if (!ok()) raise_fault("value taken from a failed result");
        return std::get<0>(state_);
    }
    const T& value() const& {
        if (!ok()) raise_fault("value taken from a failed result");
        return std::get<0>(state_);
    }
    T&& value() && {
        if (!ok()) raise_fault("value taken from a failed result");
        return std::get<0>(std::move(state_));
    }
    const SampleError& error() const {
        if (ok()) raise_fault("error taken from a successful result");
        return std::get<1>(state_);
    }

private:
    std::variant<T, SampleError> state_;
};

// Outcome of a check that yields nothing: empty on success.
using Status = std::optional<SampleError>;

}  // namespace vantrel
