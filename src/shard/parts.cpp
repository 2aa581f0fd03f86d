#include "shard/parts.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/checked.hpp"
#include "core/hashing.hpp"
#include "preparation/identity.hpp"
#include "preparation/part_identity.hpp"
#include "preparation/prepare.hpp"
#include "preparation/sampling_options.hpp"
#include "python/arrays.hpp"
#include "python/entry.hpp"
#include "python/fault.hpp"
#include "python/data_message.hpp"
#include "python/gil.hpp"
#include "sampling/bounding_box.hpp"
#include "search/pair_answer.hpp"
#include "search/search.hpp"
#include "shard/buffers.hpp"

namespace vantrel::shard {
namespace {

using python::arity;
using python::fast_method;
using python::one_arg_method;

using python::OwnedRef;

// PyCapsule_GetPointer compares this name with the capsule's own, so a driver call capsule passed
// as a part is refused with an exception instead of being cast to the wrong type.
constexpr const char* PART_CAPSULE = "vantrel_dask.part";

// A run of a part's rows that are consecutive among all rows too.
struct Segment {
    std::uint64_t local = 0;   // index of its first row within the part
    std::uint64_t global = 0;  // index of its first row among all rows
    std::uint64_t rows = 0;
};

// One part's rows as its worker keeps them for a whole call: the row chunks its worker holds,
// in the order of all rows, so that a part's own row order is that of all rows and its
// search ranks equal keys as a search over all rows would.
struct PartState {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::vector<Segment> segments;        // in order, local and global alike
    std::vector<float> points;            // n x d, row-major, normalised
    std::vector<std::uint32_t> classes;   // n classes among all rows
    std::vector<std::uint32_t> local;     // n classes numbered from 0 within the part
    // Inverse of the numbering in local: names[local[i]] == classes[i] for each row i.
    std::vector<std::uint32_t> names;     // the class among all rows of each local class
    std::vector<float> half_norms;        // n
    // Declared after the vectors it is built from, so it is destroyed before them.
    std::unique_ptr<NearestSearch> search;
    bool parallel = true;
};

// Returns null with an exception set when the object is not a part capsule; callers check for null
// before using the part. The capsule keeps ownership.
PartState* part_of(PyObject* capsule) {
    return static_cast<PartState*>(PyCapsule_GetPointer(capsule, PART_CAPSULE));
}

void delete_part(PyObject* capsule) {
    delete static_cast<PartState*>(PyCapsule_GetPointer(capsule, PART_CAPSULE));
}

// The segments of (global begin, rows) pairs (uint64), which must cover exactly n rows.
std::vector<Segment> make_segments(std::span<const std::uint64_t> pairs, std::uint64_t n) {
    if (pairs.size() % 2 != 0) raise_fault("segments of a partial record");
    std::vector<Segment> segments;
    std::uint64_t local = 0;
    for (std::size_t k = 0; k < pairs.size(); k += 2) {
        if (!segments.empty() && pairs[k] < segments.back().global + segments.back().rows)
            raise_fault("segments out of row order");
        segments.push_back(Segment{.local = local, .global = pairs[k], .rows = pairs[k + 1]});
        local = checked_add(local, pairs[k + 1]);
    }
    check_length(local, n, "segment rows");
    return segments;
}

// The index among all rows of the part's row `local` (below n).
std::uint64_t global_row(const PartState& part, std::uint64_t local) {
    const auto after = std::upper_bound(part.segments.begin(), part.segments.end(), local,
                                        [](std::uint64_t i, const Segment& s) { return i < s.local; });
    const Segment& s = *(after - 1);
    return s.global + (local - s.local);
}

// The part's own index of the row `global` among all rows; a fault if the part lacks it.
std::uint64_t local_row(const PartState& part, std::uint64_t global) {
    const auto after = std::upper_bound(part.segments.begin(), part.segments.end(), global,
                                        [](std::uint64_t i, const Segment& s) { return i < s.global; });
    if (after == part.segments.begin()) raise_fault("a row the part does not hold");
    const Segment& s = *(after - 1);
    check_index(global - s.global, s.rows, "part row");
    return s.local + (global - s.global);
}

// Numbers the part's classes from 0 by first appearance and builds its search.
void build_search(PartState& part) {
    // Needs n, d, points, classes and parallel set, and names still empty, because names.size() is
    // the next free number. Classes {7, 3, 7, 5} give local {0, 1, 0, 2} and names {7, 3, 5}. It
    // touches no Python object, so callers run it without the lock.
    std::unordered_map<std::uint32_t, std::uint32_t> numbers;
    part.local = make_buffer<std::uint32_t>(part.n);
    for (std::uint64_t i = 0; i < part.n; ++i) {
        // try_emplace leaves an existing entry alone, so a class seen before keeps its first
        // number and the size offered here is ignored.
        const auto [at, added] =
            numbers.try_emplace(part.classes[i], static_cast<std::uint32_t>(part.names.size()));
        if (added) part.names.push_back(part.classes[i]);
        part.local[i] = at->second;
    }
    // Comes before the search is made, since the search data takes the norms along with the points
    // and local classes.
    part.half_norms = half_squared_norms(part.points, part.n, part.d, part.parallel);
    part.search = std::make_unique<NearestSearch>(
        SearchData{.n = part.n, .d = part.d, .points = part.points, .classes = part.local,
                   .half_norms = part.half_norms},
        SearchOptions{.parallel = part.parallel});
}

// Passes ownership to the capsule, whose destructor delete_part frees the part. The unique_ptr
// lets go only once the capsule exists, so a failed PyCapsule_New still frees the part here and
// returns null.
PyObject* capsule_of(std::unique_ptr<PartState> part) {
    PyObject* capsule = PyCapsule_New(part.get(), PART_CAPSULE, delete_part);
    if (capsule != nullptr) part.release();
    return capsule;
}

// The float32 or float64 view of a two-dimensional array, or false with a Python exception
// set (the local call's TypeError when it is no such array).
bool open_view(PyObject* block, python::ArrayView& array) {
    if (!python::convert_array(block, array)) return false;
    if (array.matched()) return true;
    PyErr_SetString(PyExc_TypeError, python::DATA_TYPE_ERROR);
    return false;
}

// Runs `body` on the view of every block of a list, in order; body returns false with a
// Python exception set to stop.
template <class Body>
bool each_view(PyObject* blocks, Body body) {
    const OwnedRef list(PySequence_Fast(blocks, "blocks: a list of arrays"));
    if (!list) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(list.get());
    for (Py_ssize_t k = 0; k < count; ++k) {
        python::ArrayView array;
        if (!open_view(PySequence_Fast_GET_ITEM(list.get(), k), array)) return false;
        const bool go_on = std::visit(
            [&](const auto& view) -> bool {
                if constexpr (std::is_same_v<std::decay_t<decltype(view)>, std::monostate>) {
                    raise_fault("unmatched array view");
                } else {
                    return body(view);
                }
            },
            array.view);
        if (!go_on) return false;
    }
    return true;
}

// check_block(block, wide, rows, d, n, labels): a block as its dask array declares it: a
// two-dimensional array of float64 (wide) or float32 with d columns and `rows` rows. Raises
// what the local call raises for the array the blocks make: the TypeError of its data, or
// the ValueError of its length (of n rows in all but this block's).
PyObject* check_block(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("check_block", nargs, 6)) return nullptr;
    const int wide = PyObject_IsTrue(args[1]);
    const unsigned long long rows = PyLong_AsUnsignedLongLong(args[2]);
    const unsigned long long d = PyLong_AsUnsignedLongLong(args[3]);
    const unsigned long long n = PyLong_AsUnsignedLongLong(args[4]);
    const unsigned long long labels = PyLong_AsUnsignedLongLong(args[5]);
    if (wide < 0 || PyErr_Occurred()) return nullptr;
    python::ArrayView array;
    if (!open_view(args[0], array)) return nullptr;
    const bool is_wide = std::holds_alternative<DataView<double>>(array.view);
    const std::uint64_t got_d = is_wide ? std::get<DataView<double>>(array.view).d
                                        : std::get<DataView<float>>(array.view).d;
    const std::uint64_t got_n = is_wide ? std::get<DataView<double>>(array.view).n
                                        : std::get<DataView<float>>(array.view).n;
    if (is_wide != (wide != 0) || got_d != d) {
        PyErr_SetString(PyExc_TypeError, python::DATA_TYPE_ERROR);
        return nullptr;
    }
    if (got_n == rows) Py_RETURN_NONE;
    if (rows > n) raise_fault("a chunk longer than its array");
    const std::uint64_t whole = checked_add(n - rows, got_n);
    if (Outcome shape = check_shape_and_options(whole, d, labels, SamplingOptions{}, 0); !shape) {
        PyErr_SetString(PyExc_ValueError, shape.error().message.c_str());
        return nullptr;
    }
    raise_fault("a block of another length than its chunk");
}

// bounds(blocks): (finite, mins, maxs) of the columns of consecutive blocks (a list, in row
// order), float64 bytes.
PyObject* bounds(PyObject*, PyObject* blocks) {
    ColumnBounds found;
    bool finite = true, first = true;
    const bool read = each_view(blocks, [&](const auto& view) {
        ColumnBounds block;
        {
            const python::ReleasedGil released;
            finite = column_bounds(view, block);
        }
        if (first) found = std::move(block);
        else if (finite) fold_bounds(found, block);
        first = false;
        return finite;
    });
    if (!read && PyErr_Occurred()) return nullptr;
    if (first) raise_fault("bounds of no rows");
    if (!finite) return Py_BuildValue("(OOO)", Py_False, Py_None, Py_None);
    const OwnedRef lo(bytes_of(std::span<const double>(found.min)));
    const OwnedRef hi(bytes_of(std::span<const double>(found.max)));
    if (!lo || !hi) return nullptr;
    return Py_BuildValue("(OOO)", Py_True, lo.get(), hi.get());
}

// make_part(blocks, segments, center, range, half, classes, parallel): the blocks' rows (a
// list in row order) normalised into one part, with their classes (uint32 bytes) and
// search; segments: (global begin, rows) pairs of the runs of consecutive rows, uint64.
PyObject* make_part(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("make_part", nargs, 7)) return nullptr;
    BufferIn<std::uint64_t> segments;
    BufferIn<double> center;
    BufferIn<std::uint32_t> classes;
    if (!segments.open(args[1], "segments") || !center.open(args[2], "center") ||
        !classes.open(args[5], "classes"))
        return nullptr;
    const Scale scale{.range = PyFloat_AsDouble(args[3]), .half_range = PyFloat_AsDouble(args[4])};
    const int parallel = PyObject_IsTrue(args[6]);
    if (PyErr_Occurred() || parallel < 0) return nullptr;
    const std::vector<double> centre(center.values().begin(), center.values().end());
    auto part = std::make_unique<PartState>();
    part->n = classes.values().size();
    part->d = centre.size();
    part->parallel = parallel != 0;
    part->segments = make_segments(segments.values(), part->n);
    part->classes.assign(classes.values().begin(), classes.values().end());
    part->points = make_buffer<float>(checked_mul(part->n, part->d));
    std::uint64_t at = 0;
    const bool read = each_view(args[0], [&](const auto& view) {
        if (view.d != part->d || view.n > part->n - at) raise_fault("blocks of another shape than the part");
        const python::ReleasedGil released;
        const std::vector<float> converted = convert_data(view, centre, scale);
        std::copy(converted.begin(), converted.end(), part->points.begin() + at * part->d);
        at += view.n;
        return true;
    });
    if (!read) return nullptr;
    check_length(at, part->n, "part rows");
    {
        const python::ReleasedGil released;
        build_search(*part);
    }
    return capsule_of(std::move(part));
}

// part_from_rows(points, d, classes, segments, parallel): a part from its normalised rows
// (float32 bytes), as part_rows_all gave them; how a part is rebuilt after pickling.
PyObject* part_from_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("part_from_rows", nargs, 5)) return nullptr;
    BufferIn<float> points;
    BufferIn<std::uint32_t> classes;
    BufferIn<std::uint64_t> segments;
    if (!points.open(args[0], "points") || !classes.open(args[2], "classes") ||
        !segments.open(args[3], "segments"))
        return nullptr;
    const unsigned long long d = PyLong_AsUnsignedLongLong(args[1]);
    const int parallel = PyObject_IsTrue(args[4]);
    if (PyErr_Occurred() || parallel < 0) return nullptr;
    auto part = std::make_unique<PartState>();
    part->n = classes.values().size();
    part->d = d;
    check_length(points.values().size(), checked_mul(part->n, d), "points");
    part->segments = make_segments(segments.values(), part->n);
    part->parallel = parallel != 0;
    part->points.assign(points.values().begin(), points.values().end());
    part->classes.assign(classes.values().begin(), classes.values().end());
    {
        const python::ReleasedGil released;
        build_search(*part);
    }
    return capsule_of(std::move(part));
}

// The part's segments as make_segments reads them.
std::vector<std::uint64_t> segment_pairs(const PartState& part) {
    std::vector<std::uint64_t> pairs;
    for (const Segment& s : part.segments) {
        pairs.push_back(s.global);
        pairs.push_back(s.rows);
    }
    return pairs;
}

// part_rows_all(part): (points, d, classes, segments), the arguments of part_from_rows.
PyObject* part_rows_all(PyObject*, PyObject* capsule) {
    const PartState* part = part_of(capsule);
    if (part == nullptr) return nullptr;
    const OwnedRef points(bytes_of(std::span<const float>(part->points)));
    const OwnedRef classes(bytes_of(std::span<const std::uint32_t>(part->classes)));
    const std::vector<std::uint64_t> pairs = segment_pairs(*part);
    const OwnedRef segments(bytes_of(std::span<const std::uint64_t>(pairs)));
    if (!points || !classes || !segments) return nullptr;
    return Py_BuildValue("(OKOO)", points.get(), static_cast<unsigned long long>(part->d),
                         classes.get(), segments.get());
}

// part_info(part): (rows, bytes held), for sizes that the scheduler sees.
PyObject* part_info(PyObject*, PyObject* capsule) {
    const PartState* part = part_of(capsule);
    if (part == nullptr) return nullptr;
    // Counts the four per-row vectors, leaving out names and the search's own memory. For 1000
    // rows of 8 columns: 32000 for points, 8000 for the two class vectors and 4000 for half norms,
    // 44000 in total.
    const std::uint64_t bytes = part->points.size() * sizeof(float) +
                                (part->classes.size() + part->local.size()) * sizeof(std::uint32_t) +
                                part->half_norms.size() * sizeof(float);
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(part->n),
                         static_cast<unsigned long long>(bytes));
}

// part_box(part): the per-column minima and maxima of the normalised rows of each segment,
// in order: (mins, maxs), segments x d float32 bytes each.
PyObject* part_box(PyObject*, PyObject* capsule) {
    const PartState* part = part_of(capsule);
    if (part == nullptr) return nullptr;
    const std::uint64_t d = part->d;
    std::vector<float> mins, maxs;
    for (const Segment& s : part->segments) {
        const std::span<const float> rows(part->points.data() + s.local * d, s.rows * d);
        const BoundingBox box = bounding_box(d, rows, part->parallel);
        mins.insert(mins.end(), box.mins.begin(), box.mins.end());
        maxs.insert(maxs.end(), box.maxs.begin(), box.maxs.end());
    }
    const OwnedRef lo(bytes_of(std::span<const float>(mins)));
    const OwnedRef hi(bytes_of(std::span<const float>(maxs)));
    if (!lo || !hi) return nullptr;
    return Py_BuildValue("(OO)", lo.get(), hi.get());
}

// part_hashes(part, k0, k1): (hashes, classes, rows): the identity hash of every row under
// the key, its class among all rows and its index among all rows; uint64, uint32 and uint64
// bytes.
PyObject* part_hashes(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("part_hashes", nargs, 3)) return nullptr;
    const PartState* part = part_of(args[0]);
    const SipKey key{.k0 = PyLong_AsUnsignedLongLong(args[1]), .k1 = PyLong_AsUnsignedLongLong(args[2])};
    if (part == nullptr || PyErr_Occurred()) return nullptr;
    std::vector<std::uint64_t> hashes, rows;
    {
        const python::ReleasedGil released;
        hashes = identity_hashes(part->points, part->n, part->d, key);
        rows = make_buffer<std::uint64_t>(part->n);
        for (const Segment& s : part->segments)
            for (std::uint64_t i = 0; i < s.rows; ++i) rows[s.local + i] = s.global + i;
    }
    const OwnedRef h(bytes_of(std::span<const std::uint64_t>(hashes)));
    const OwnedRef c(bytes_of(std::span<const std::uint32_t>(part->classes)));
    const OwnedRef r(bytes_of(std::span<const std::uint64_t>(rows)));
    if (!h || !c || !r) return nullptr;
    return Py_BuildValue("(OOO)", h.get(), c.get(), r.get());
}

// part_rows(part, rows): the normalised values of the listed rows (uint64 bytes of indices
// among all rows, each held by the part), float32 bytes.
PyObject* part_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("part_rows", nargs, 2)) return nullptr;
    const PartState* part = part_of(args[0]);
    BufferIn<std::uint64_t> rows;
    if (part == nullptr || !rows.open(args[1], "rows")) return nullptr;
    std::vector<float> values = make_buffer<float>(checked_mul(rows.values().size(), part->d));
    for (std::size_t k = 0; k < rows.values().size(); ++k) {
        const std::uint64_t row = local_row(*part, rows.values()[k]);
        std::copy_n(part->points.data() + row * part->d, part->d, values.data() + k * part->d);
    }
    return bytes_of(std::span<const float>(values));
}

// part_search(part, queries): the part's answers (PairAnswer bytes) to the queries (m x d
// float32 bytes), in the rows and classes of all rows.
PyObject* part_search(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("part_search", nargs, 2)) return nullptr;
    const PartState* part = part_of(args[0]);
    BufferIn<float> queries;
    if (part == nullptr || !queries.open(args[1], "queries")) return nullptr;
    if (queries.values().size() % part->d != 0) raise_fault("queries of another width than the rows");
    const std::uint64_t m = queries.values().size() / part->d;
    std::vector<PairAnswer> answers = make_buffer<PairAnswer>(m);
    {
        const python::ReleasedGil released;
        answer_queries(*part->search, queries.values().data(), m,
                       PartPlace{.offset = 0, .classes = part->names.data()}, answers.data(),
                       part->parallel);
        // The part's rows keep the order of all rows, so its ranks hold among them too.
        for (PairAnswer& a : answers) {
            if (a.best_index != NO_ROW) a.best_index = global_row(*part, a.best_index);
            if (a.second_index != NO_ROW) a.second_index = global_row(*part, a.second_index);
        }
    }
    return bytes_of(std::span<const PairAnswer>(answers));
}

// On true the caller owns the view and must release it; on the other paths it is not left held.
// The element format is not looked at, only that the length is a whole number of records. An empty
// buffer passes as zero answers.
bool open_answers(PyObject* object, Py_buffer& view) {
    if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS) < 0) return false;
    if (view.len % static_cast<Py_ssize_t>(sizeof(PairAnswer)) == 0) return true;
    PyBuffer_Release(&view);
    raise_fault("answers of a partial record");
}

// merge(a, b): the answers of two groups of parts' rows together, answer by answer.
PyObject* merge(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("merge", nargs, 2)) return nullptr;
    Py_buffer a, b;
    if (!open_answers(args[0], a)) return nullptr;
    if (!open_answers(args[1], b)) {
        PyBuffer_Release(&a);
        return nullptr;
    }
    // Saved so that both views can be released before the fault is raised. Equal length is the
    // only check that the two sides match: record t on both must answer the same query t.
    const bool same = a.len == b.len;
    std::vector<PairAnswer> merged;
    if (same) {
        const std::size_t m = static_cast<std::size_t>(a.len) / sizeof(PairAnswer);
        merged.resize(m);
        const auto* x = static_cast<const PairAnswer*>(a.buf);
        const auto* y = static_cast<const PairAnswer*>(b.buf);
        for (std::size_t t = 0; t < m; ++t) merged[t] = merge_answers(x[t], y[t]);
    }
    PyBuffer_Release(&a);
    PyBuffer_Release(&b);
    if (!same) raise_fault("merging answers to different queries");
    return bytes_of(std::span<const PairAnswer>(merged));
}

// answer_rows(answers): (best, second), the rows each answer names, uint64 bytes (2^64 - 1:
// none).
PyObject* answer_rows(PyObject*, PyObject* object) {
    Py_buffer view;
    if (!open_answers(object, view)) return nullptr;
    const std::size_t m = static_cast<std::size_t>(view.len) / sizeof(PairAnswer);
    std::vector<std::uint64_t> best(m), second(m);
    const auto* answers = static_cast<const PairAnswer*>(view.buf);
    // Both lists keep one entry per answer, so position t still refers to query t, including where
    // no row was found.
    for (std::size_t t = 0; t < m; ++t) {
        best[t] = answers[t].best_index;
        second[t] = answers[t].second_index;
    }
    PyBuffer_Release(&view);
    const OwnedRef b(bytes_of(std::span<const std::uint64_t>(best)));
    const OwnedRef s(bytes_of(std::span<const std::uint64_t>(second)));
    if (!b || !s) return nullptr;
    return Py_BuildValue("(OO)", b.get(), s.get());
}

// identity_candidates(hashes, classes, rows): one bucket's groups of rows that share a hash
// but not a class (uint64, uint32 and uint64 bytes of the bucket's rows): (first rows, their
// classes, rows, their classes), bytes of the same types.
PyObject* identity_candidates_of(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("identity_candidates", nargs, 3)) return nullptr;
    BufferIn<std::uint64_t> hashes, rows;
    BufferIn<std::uint32_t> classes;
    if (!hashes.open(args[0], "hashes") || !classes.open(args[1], "classes") ||
        !rows.open(args[2], "rows"))
        return nullptr;
    IdentityCandidates found;
    {
        const python::ReleasedGil released;
        found = identity_candidates(hashes.values(), classes.values(), rows.values());
    }
    const OwnedRef first_rows(bytes_of(std::span<const std::uint64_t>(found.first_rows)));
    const OwnedRef first_classes(bytes_of(std::span<const std::uint32_t>(found.first_classes)));
    const OwnedRef all_rows(bytes_of(std::span<const std::uint64_t>(found.rows)));
    const OwnedRef all_classes(bytes_of(std::span<const std::uint32_t>(found.classes)));
    if (!first_rows || !first_classes || !all_rows || !all_classes) return nullptr;
    return Py_BuildValue("(OOOO)", first_rows.get(), first_classes.get(), all_rows.get(),
                         all_classes.get());
}

PyMethodDef methods[] = {
    fast_method<check_block>("check_block"),
    one_arg_method<bounds>("bounds"),
    fast_method<make_part>("make_part"),
    fast_method<part_from_rows>("part_from_rows"),
    one_arg_method<part_rows_all>("part_rows_all"),
    one_arg_method<part_info>("part_info"),
    one_arg_method<part_box>("part_box"),
    fast_method<part_hashes>("part_hashes"),
    fast_method<part_rows>("part_rows"),
    fast_method<part_search>("part_search"),
    fast_method<merge>("merge"),
    one_arg_method<answer_rows>("answer_rows"),
    fast_method<identity_candidates_of>("identity_candidates"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* part_methods() noexcept { return methods; }

}  // namespace vantrel::shard
