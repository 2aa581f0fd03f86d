#pragma once
// The caller's progress callback, progress(done, total), shown how far a released call has
// come at the polls of its interruption: with the lock held, on the calling thread, at most
// once per poll interval, so never for a call shorter than one.

#include "core/interruption.hpp"
#include "python/call.hpp"
#include "python/python.hpp"

namespace vantrel::explore {

class ProgressCallback {
public:
    // None: no callback; anything else is called (the package has checked that it can be).
    // Borrowed from the call.
    explicit ProgressCallback(PyObject* callable) noexcept
        : callable_(callable == Py_None ? nullptr : callable) {}

    // For run_released: null when there is no callback.
    python::ProgressSink sink() const noexcept { return callable_ ? &ProgressCallback::show : nullptr; }
    void* context() noexcept { return this; }

    // Calls it once more with the call's final count when it was called before with another
    // one, so that a shown count ends where the call did. Returns false with the callback's
    // exception set.
    bool finish(Interruption::Progress final);

private:
    static bool show(void* self, Interruption::Progress progress);
    bool call(Interruption::Progress progress);

    PyObject* callable_;
    bool called_ = false;
    Interruption::Progress last_{};
};

}  // namespace vantrel::explore
