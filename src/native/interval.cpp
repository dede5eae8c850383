// Intervals and times with zone, made by the package's Python code.
#include "interval.h"

#include <initializer_list>

#include "failures.h"

namespace halvo {

namespace {

// A new reference to a callable of the package's Python modules, looked up
// on first use and kept in the interpreter's module state once found.
// nullptr without an exception while it cannot be found; nullptr with the
// exception set when the lookup failed in a way that ends the call.
PyObject* package_callable(OwnedRef& cache, const char* module_name, const char* attribute) noexcept {
    if (cache) {
        return Py_NewRef(cache.get());
    }
    OwnedRef module(PyImport_ImportModule(module_name));
    OwnedRef found(module ? PyObject_GetAttrString(module.get(), attribute) : nullptr);
    if (!found) {
        if (!failure_ends_call()) {
            PyErr_Clear();
        }
        return nullptr;
    }
    if (!cache) {  // the import may have let another thread get there first
        cache = OwnedRef::borrow(found.get());
    }
    return found.release();
}

PyObject* call_with_ints(PyObject* callable, std::initializer_list<int64_t> values) noexcept {
    OwnedRef boxed[3];
    PyObject* argv[3];
    size_t count = 0;
    for (int64_t value : values) {
        boxed[count].reset(PyLong_FromLongLong(value));
        if (!boxed[count]) {
            return nullptr;
        }
        argv[count] = boxed[count].get();
        ++count;
    }
    return PyObject_Vectorcall(callable, argv, count, nullptr);
}

}  // namespace

PyObject* interval_value(ModuleState& state, TimeAndWord parts) noexcept {
    OwnedRef interval(package_callable(state.interval_class, "halvo_raderare.core", "Interval"));
    if (!interval) {
        return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    }
    return call_with_ints(interval.get(), {parts.time, 0, parts.word});
}

PyObject* timetz_value(ModuleState& state, TimeAndWord parts) noexcept {
    OwnedRef timetz(package_callable(state.timetz_function, "halvo_raderare.types", "timetz_out_timetzadt"));
    if (!timetz) {
        return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    }
    return call_with_ints(timetz.get(), {parts.time, parts.word});
}

}  // namespace halvo
