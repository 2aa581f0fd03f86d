/*
 * Passes progress counts to a Python callable and remembers the last one, so that finish can tell
 * whether a closing call is due. show recovers the object from its context pointer; a false result
 * means a Python exception is set.
 */
#include "explore/progress.hpp"

#include "python/owned_ref.hpp"

namespace vantrel::explore {

bool ProgressCallback::call(Interruption::Progress progress) {
    called_ = true;
    last_ = progress;
    const python::OwnedRef done(PyLong_FromUnsignedLongLong(progress.done));
    if (!done) return false;
    const python::OwnedRef total(PyLong_FromUnsignedLongLong(progress.total));
    if (!total) return false;
    const python::OwnedRef result(
        PyObject_CallFunctionObjArgs(callable_, done.get(), total.get(), nullptr));
    return static_cast<bool>(result);
}

bool ProgressCallback::show(void* self, Interruption::Progress progress) {
    // A poll before any stage has reported its total (a slow preparation) has nothing to show.
    if (progress.total == 0) return true;
    return static_cast<ProgressCallback*>(self)->call(progress);
}

bool ProgressCallback::finish(Interruption::Progress final) {
    // After 40 of 100, a final 100 of 100 is shown; it is not repeated if already shown.
    if (callable_ == nullptr || !called_ || last_ == final) return true;
    return call(final);
}

}  // namespace vantrel::explore
