/*
 * Finds rows that could be equal yet carry different classes, and runs the identity check over
 * rows already at hand. The candidate search sorts indices by hash, so that equal hashes form
 * runs, keeps the runs holding more than one class, and puts the collected rows back in row order.
 * The check itself hashes all its rows first, then hands rows and hashes over in one call.
 */
#include "preparation/part_identity.hpp"

#include <algorithm>
#include <numeric>

#include "core/checked.hpp"
#include "preparation/identity.hpp"

namespace vantrel {
namespace {

// Appends the group's rows (entries [begin, end) of order, which sorts by hash then row),
// and the first row of each of its classes.
void take_group(const std::vector<std::uint64_t>& order, std::uint64_t begin, std::uint64_t end,
                std::span<const std::uint32_t> classes, std::span<const std::uint64_t> rows,
                IdentityCandidates& out) {
    std::vector<std::uint32_t> seen;  // the group's classes so far; groups are small
    for (std::uint64_t e = begin; e < end; ++e) {
        const std::uint64_t k = order[e];
        out.rows.push_back(rows[k]);
        out.classes.push_back(classes[k]);
        // The entries come by increasing row, so the first sight of a class is its lowest row:
        // classes 2, 2, 5 give first rows from the first and third entries.
        if (std::find(seen.begin(), seen.end(), classes[k]) != seen.end()) continue;
        seen.push_back(classes[k]);
        out.first_rows.push_back(rows[k]);
        out.first_classes.push_back(classes[k]);
    }
}

// Both lists of the candidates by increasing row.
void sort_by_row(std::vector<std::uint64_t>& rows, std::vector<std::uint32_t>& classes) {
    // Sorting indices rather than the rows lets one permutation move both lists, so each class
    // stays with its row.
    std::vector<std::uint64_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return rows[a] < rows[b]; });
    std::vector<std::uint64_t> sorted_rows(rows.size());
    std::vector<std::uint32_t> sorted_classes(rows.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        sorted_rows[k] = rows[order[k]];
        sorted_classes[k] = classes[order[k]];
    }
    rows = std::move(sorted_rows);
    classes = std::move(sorted_classes);
}

}  // namespace

IdentityCandidates identity_candidates(std::span<const std::uint64_t> hashes,
                                       std::span<const std::uint32_t> classes,
                                       std::span<const std::uint64_t> rows) {
    const std::uint64_t m = hashes.size();
    check_length(classes.size(), m, "classes");
    check_length(rows.size(), m, "rows");
    std::vector<std::uint64_t> order = make_buffer<std::uint64_t>(m);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    // Breaking ties by row makes the result independent of the order in which the triples arrive.
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        return hashes[a] != hashes[b] ? hashes[a] < hashes[b] : rows[a] < rows[b];
    });
    IdentityCandidates out;
    // The inner loop sets end before the step reads it. Sorted hashes 7, 7, 9 with classes 0, 1, 1
    // give runs [0, 2), which is kept, and [2, 3), which is dropped.
    for (std::uint64_t begin = 0, end; begin < m; begin = end) {
        bool mixed = false;
        for (end = begin + 1; end < m && hashes[order[end]] == hashes[order[begin]]; ++end)
            mixed = mixed || classes[order[end]] != classes[order[begin]];
        if (mixed) take_group(order, begin, end, classes, rows, out);
    }
    // Groups were appended in hash order, so rows increase only within a group until this sort.
    sort_by_row(out.first_rows, out.first_classes);
    sort_by_row(out.rows, out.classes);
    return out;
}

Outcome check_rows_identity(std::span<const float> points, std::uint64_t m, std::uint64_t d,
                            std::span<const std::uint32_t> classes) {
    check_length(points.size(), checked_mul(m, d), "points");
    check_length(classes.size(), m, "classes");
    if (m == 0) return Success{};
    IdentityCheck check(m, d, classes, 1);
    std::vector<std::uint64_t> hashes = make_buffer<std::uint64_t>(m);
    check.hash_rows(points.data(), m, hashes.data());
    return check.add_rows(points.data(), 0, m, hashes.data());
}

}  // namespace vantrel
