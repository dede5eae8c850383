// The two row decoders: one row's data, or a stream of row messages.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace halvo {

PyObject* c_process_tavix_row(PyObject* self, PyObject* args) noexcept;
PyObject* c_process_tavix_batch(PyObject* self, PyObject* args) noexcept;

}  // namespace halvo
