#pragma once
// A column count known only when running turned into one known when compiling: code that
// unrolls its loops over the columns is written once as a template over D and reached through
// this one switch.

#include <cstdint>

#include "core/errors.hpp"

namespace vantrel {

namespace detail {

template <int D, int Max, class F>
decltype(auto) with_dimension_from(std::uint64_t d, F& f) {
    if constexpr (D < Max) {
        if (d != D) return with_dimension_from<D + 1, Max>(d, f);
    } else {
        if (d != D) raise_fault("column count beyond the compiled ones");
    }
    return f.template operator()<D>();
}

}  // namespace detail

// f.template operator()<D>() for D = d, which must be 1 ... Max (a fault otherwise): f is
// typically a lambda template, [&]<int D>() { ... }.
template <int Max, class F>
decltype(auto) with_dimension(std::uint64_t d, F&& f) {
    static_assert(Max >= 1);
    if (d == 0 || d > static_cast<std::uint64_t>(Max)) raise_fault("column count beyond the compiled ones");
    return detail::with_dimension_from<1, Max>(d, f);
}

}  // namespace vantrel
