/*
 * Answers queries against one part's rows and combines the answers of two parts. Queries are cut
 * into blocks that tasks can run independently, each block making one find() call and writing only
 * its own stretch of answers. Row indices are shifted by the part's offset there, because merging
 * compares indices and classes directly and needs both sides in one numbering.
 */
#include "search/pair_answer.hpp"

#include <algorithm>

#include "core/checked.hpp"
#include "core/thread_pool.hpp"

namespace vantrel {
namespace {

// Queries per task: one find() call each.
constexpr std::uint64_t BLOCK = NearestSearch::MAX_QUERIES;

struct Ranked {
    double distance;
    std::uint64_t index;
    std::uint32_t cls;
};

bool before(const Ranked& a, const Ranked& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
}

std::uint32_t class_of(PartPlace place, std::uint32_t cls) {
    return place.classes == nullptr ? cls : place.classes[cls];
}

// count must not exceed BLOCK, the size of both stack arrays.
void answer_block(const NearestSearch& search, const float* queries, std::uint64_t count,
                  PartPlace place, PairAnswer* answers) {
    const std::uint64_t d = search.data().d;
    const float* rows[BLOCK];
    NearestPair records[BLOCK];
    for (std::uint64_t t = 0; t < count; ++t) rows[t] = queries + t * d;
    search.find(rows, count, records);
    for (std::uint64_t t = 0; t < count; ++t) {
        const NearestPair& record = records[t];
        PairAnswer& answer = answers[t];
        answer = PairAnswer{};
        if (record.best_row == nullptr) continue;
        // Worked out afresh from the row: the record's own distance is filled in only when close
        // scores forced an exact comparison, and is otherwise 0.
        answer.best_distance = exact_distance(rows[t], 1, record.best_row, d);
        answer.best_index = checked_add(record.best_index, place.offset);
        answer.best_class = class_of(place, record.best_class);
        if (record.second_row == nullptr) continue;
        answer.second_distance = exact_distance(rows[t], 1, record.second_row, d);
        answer.second_index = checked_add(record.second_index, place.offset);
        answer.second_class = class_of(place, search.data().classes[record.second_index]);
    }
}

}  // namespace

void answer_queries(const NearestSearch& search, const float* queries, std::uint64_t m,
                    PartPlace place, PairAnswer* answers, bool parallel) {
    const std::uint64_t d = search.data().d;
    // Rounded up, so a last partial block counts; zero queries give zero blocks.
    const std::uint64_t blocks = (m + BLOCK - 1) / BLOCK;
    for_each_range(blocks, parallel && blocks > 1, 1, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t b = first; b < last; ++b) {
            const std::uint64_t begin = b * BLOCK;
            answer_block(search, queries + begin * d, std::min(BLOCK, m - begin), place,
                         answers + begin);
        }
    });
}

PairAnswer merge_answers(const PairAnswer& a, const PairAnswer& b) {
    const Ranked candidates[4] = {{a.best_distance, a.best_index, a.best_class},
                                  {a.second_distance, a.second_index, a.second_class},
                                  {b.best_distance, b.best_index, b.best_class},
                                  {b.second_distance, b.second_index, b.second_class}};
    // An empty side carries an infinite distance, so it loses to a row at a finite one.
    const Ranked best = before(candidates[2], candidates[0]) ? candidates[2] : candidates[0];
    PairAnswer merged{};
    if (best.index == NO_ROW) return merged;
    merged.best_distance = best.distance;
    merged.best_index = best.index;
    merged.best_class = best.cls;
    Ranked second{std::numeric_limits<double>::infinity(), NO_ROW, NO_CLASS};
    // With a = (1.0, class 0), (3.0, class 1) and b = (2.0, class 0), (2.5, class 2), best is 1.0;
    // b's 2.0 is passed over for sharing class 0, and 2.5 becomes second.
    for (const Ranked& c : candidates)
        if (c.index != NO_ROW && c.cls != best.cls && before(c, second)) second = c;
    merged.second_distance = second.distance;
    merged.second_index = second.index;
    merged.second_class = second.cls;
    return merged;
}

}  // namespace vantrel
