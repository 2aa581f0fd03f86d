#include "shard/parts.hpp"

#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/checked.hpp"
#include "core/hashing.hpp"
#include "preparation/identity.hpp"
#include "preparation/prepare.hpp"
#include "python/arrays.hpp"
#include "python/fault.hpp"
#include "python/gil.hpp"
#include "sampling/bounding_box.hpp"
#include "search/pair_answer.hpp"
#include "search/search.hpp"
#include "shard/buffers.hpp"
#include "shard/entry.hpp"

namespace vantrel::shard {
namespace {

using python::OwnedRef;

constexpr const char* PART_CAPSULE = "vantrel_dask.part";

// One part's rows as its worker keeps them for a whole call.
struct PartState {
    std::uint64_t n = 0;
    std::uint64_t d = 0;
    std::uint64_t offset = 0;             // index of the part's first row among all rows
    std::vector<float> points;            // n x d, row-major, normalised
    std::vector<std::uint32_t> classes;   // n classes among all rows
    std::vector<std::uint32_t> local;     // n classes numbered from 0 within the part
    std::vector<std::uint32_t> names;     // the class among all rows of each local class
    std::vector<float> half_norms;        // n
    std::unique_ptr<NearestSearch> search;
    bool parallel = true;
};

PartState* part_of(PyObject* capsule) {
    return static_cast<PartState*>(PyCapsule_GetPointer(capsule, PART_CAPSULE));
}

void delete_part(PyObject* capsule) {
    delete static_cast<PartState*>(PyCapsule_GetPointer(capsule, PART_CAPSULE));
}

// Numbers the part's classes from 0 by first appearance and builds its search.
void build_search(PartState& part) {
    std::unordered_map<std::uint32_t, std::uint32_t> numbers;
    part.local = make_buffer<std::uint32_t>(part.n);
    for (std::uint64_t i = 0; i < part.n; ++i) {
        const auto [at, added] =
            numbers.try_emplace(part.classes[i], static_cast<std::uint32_t>(part.names.size()));
        if (added) part.names.push_back(part.classes[i]);
        part.local[i] = at->second;
    }
    part.half_norms = half_squared_norms(part.points, part.n, part.d, part.parallel);
    part.search = std::make_unique<NearestSearch>(
        SearchData{.n = part.n, .d = part.d, .points = part.points, .classes = part.local,
                   .half_norms = part.half_norms},
        SearchOptions{.parallel = part.parallel});
}

PyObject* capsule_of(std::unique_ptr<PartState> part) {
    PyObject* capsule = PyCapsule_New(part.get(), PART_CAPSULE, delete_part);
    if (capsule != nullptr) part.release();
    return capsule;
}

// Runs `body` on the float32 or float64 view of a two-dimensional array.
template <class Body>
PyObject* with_view(PyObject* block, Body body) {
    python::ArrayView array;
    if (!python::convert_array(block, array)) return nullptr;
    if (!array.matched()) raise_fault("a part of the data is not a float32 or float64 matrix");
    return std::visit(
        [&](const auto& view) -> PyObject* {
            if constexpr (std::is_same_v<std::decay_t<decltype(view)>, std::monostate>) {
                raise_fault("unmatched array view");
            } else {
                return body(view);
            }
        },
        array.view);
}

// bounds(block): (finite, mins, maxs) of the block's columns, float64 bytes.
PyObject* bounds(PyObject*, PyObject* block) {
    return with_view(block, [](const auto& view) -> PyObject* {
        ColumnBounds found;
        bool finite;
        {
            const python::ReleasedGil released;
            finite = column_bounds(view, found);
        }
        if (!finite) return Py_BuildValue("(OOO)", Py_False, Py_None, Py_None);
        const OwnedRef lo(bytes_of(std::span<const double>(found.min)));
        const OwnedRef hi(bytes_of(std::span<const double>(found.max)));
        if (!lo || !hi) return nullptr;
        return Py_BuildValue("(OOO)", Py_True, lo.get(), hi.get());
    });
}

// make_part(block, center, range, half, classes, offset, parallel): the block's rows
// normalised, with their classes (uint32 bytes) and search.
PyObject* make_part(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("make_part", nargs, 7)) return nullptr;
    BufferIn<double> center;
    BufferIn<std::uint32_t> classes;
    if (!center.open(args[1], "center") || !classes.open(args[4], "classes")) return nullptr;
    const Scale scale{.range = PyFloat_AsDouble(args[2]), .half_range = PyFloat_AsDouble(args[3])};
    const unsigned long long offset = PyLong_AsUnsignedLongLong(args[5]);
    const int parallel = PyObject_IsTrue(args[6]);
    if (PyErr_Occurred() || parallel < 0) return nullptr;
    const std::vector<double> centre(center.values().begin(), center.values().end());
    return with_view(args[0], [&](const auto& view) -> PyObject* {
        check_length(classes.values().size(), view.n, "classes");
        auto part = std::make_unique<PartState>();
        part->n = view.n;
        part->d = view.d;
        part->offset = offset;
        part->parallel = parallel != 0;
        part->classes.assign(classes.values().begin(), classes.values().end());
        {
            const python::ReleasedGil released;
            part->points = convert_data(view, centre, scale);
            build_search(*part);
        }
        return capsule_of(std::move(part));
    });
}

// part_from_rows(points, d, classes, offset, parallel): a part from its normalised rows
// (float32 bytes), as part_rows_all gave them; how a part is rebuilt after pickling.
PyObject* part_from_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("part_from_rows", nargs, 5)) return nullptr;
    BufferIn<float> points;
    BufferIn<std::uint32_t> classes;
    if (!points.open(args[0], "points") || !classes.open(args[2], "classes")) return nullptr;
    const unsigned long long d = PyLong_AsUnsignedLongLong(args[1]);
    const unsigned long long offset = PyLong_AsUnsignedLongLong(args[3]);
    const int parallel = PyObject_IsTrue(args[4]);
    if (PyErr_Occurred() || parallel < 0) return nullptr;
    auto part = std::make_unique<PartState>();
    part->n = classes.values().size();
    part->d = d;
    check_length(points.values().size(), checked_mul(part->n, d), "points");
    part->offset = offset;
    part->parallel = parallel != 0;
    part->points.assign(points.values().begin(), points.values().end());
    part->classes.assign(classes.values().begin(), classes.values().end());
    {
        const python::ReleasedGil released;
        build_search(*part);
    }
    return capsule_of(std::move(part));
}

// part_rows_all(part): (points, d, classes, offset), the arguments of part_from_rows.
PyObject* part_rows_all(PyObject*, PyObject* capsule) {
    const PartState* part = part_of(capsule);
    if (part == nullptr) return nullptr;
    const OwnedRef points(bytes_of(std::span<const float>(part->points)));
    const OwnedRef classes(bytes_of(std::span<const std::uint32_t>(part->classes)));
    if (!points || !classes) return nullptr;
    return Py_BuildValue("(OKOK)", points.get(), static_cast<unsigned long long>(part->d),
                         classes.get(), static_cast<unsigned long long>(part->offset));
}

// part_info(part): (rows, bytes held), for sizes that the scheduler sees.
PyObject* part_info(PyObject*, PyObject* capsule) {
    const PartState* part = part_of(capsule);
    if (part == nullptr) return nullptr;
    const std::uint64_t bytes = part->points.size() * sizeof(float) +
                                (part->classes.size() + part->local.size()) * sizeof(std::uint32_t) +
                                part->half_norms.size() * sizeof(float);
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(part->n),
                         static_cast<unsigned long long>(bytes));
}

// part_box(part): the per-column minima and maxima of the normalised rows, float32 bytes.
PyObject* part_box(PyObject*, PyObject* capsule) {
    const PartState* part = part_of(capsule);
    if (part == nullptr) return nullptr;
    const BoundingBox box = bounding_box(part->d, part->points, part->parallel);
    const OwnedRef lo(bytes_of(std::span<const float>(box.mins)));
    const OwnedRef hi(bytes_of(std::span<const float>(box.maxs)));
    if (!lo || !hi) return nullptr;
    return Py_BuildValue("(OO)", lo.get(), hi.get());
}

// part_hashes(part, k0, k1): the identity hash of every row under the key, uint64 bytes.
PyObject* part_hashes(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("part_hashes", nargs, 3)) return nullptr;
    const PartState* part = part_of(args[0]);
    const SipKey key{.k0 = PyLong_AsUnsignedLongLong(args[1]), .k1 = PyLong_AsUnsignedLongLong(args[2])};
    if (part == nullptr || PyErr_Occurred()) return nullptr;
    std::vector<std::uint64_t> hashes;
    {
        const python::ReleasedGil released;
        hashes = identity_hashes(part->points, part->n, part->d, key);
    }
    return bytes_of(std::span<const std::uint64_t>(hashes));
}

// part_rows(part, rows): the normalised values of the listed rows (uint64 bytes of indices
// within the part), float32 bytes.
PyObject* part_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("part_rows", nargs, 2)) return nullptr;
    const PartState* part = part_of(args[0]);
    BufferIn<std::uint64_t> rows;
    if (part == nullptr || !rows.open(args[1], "rows")) return nullptr;
    std::vector<float> values = make_buffer<float>(checked_mul(rows.values().size(), part->d));
    for (std::size_t k = 0; k < rows.values().size(); ++k) {
        const std::uint64_t row = rows.values()[k];
        check_index(row, part->n, "part row");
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
                       PartPlace{.offset = part->offset, .classes = part->names.data()},
                       answers.data(), part->parallel);
    }
    return bytes_of(std::span<const PairAnswer>(answers));
}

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

PyMethodDef methods[] = {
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
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* part_methods() noexcept { return methods; }

}  // namespace vantrel::shard
