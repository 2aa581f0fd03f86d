#pragma once
// Releasing the interpreter lock (and taking it back for a moment to run signal handlers),
// and taking a process-wide mutex without ever blocking on it while the lock is held (the
// mutex holder may itself be waiting for the lock).

#include <mutex>

#include "python/python.hpp"

namespace vantrel::python {

// Releases the interpreter lock for its lifetime; the destructor takes it back, also when an
// exception leaves the scope.
class ReleasedGil {
public:
    ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;
    ~ReleasedGil() { PyEval_RestoreThread(state_); }

    // Takes the lock back for a moment to run the signal handlers that are due (only the
    // main thread has any). Returns true when one raised: its exception stays pending for
    // the moment the lock is back for good.
    bool handler_raised() noexcept {
        return with_lock([] { return PyErr_CheckSignals() != 0; });
    }

    // Takes the lock back for a moment to run `f`, which must not throw, and returns its
    // result.
    template <class F>
    bool with_lock(F&& f) noexcept {
        PyEval_RestoreThread(state_);
        const bool result = f();
        state_ = PyEval_SaveThread();
        return result;
    }

private:
    PyThreadState* state_;
};

// Locks `mutex` from a thread that holds the interpreter lock. If the mutex is taken, the
// interpreter lock is released while waiting, so that the holder can finish.
inline std::unique_lock<std::mutex> lock_with_gil_held(std::mutex& mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        ReleasedGil released;
        lock.lock();
    }
    return lock;
}

}  // namespace vantrel::python
