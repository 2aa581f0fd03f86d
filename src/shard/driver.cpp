#include "shard/driver.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "preparation/classes.hpp"
#include "preparation/part_identity.hpp"
#include "preparation/prepare.hpp"
#include "python/arguments.hpp"
#include "python/entry.hpp"
#include "python/fault.hpp"
#include "python/gil.hpp"
#include "python/pending_error.hpp"
#include "python/result.hpp"
#include "python/ridgewalk.hpp"
#include "sampling/bounding_box.hpp"
#include "sampling/remote.hpp"
#include "sampling/sampler_setup.hpp"
#include "search/pair_answer.hpp"
#include "shard/buffers.hpp"

namespace vantrel::shard {
namespace {

using python::arity;
using python::fast_method;
using python::one_arg_method;

using python::OwnedRef;

constexpr const char* CALL_CAPSULE = "vantrel_dask.call";

// One call's state on the driver, from its arguments to its scale. The labels' classes are
// held here when y was converted on the driver; labels encoded on the workers leave only
// their count and the class sizes.
struct DriverCall {
    std::vector<std::uint32_t> classes;  // one per row, by first appearance, or none
    std::uint64_t labels = 0;            // length of y
    std::vector<std::uint64_t> sizes;    // rows per class, by first appearance
    SamplingOptions options;
    std::vector<double> center;  // d midranges, once the scale is set
    Scale scale;
    float scaled_tol = 0.0f;
};

PyObject* set_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

DriverCall* call_of(PyObject* capsule) {
    return static_cast<DriverCall*>(PyCapsule_GetPointer(capsule, CALL_CAPSULE));
}

void delete_call(PyObject* capsule) {
    delete static_cast<DriverCall*>(PyCapsule_GetPointer(capsule, CALL_CAPSULE));
}

// parse(args, kwargs): binds and converts the arguments as ridgewalk does, with its errors.
// Returns the call; the data argument is left to the caller.
PyObject* parse(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyTuple_Check(args[0]) || (args[1] != Py_None && !PyDict_Check(args[1]))) {
        PyErr_SetString(PyExc_TypeError, "parse(args: tuple, kwargs: dict | None)");
        return nullptr;
    }
    const Py_ssize_t positional = PyTuple_GET_SIZE(args[0]);
    std::vector<PyObject*> vector(static_cast<std::size_t>(positional));
    for (Py_ssize_t i = 0; i < positional; ++i) vector[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args[0], i);
    OwnedRef names;
    if (args[1] != Py_None && PyDict_GET_SIZE(args[1]) > 0) {
        names.reset(PyTuple_New(PyDict_GET_SIZE(args[1])));
        if (!names) return nullptr;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(args[1], &pos, &key, &value)) {
            PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(key));
            vector.push_back(value);
        }
    }
    python::CallArguments call;
    if (!python::parse_arguments(vector.data(), positional, names.get(), call)) return nullptr;
    const std::uint64_t labels = call.classes.size();
    std::vector<std::uint64_t> sizes = class_sizes(labels, call.classes);
    auto state = std::make_unique<DriverCall>(
        DriverCall{.classes = std::move(call.classes),
                   .labels = labels,
                   .sizes = std::move(sizes),
                   .options = call.options,
                   .center = {},
                   .scale = Scale{},
                   .scaled_tol = 0.0f});
    PyObject* capsule = PyCapsule_New(state.get(), CALL_CAPSULE, delete_call);
    if (capsule != nullptr) state.release();
    return capsule;
}

// check_counts(call): the checks made before the data is looked at.
PyObject* check_counts(PyObject*, PyObject* capsule) {
    DriverCall* call = call_of(capsule);
    if (call == nullptr) return nullptr;
    if (Outcome counts = vantrel::check_counts(call->options); !counts)
        return set_value_error(counts.error().message);
    Py_RETURN_NONE;
}

// set_labels(call, count, sizes): labels encoded on the workers: y's length, and the rows
// per class (uint64 bytes, classes by first appearance over all rows). The count comes
// before the shape check, the sizes before the class check.
PyObject* set_labels(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("set_labels", nargs, 3)) return nullptr;
    DriverCall* call = call_of(args[0]);
    const unsigned long long count = PyLong_AsUnsignedLongLong(args[1]);
    if (call == nullptr || PyErr_Occurred()) return nullptr;
    BufferIn<std::uint64_t> sizes;
    if (!sizes.open(args[2], "sizes")) return nullptr;
    if (!call->classes.empty()) raise_fault("labels set twice");
    call->labels = count;
    call->sizes.assign(sizes.values().begin(), sizes.values().end());
    Py_RETURN_NONE;
}

// check_shape(call, n, d, largest_part): the shape and option checks.
PyObject* check_shape(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("check_shape", nargs, 4)) return nullptr;
    PyObject* capsule = args[0];
    const unsigned long long n = PyLong_AsUnsignedLongLong(args[1]);
    const unsigned long long d = PyLong_AsUnsignedLongLong(args[2]);
    const unsigned long long largest = PyLong_AsUnsignedLongLong(args[3]);
    if (PyErr_Occurred()) return nullptr;
    DriverCall* call = call_of(capsule);
    if (call == nullptr) return nullptr;
    if (Outcome checked = check_shape_and_options(n, d, call->labels, call->options, largest);
        !checked)
        return set_value_error(checked.error().message);
    Py_RETURN_NONE;
}

// check_classes(call): the class check that follows the shape check.
PyObject* check_classes(PyObject*, PyObject* capsule) {
    const DriverCall* call = call_of(capsule);
    if (call == nullptr) return nullptr;
    if (Outcome two = check_two_classes(call->sizes.size()); !two)
        return set_value_error(two.error().message);
    Py_RETURN_NONE;
}

// classes(call, begin, end): the class indices of rows [begin, end), as uint32 bytes.
PyObject* classes(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("classes", nargs, 3)) return nullptr;
    DriverCall* call = call_of(args[0]);
    const unsigned long long begin = PyLong_AsUnsignedLongLong(args[1]);
    const unsigned long long end = PyLong_AsUnsignedLongLong(args[2]);
    if (call == nullptr || PyErr_Occurred()) return nullptr;
    if (begin > end || end > call->classes.size()) raise_fault("class range beyond the rows");
    return bytes_of(std::span<const std::uint32_t>(call->classes.data() + begin, end - begin));
}

// The run bounds of one (finite, mins, maxs) triple of bounds(): d doubles each, or None.
bool read_run(PyObject* triple, std::uint64_t d, RunBounds& run) {
    PyObject *finite, *mins, *maxs;
    if (!PyArg_ParseTuple(triple, "OOO", &finite, &mins, &maxs)) return false;
    run.finite = PyObject_IsTrue(finite) == 1;
    if (!run.finite) return true;
    BufferIn<double> lo, hi;
    if (!lo.open(mins, "mins") || !hi.open(maxs, "maxs")) return false;
    check_length(lo.values().size(), d, "run minima");
    check_length(hi.values().size(), d, "run maxima");
    run.bounds = ColumnBounds{.min = {lo.values().begin(), lo.values().end()},
                              .max = {hi.values().begin(), hi.values().end()}};
    return true;
}

// set_scale(call, runs, d): the column bounds of the runs of consecutive rows, in row order
// (a list of bounds() triples), checked and folded, the centre and scale set, with the local
// call's errors. Returns (center bytes, range, half).
PyObject* set_scale(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("set_scale", nargs, 3)) return nullptr;
    DriverCall* call = call_of(args[0]);
    const unsigned long long d = PyLong_AsUnsignedLongLong(args[2]);
    if (call == nullptr || PyErr_Occurred()) return nullptr;
    const OwnedRef list(PySequence_Fast(args[1], "runs: a list of bounds"));
    if (!list) return nullptr;
    std::vector<RunBounds> runs(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(list.get())));
    for (std::size_t k = 0; k < runs.size(); ++k)
        if (!read_run(PySequence_Fast_GET_ITEM(list.get(), static_cast<Py_ssize_t>(k)), d, runs[k]))
            return nullptr;
    if (Outcome scaled = scale_of_runs(runs, call->center, call->scale); !scaled)
        return set_value_error(scaled.error().message);
    call->scaled_tol = scaled_tol(call->options.tol, call->scale);
    const OwnedRef center(bytes_of(std::span<const double>(call->center)));
    if (!center) return nullptr;
    return Py_BuildValue("(Odd)", center.get(), call->scale.range, call->scale.half_range);
}

// A Python exception raised while answering a round: carried out of the sampler, which runs
// without the interpreter lock, and set again once the lock is back.
struct RoundFailed : std::exception {
    const char* what() const noexcept override { return "a round of the search failed"; }
};

// The search whose rounds `answer(queries, count)` answers with the lock held: queries are
// count x d float32 bytes; it returns (answers, row_ids, rows): the merged PairAnswer bytes
// of merge(), the sorted distinct indices of every row they name, and those rows' values
// (float32 bytes, one row of d per index).
class PythonRounds final : public RoundSearch {
public:
    PythonRounds(PyObject* answer, std::uint64_t n, std::uint64_t d) : answer_(answer), n_(n), d_(d) {}

    std::uint64_t rows() const override { return n_; }
    std::uint64_t columns() const override { return d_; }

    void find_round(const float* points, const std::uint64_t* active, std::uint64_t count,
                    NearestPair* records) override {
        std::vector<float> queries = make_buffer<float>(checked_mul(count, d_));
        for (std::uint64_t t = 0; t < count; ++t)
            std::copy_n(points + active[t] * d_, d_, queries.data() + t * d_);
        const PyGILState_STATE gil = PyGILState_Ensure();
        const bool answered = ask(queries, count);
        if (!answered) failure_ = python::fetch_exception();
        PyGILState_Release(gil);
        if (!answered) throw RoundFailed{};
        fill(count, records);
    }

    // The exception of the failed round; call with the lock held.
    python::OwnedRef take_failure() { return std::move(failure_); }

    // Calls report(found), the pairs found so far, with the lock taken for it; its exception
    // ends the call as a failed round's does.
    void tell(PyObject* report, std::uint64_t found) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        const OwnedRef result(PyObject_CallFunction(report, "K", static_cast<unsigned long long>(found)));
        if (!result) failure_ = python::fetch_exception();
        PyGILState_Release(gil);
        if (!result) throw RoundFailed{};
    }

private:
    // Calls answer and keeps what it returns. Lock held; false with an exception set.
    bool ask(const std::vector<float>& queries, std::uint64_t count) {
        const OwnedRef bytes(bytes_of(std::span<const float>(queries)));
        if (!bytes) return false;
        const OwnedRef result(PyObject_CallFunction(answer_, "OK", bytes.get(),
                                                    static_cast<unsigned long long>(count)));
        if (!result) return false;
        PyObject *answers, *ids, *values;
        if (!PyArg_ParseTuple(result.get(), "OOO", &answers, &ids, &values)) return false;
        BufferIn<std::uint64_t> id_view;
        BufferIn<float> row_view;
        Py_buffer answer_view;
        if (PyObject_GetBuffer(answers, &answer_view, PyBUF_C_CONTIGUOUS) < 0) return false;
        const bool sized = static_cast<std::uint64_t>(answer_view.len) == checked_mul(count, sizeof(PairAnswer));
        if (sized) {
            answers_.resize(count);
            std::memcpy(answers_.data(), answer_view.buf, static_cast<std::size_t>(answer_view.len));
        }
        PyBuffer_Release(&answer_view);
        if (!sized) raise_fault("round answers of another count than the queries");
        if (!id_view.open(ids, "row_ids") || !row_view.open(values, "rows")) return false;
        check_length(row_view.values().size(), checked_mul(id_view.values().size(), d_), "rows");
        ids_.assign(id_view.values().begin(), id_view.values().end());
        values_.assign(row_view.values().begin(), row_view.values().end());
        return true;
    }

    const float* row(std::uint64_t index) const {
        const auto at = std::lower_bound(ids_.begin(), ids_.end(), index);
        if (at == ids_.end() || *at != index) raise_fault("a round's row was not sent with it");
        return values_.data() + static_cast<std::uint64_t>(at - ids_.begin()) * d_;
    }

    void fill(std::uint64_t count, NearestPair* records) const {
        for (std::uint64_t t = 0; t < count; ++t) {
            const PairAnswer& a = answers_[t];
            records[t] = NearestPair{};
            if (a.best_index == NO_ROW) continue;
            records[t].best_index = a.best_index;
            records[t].best_class = a.best_class;
            records[t].best_row = row(a.best_index);
            if (a.second_index == NO_ROW) continue;
            records[t].second_index = a.second_index;
            records[t].second_row = row(a.second_index);
        }
    }

    PyObject* answer_;
    std::uint64_t n_;
    std::uint64_t d_;
    std::vector<PairAnswer> answers_;
    std::vector<std::uint64_t> ids_;  // sorted
    std::vector<float> values_;       // ids_.size() x d
    python::OwnedRef failure_;
};

// sample(call, n, box_mins, box_maxs, answer, report): the sampler over the parts' rows;
// returns the points in input coordinates, as ridgewalk returns them, with its warning.
// report: None, or called as report(found) after each sparse batch with the pairs found so
// far.
PyObject* sample(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("sample", nargs, 6)) return nullptr;
    DriverCall* call = call_of(args[0]);
    const unsigned long long n = PyLong_AsUnsignedLongLong(args[1]);
    if (call == nullptr || PyErr_Occurred()) return nullptr;
    BufferIn<float> mins, maxs;
    if (!mins.open(args[2], "box_mins") || !maxs.open(args[3], "box_maxs")) return nullptr;
    const std::uint64_t d = call->center.size();
    if (d == 0) raise_fault("sampling before the scale is set");
    PythonRounds rounds(args[4], n, d);
    RemoteData data{.n = n,
                    .d = d,
                    .box = BoundingBox{.mins = {mins.values().begin(), mins.values().end()},
                                       .maxs = {maxs.values().begin(), maxs.values().end()}},
                    .class_sizes = call->sizes,
                    .search = &rounds,
                    .scaled_tol = call->scaled_tol,
                    .observer = {}};
    std::uint64_t found_so_far = 0;
    if (args[5] != Py_None) {
        data.observer = [&](const BatchReport& batch) {
            rounds.tell(args[5], found_so_far += batch.new_pairs);
        };
    }
    std::optional<Expected<std::vector<float>>> sampled;
    try {
        const python::ReleasedGil released;
        sampled.emplace(sample_remote(std::move(data), call->options));
    } catch (const RoundFailed&) {
        python::restore_exception(rounds.take_failure());
        return nullptr;
    }
    if (!*sampled) return set_value_error(sampled->error().message);
    const std::vector<float> points = std::move(*sampled).value();
    const std::uint64_t found = points.size() / d;
    const SamplingOptions& options = call->options;
    if (options.sparse && found < options.n_points && !python::warn_shortfall(found, options))
        return nullptr;
    std::vector<double> values;
    {
        const python::ReleasedGil released;
        values = denormalize_rows(points, Normalisation{.center = call->center, .scale = call->scale},
                                  options.parallel);
    }
    return python::build_result(values, d);
}

// number_labels(call, labels, counts): the classes of labels encoded on the workers. labels
// (int64): each chunk's distinct labels in order of first appearance within it, the chunks in
// row order; counts (uint64): their rows. Numbers them by first appearance over all rows,
// as the local call does, and keeps the rows per class. Returns each label's class, uint32.
PyObject* number_labels(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("number_labels", nargs, 3)) return nullptr;
    DriverCall* call = call_of(args[0]);
    if (call == nullptr) return nullptr;
    BufferIn<std::int64_t> labels;
    BufferIn<std::uint64_t> counts;
    if (!labels.open(args[1], "labels") || !counts.open(args[2], "counts")) return nullptr;
    check_length(counts.values().size(), labels.values().size(), "label counts");
    if (!call->classes.empty()) raise_fault("labels set twice");
    ClassEncoder encoder;
    std::vector<std::uint32_t> mapping = make_buffer<std::uint32_t>(labels.values().size());
    std::vector<std::uint64_t> sizes;
    for (std::size_t k = 0; k < mapping.size(); ++k) {
        mapping[k] = encoder.add(labels.values()[k]);
        if (mapping[k] == sizes.size()) sizes.push_back(0);
        sizes[mapping[k]] = checked_add(sizes[mapping[k]], counts.values()[k]);
    }
    call->sizes = std::move(sizes);
    return bytes_of(std::span<const std::uint32_t>(mapping));
}

// fold_boxes(mins, maxs, d): the boxes of consecutive runs of rows (runs x d float32 each,
// in row order) folded into the box of all rows: (mins, maxs) bytes.
PyObject* fold_boxes(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("fold_boxes", nargs, 3)) return nullptr;
    BufferIn<float> mins, maxs;
    if (!mins.open(args[0], "mins") || !maxs.open(args[1], "maxs")) return nullptr;
    const unsigned long long d = PyLong_AsUnsignedLongLong(args[2]);
    if (PyErr_Occurred()) return nullptr;
    const std::span<const float> lo = mins.values(), hi = maxs.values();
    if (d == 0 || lo.empty() || lo.size() % d != 0 || hi.size() != lo.size())
        raise_fault("boxes of another shape than the rows");
    BoundingBox box{.mins = {lo.begin(), lo.begin() + d}, .maxs = {hi.begin(), hi.begin() + d}};
    for (std::size_t at = d; at < lo.size(); at += d)
        fold_box(box, BoundingBox{.mins = {lo.begin() + at, lo.begin() + at + d},
                                  .maxs = {hi.begin() + at, hi.begin() + at + d}});
    const OwnedRef a(bytes_of(std::span<const float>(box.mins)));
    const OwnedRef b(bytes_of(std::span<const float>(box.maxs)));
    if (!a || !b) return nullptr;
    return Py_BuildValue("(OO)", a.get(), b.get());
}

// check_identity(points, classes, d): the identity check over rows fetched from the parts
// (m x d float32 bytes, m uint32 classes): the local call's ValueError when two rows of
// different classes are equal.
PyObject* check_identity(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!arity("check_identity", nargs, 3)) return nullptr;
    BufferIn<float> points;
    BufferIn<std::uint32_t> classes;
    if (!points.open(args[0], "points") || !classes.open(args[1], "classes")) return nullptr;
    const unsigned long long d = PyLong_AsUnsignedLongLong(args[2]);
    if (PyErr_Occurred()) return nullptr;
    Outcome checked = Success{};
    {
        const python::ReleasedGil released;
        checked = check_rows_identity(points.values(), classes.values().size(), d, classes.values());
    }
    if (!checked) return set_value_error(checked.error().message);
    Py_RETURN_NONE;
}

// raise_fault(message): the fault exception with a worker's fault message.
PyObject* raise_fault_of(PyObject*, PyObject* message) {
    const char* text = PyUnicode_AsUTF8(message);
    if (text == nullptr) return nullptr;
    python::set_fault(text);
    return nullptr;
}

// options(call): (n_points, sparse), for the call's progress.
PyObject* options_of(PyObject*, PyObject* capsule) {
    const DriverCall* call = call_of(capsule);
    if (call == nullptr) return nullptr;
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(call->options.n_points),
                         call->options.sparse ? Py_True : Py_False);
}

// parallel(call): the call's parallel option, for the parts' work.
PyObject* parallel(PyObject*, PyObject* capsule) {
    const DriverCall* call = call_of(capsule);
    if (call == nullptr) return nullptr;
    return PyBool_FromLong(call->options.parallel ? 1 : 0);
}

PyMethodDef methods[] = {
    fast_method<parse>("parse"),
    one_arg_method<check_counts>("check_counts"),
    fast_method<check_shape>("check_shape"),
    fast_method<set_labels>("set_labels"),
    one_arg_method<check_classes>("check_classes"),
    fast_method<classes>("classes"),
    fast_method<set_scale>("set_scale"),
    one_arg_method<parallel>("parallel"),
    one_arg_method<options_of>("options"),
    fast_method<sample>("sample"),
    fast_method<number_labels>("number_labels"),
    fast_method<fold_boxes>("fold_boxes"),
    fast_method<check_identity>("check_identity"),
    one_arg_method<raise_fault_of>("raise_fault"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* driver_methods() noexcept { return methods; }

}  // namespace vantrel::shard
