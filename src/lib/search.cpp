#include "lib/search.hpp"

#include "lib/blas.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(VANTREL_VISIBLE_THREADS)
#include <exception>
#include <thread>
#endif

#include "lib/checked.hpp"
#include "lib/errors.hpp"

namespace vantrel {

namespace {

// Rows per chunk of the scan's filter. A multiple of every SIMD width in use, small enough
// that a chunk holding a candidate costs little in scalar updates.
constexpr std::uint64_t SCAN_CHUNK = 16;

int blas_int(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        raise_fault("size exceeds the BLAS integer range");
    return static_cast<int>(value);
}

// Rows per block of the scan's first, coarser filter: a multiple of SCAN_CHUNK.
constexpr std::uint64_t SCAN_BLOCK = 64;

typedef float Floats8 __attribute__((vector_size(32)));
typedef std::int32_t Mask8 __attribute__((vector_size(32)));

// True when some row of the block scores above `second`. Rows that do not cannot change the
// record, since best_score >= second_score; this test needs no ids, so it costs a load, a
// subtraction, a compare and an or per vector of rows. A NaN score fails the compare.
[[gnu::always_inline]] inline bool block_beats(const float* products, const float* half_norms, float second) {
    Mask8 hit = {};
    Floats8 bound;
    for (int t = 0; t < 8; ++t) bound[t] = second;
    for (std::uint64_t t = 0; t < SCAN_BLOCK; t += 8) {
        Floats8 p, h;
        std::memcpy(&p, products + t, sizeof p);
        std::memcpy(&h, half_norms + t, sizeof h);
        hit |= (p - h) > bound;
    }
    std::int32_t any = 0;
    for (int t = 0; t < 8; ++t) any |= hit[t];
    return any != 0;
}

// Bit t set when row t of the chunk could change a record whose best score, second score
// and best row's id are `best`, `second` and `best_id`: its score beats the best, or beats
// the second while its id differs. Branch-free so that the compiler turns it into packed
// compares; a NaN score fails every compare, as in the update.
[[gnu::always_inline]] inline unsigned chunk_candidates(const float* products, const float* half_norms,
                                 const std::uint32_t* ids, float best, float second,
                                 std::uint32_t best_id) {
    unsigned bits = 0;
    for (unsigned t = 0; t < SCAN_CHUNK; ++t) {
        const float s = products[t] - half_norms[t];
        bits |= (static_cast<unsigned>(s > best) |
                 (static_cast<unsigned>(s > second) & static_cast<unsigned>(ids[t] != best_id)))
                << t;
    }
    return bits;
}

// Feeds the chunk of SCAN_CHUNK rows starting at offset c of the slice to the record. Only
// the rows that are candidates for the record as it was before the chunk are fed: a row that
// is not cannot change it later in the chunk either. Its score is at most the best score,
// which only grows; and it is at most the second score, which only grows, or it has the
// best row's class, and then either the best row still has that class or the best moved to
// another class and the second score became at least the old best score.
[[gnu::always_inline]] inline void scan_chunk(NearestPair& record, std::uint64_t c, const float* products,
                       std::uint64_t first_row, const float* h, const std::uint64_t* cls,
                       const std::uint32_t* id, const std::uint32_t* ids) {
    unsigned bits = chunk_candidates(products + c, h + c, id + c, record.best_score,
                                     record.second_score, ids[record.best_index]);
    while (bits != 0) {
        const std::uint64_t t = c + static_cast<std::uint64_t>(__builtin_ctz(bits));
        bits &= bits - 1;
        update_nearest(record, first_row + t, products[t] - h[t], cls[t]);
    }
}

}  // namespace

std::vector<float> half_squared_norms(std::span<const float> data, std::uint64_t n,
                                      std::uint64_t d) {
    check_length(data.size(), checked_mul(n, d), "data for the row norms");
    std::vector<float> half = make_buffer<float>(n);
    const int len = blas_int(d);
    for (std::uint64_t j = 0; j < n; ++j) {
        const float* row = data.data() + j * d;
        half[j] = cblas_sdot(len, row, 1, row, 1) * 0.5f;
    }
    return half;
}

SearchPlan plan_search(std::uint64_t m, std::uint64_t n) {
    if (!mul_overflows(m, n) && m * n <= BLOCK_ELEMENTS) return SearchPlan{true, 0, 0};
    std::uint64_t rows = 0;
    if (n < m) {
        rows = n <= BLOCK_ELEMENTS ? n : 2896;
    } else {
        rows = m > BLOCK_ELEMENTS ? 0 : BLOCK_ELEMENTS / m;
        if (rows == 0) rows = 1;
        rows = std::min(rows, std::min<std::uint64_t>(n, 2048));
    }
    const std::uint64_t queries = std::min(m, BLOCK_ELEMENTS / rows);
    return SearchPlan{false, rows, queries};
}

namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The largest part of `total` split into ceil(total / cap) near-equal parts.
std::uint64_t even_part(std::uint64_t total, std::uint64_t cap) {
    return ceil_div(total, ceil_div(total, cap));
}

}  // namespace

SearchTile tile_search(const SearchPlan& plan, std::uint64_t m, std::uint64_t n,
                       std::uint64_t d) {
    if (d == 0) raise_fault("search with zero columns");
    std::uint64_t queries = m, rows = n;
    if (plan.direct) {
        if (checked_mul(m, n) > BLOCK_ELEMENTS) raise_fault("direct search exceeds the score bound");
    } else {
        if (plan.rows_per_block == 0 || plan.queries_per_block == 0 ||
            checked_mul(plan.rows_per_block, plan.queries_per_block) > BLOCK_ELEMENTS)
            raise_fault("blocked search exceeds the score bound");
        queries = std::min(m, plan.queries_per_block);
        rows = std::min(n, plan.rows_per_block);
    }
    if (m > 0) {
        // At least one query: m and the plan's block are positive here.
        queries = std::min({queries, TILE_QUERIES,
                            std::max<std::uint64_t>(1, TILE_QUERY_VALUES / d),
                            std::max(SPLIT_QUERIES, ceil_div(m, SPLIT_TILES))});
        queries = even_part(m, queries);
    }
    if (rows > 0)
        rows = even_part(n, std::min({rows, TILE_ROWS,
                                      TILE_SCORES / std::max<std::uint64_t>(queries, 1)}));
    return SearchTile{queries, rows};
}

std::vector<std::uint32_t> filter_ids(std::span<const std::uint64_t> classes) {
    const std::uint64_t n = classes.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) raise_fault("too many rows for the scan");
    std::vector<std::uint32_t> ids = make_buffer<std::uint32_t>(n);
    const bool narrow = std::all_of(classes.begin(), classes.end(), [](std::uint64_t c) {
        return c <= std::numeric_limits<std::uint32_t>::max();
    });
    for (std::uint64_t j = 0; j < n; ++j)
        ids[j] = static_cast<std::uint32_t>(narrow ? classes[j] : j);
    return ids;
}

namespace {

// The scan, inlined into one copy per instruction set: it only subtracts and compares,
// which round the same on every instruction set.
[[gnu::always_inline]] inline void scan_rows_body(NearestPair& record, const float* products,
                                                  std::uint64_t count, std::uint64_t first_row,
                                                  const float* half_norms,
                                                  const std::uint64_t* classes,
                                                  const std::uint32_t* ids) {
    const float* h = half_norms + first_row;
    const std::uint64_t* cls = classes + first_row;
    const std::uint32_t* id = ids + first_row;
    std::uint64_t k = 0;
    // best_score >= second_score always holds, so a block or chunk without a candidate
    // changes nothing. While the record is empty its best_index (0) is a valid row and its
    // best score -inf lets every non-NaN score through.
    for (; k + SCAN_BLOCK <= count; k += SCAN_BLOCK) {
        if (!block_beats(products + k, h + k, record.second_score)) continue;
        for (std::uint64_t c = k; c < k + SCAN_BLOCK; c += SCAN_CHUNK)
            scan_chunk(record, c, products, first_row, h, cls, id, ids);
    }
    for (; k + SCAN_CHUNK <= count; k += SCAN_CHUNK)
        scan_chunk(record, k, products, first_row, h, cls, id, ids);
    for (; k < count; ++k) update_nearest(record, first_row + k, products[k] - h[k], cls[k]);
}

[[gnu::target("avx2")]] void scan_rows_avx2(NearestPair& record, const float* products,
                                            std::uint64_t count, std::uint64_t first_row,
                                            const float* half_norms,
                                            const std::uint64_t* classes,
                                            const std::uint32_t* ids) {
    scan_rows_body(record, products, count, first_row, half_norms, classes, ids);
}

void scan_rows_plain(NearestPair& record, const float* products, std::uint64_t count,
                     std::uint64_t first_row, const float* half_norms,
                     const std::uint64_t* classes, const std::uint32_t* ids) {
    scan_rows_body(record, products, count, first_row, half_norms, classes, ids);
}

using ScanFunction = void (*)(NearestPair&, const float*, std::uint64_t, std::uint64_t,
                              const float*, const std::uint64_t*, const std::uint32_t*);

}  // namespace

// Picked on first use rather than by an ifunc resolver, which would run before sanitizer
// runtimes are ready.
void scan_rows(NearestPair& record, const float* products, std::uint64_t count,
               std::uint64_t first_row, const float* half_norms, const std::uint64_t* classes,
               const std::uint32_t* ids) {
    static const ScanFunction scan =
        __builtin_cpu_supports("avx2") ? scan_rows_avx2 : scan_rows_plain;
    scan(record, products, count, first_row, half_norms, classes, ids);
}

void score_products(const float* queries, std::uint64_t q, const float* rows, std::uint64_t r,
                    std::uint64_t d, float* products) {
    // The engine calls this from its pool tasks, several products at once, one per core;
    // each product is small. OpenBLAS's own threads would compete with the pool for the
    // cores (and keep spinning after each call), so the library runs single-threaded. Set
    // once per process, before this library's first product.
    static std::once_flag single_threaded;
    std::call_once(single_threaded, [] { openblas_set_num_threads(1); });
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blas_int(q), blas_int(r), blas_int(d),
                1.0f, queries, blas_int(d), rows, blas_int(d), 0.0f, products, blas_int(r));
}

void for_each_range_impl(std::uint64_t count, bool parallel, std::uint64_t grain,
                         void (*call)(const void*, std::uint64_t, std::uint64_t),
                         const void* body) {
    if (count == 0) return;
    if (!parallel) {
        call(body, 0, count);
        return;
    }
#if defined(VANTREL_VISIBLE_THREADS)
    // ThreadSanitizer cannot see the synchronisation inside the (uninstrumented) oneTBB
    // library, so sanitizer builds fork and join plain threads, whose hand-offs it does see.
    (void)grain;
    constexpr std::uint64_t workers = 4;
    std::exception_ptr failure[workers];
    std::vector<std::thread> threads;
    for (std::uint64_t w = 0; w < workers; ++w) {
        const std::uint64_t begin = count * w / workers, end = count * (w + 1) / workers;
        threads.emplace_back([&, w, begin, end] {
            try {
                if (begin < end) call(body, begin, end);
            } catch (...) {
                failure[w] = std::current_exception();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& f : failure)
        if (f) std::rethrow_exception(f);
#else
    // oneTBB cancels the remaining tasks and rethrows the first exception on this thread.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, std::max<std::uint64_t>(grain, 1)),
                      [call, body](const tbb::blocked_range<std::uint64_t>& range) {
                          call(body, range.begin(), range.end());
                      });
#endif
}

}  // namespace vantrel
