#include "python/binding_gil.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace velmor::py {

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

void park_thread() noexcept {
    // A cancellation point below must not start another unwind.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    for (;;) pause();
}

void restore_gil(PyThreadState* state, bool released_while_finalizing) noexcept {
    // The check spares the unwind in the usual case; the catch covers a
    // finalisation that starts between the check and the call.
    if (!released_while_finalizing && interpreter_finalizing()) park_thread();
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // only a forced unwind can leave the interpreter's C code
        park_thread();
    }
}

bool SignalStopScope::poll() {
    // Without the GIL (a body released it) the interpreter cannot be asked.
    if (!raised_ && ReleaseGil::released_depth() == 0) raised_ = PyErr_CheckSignals() != 0;
    return raised_;
}

}  // namespace velmor::py
