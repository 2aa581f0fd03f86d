#pragma once
// Two-lane double-precision kernels for the contiguous rows of the preparation passes. SSE2 is
// part of every x86-64 processor; the lanes round exactly as the scalar operations do, so
// results are the same bit for bit. Other targets use the scalar loops (see `available`).

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::packed {

#if defined(__SSE2__)
inline constexpr bool available = true;

inline __m128d load_two(const double* p) { return _mm_loadu_pd(p); }
inline __m128d load_two(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Bounds of `count` contiguous rows of d values into lo/hi (d values each). MINPD(x, lo)
// is exactly `x < lo ? x : lo`, so equal values keep the earlier one. Returns false when a
// value is NaN or infinite: x - x is then NaN, and a sum of NaN stays NaN.
template <class T>
bool bound_rows(const T* first, std::int64_t row_stride, std::uint64_t count, std::uint64_t d,
               double* __restrict lo, double* __restrict hi) {
    const std::uint64_t even_columns = d & ~std::uint64_t{1};
    __m128d bad = _mm_setzero_pd();
    double bad_tail = 0.0;
    if (d == 2) {  // the common narrow case keeps its bounds in registers
        __m128d l = _mm_loadu_pd(lo), h = _mm_loadu_pd(hi);
        for (std::uint64_t i = 0; i < count; ++i) {
            const __m128d x = load_two(first + static_cast<std::int64_t>(i) * row_stride);
            bad = _mm_add_pd(bad, _mm_sub_pd(x, x));
            l = _mm_min_pd(x, l);
            h = _mm_max_pd(x, h);
        }
        _mm_storeu_pd(lo, l);
        _mm_storeu_pd(hi, h);
    } else if (d == 3 || d == 4) {  // as are those of three or four columns
        __m128d l0 = _mm_loadu_pd(lo), h0 = _mm_loadu_pd(hi);
        if (d == 3) {
            double l2 = lo[2], h2 = hi[2];
            for (std::uint64_t i = 0; i < count; ++i) {
                const T* row = first + static_cast<std::int64_t>(i) * row_stride;
                const __m128d x = load_two(row);
                bad = _mm_add_pd(bad, _mm_sub_pd(x, x));
                l0 = _mm_min_pd(x, l0);
                h0 = _mm_max_pd(x, h0);
                const double y = static_cast<double>(row[2]);
                bad_tail += y - y;
                l2 = y < l2 ? y : l2;
                h2 = y > h2 ? y : h2;
            }
            lo[2] = l2;
            hi[2] = h2;
        } else {
            __m128d l1 = _mm_loadu_pd(lo + 2), h1 = _mm_loadu_pd(hi + 2);
            for (std::uint64_t i = 0; i < count; ++i) {
                const T* row = first + static_cast<std::int64_t>(i) * row_stride;
                const __m128d x = load_two(row), y = load_two(row + 2);
                bad = _mm_add_pd(bad, _mm_add_pd(_mm_sub_pd(x, x), _mm_sub_pd(y, y)));
                l0 = _mm_min_pd(x, l0);
                h0 = _mm_max_pd(x, h0);
                l1 = _mm_min_pd(y, l1);
                h1 = _mm_max_pd(y, h1);
            }
            _mm_storeu_pd(lo + 2, l1);
            _mm_storeu_pd(hi + 2, h1);
        }
        _mm_storeu_pd(lo, l0);
        _mm_storeu_pd(hi, h0);
    } else {
        for (std::uint64_t i = 0; i < count; ++i) {
            const T* row = first + static_cast<std::int64_t>(i) * row_stride;
            for (std::uint64_t j = 0; j < even_columns; j += 2) {
                const __m128d x = load_two(row + j);
                bad = _mm_add_pd(bad, _mm_sub_pd(x, x));
                _mm_storeu_pd(lo + j, _mm_min_pd(x, _mm_loadu_pd(lo + j)));
                _mm_storeu_pd(hi + j, _mm_max_pd(x, _mm_loadu_pd(hi + j)));
            }
            if (even_columns < d) {
                const double x = static_cast<double>(row[even_columns]);
                bad_tail += x - x;
                lo[even_columns] = x < lo[even_columns] ? x : lo[even_columns];
                hi[even_columns] = x > hi[even_columns] ? x : hi[even_columns];
            }
        }
    }
    return _mm_movemask_pd(_mm_cmpeq_pd(bad, _mm_setzero_pd())) == 3 && bad_tail == 0.0;
}

// (x - center) / divisor, or with Wide ((x - center) * 0.5) / divisor, rounded once to
// single precision, for `count` contiguous rows of d values into out (count x d).
template <class T, bool Wide>
void convert_rows(const T* first, std::int64_t row_stride, std::uint64_t count, std::uint64_t d,
                  const double* __restrict center, double divisor, float* __restrict out) {
    const std::uint64_t even_columns = d & ~std::uint64_t{1};
    const __m128d s = _mm_set1_pd(divisor), half = _mm_set1_pd(0.5);
    for (std::uint64_t i = 0; i < count; ++i, out += d) {
        const T* row = first + static_cast<std::int64_t>(i) * row_stride;
        for (std::uint64_t j = 0; j < even_columns; j += 2) {
            __m128d offset = _mm_sub_pd(load_two(row + j), _mm_loadu_pd(center + j));
            if (Wide) offset = _mm_mul_pd(offset, half);
            _mm_storel_pi(reinterpret_cast<__m64*>(out + j), _mm_cvtpd_ps(_mm_div_pd(offset, s)));
        }
        if (even_columns < d) {
            double offset = static_cast<double>(row[even_columns]) - center[even_columns];
            if (Wide) offset *= 0.5;
            out[even_columns] = static_cast<float>(offset / divisor);
        }
    }
}
#else
inline constexpr bool available = false;

// Declared only, so that callers' discarded `if constexpr (available)` branches still name
// them; never defined or called on such targets.
template <class T>
bool bound_rows(const T* first, std::int64_t row_stride, std::uint64_t count, std::uint64_t d,
               double* __restrict lo, double* __restrict hi);
template <class T, bool Wide>
void convert_rows(const T* first, std::int64_t row_stride, std::uint64_t count, std::uint64_t d,
                  const double* __restrict center, double divisor, float* __restrict out);
#endif

}  // namespace vantrel::packed
