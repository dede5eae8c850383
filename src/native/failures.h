// What a failed conversion means for the call that runs it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace halvo {

// True when the pending exception must end the call instead of making one
// field None: the interpreter ran out of memory, or the exception is not an
// Exception at all (KeyboardInterrupt, SystemExit, GeneratorExit). A field is
// None only for data that cannot be represented.
inline bool failure_ends_call() noexcept {
    return PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception);
}

}  // namespace halvo
