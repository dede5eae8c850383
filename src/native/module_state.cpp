// Per-interpreter module state: set up when a module is executed, visited by
// the garbage collector, emptied when the module goes away.
#include "module_state.h"

#include <new>

namespace halvo {

namespace {

// `module_name.attribute`, or empty with the exception set.
OwnedRef import_attribute(const char* module_name, const char* attribute) noexcept {
    OwnedRef module(PyImport_ImportModule(module_name));
    return OwnedRef(module ? PyObject_GetAttrString(module.get(), attribute) : nullptr);
}

constexpr const char* kStopNames[kBatchStopCount] = {"end", "incomplete", "not_row", "short_row", "full"};

}  // namespace

bool ModuleState::init() noexcept {
    // Dates and times cannot be made without the datetime C interface.
    datetime_capsule = import_attribute("datetime", "datetime_CAPI");
    if (!datetime_capsule) {
        return false;
    }
    datetime_api = PyCapsule_GetPointer(datetime_capsule.get(), "datetime.datetime_CAPI");
    if (datetime_api == nullptr) {
        return false;
    }
    // Without the decimal module, numerics decode to plain integers; any
    // other failure (no memory, an interruption) fails the import.
    decimal_type = import_attribute("decimal", "Decimal");
    if (!decimal_type) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
    }
    codecs_lookup = import_attribute("codecs", "lookup");
    if (!codecs_lookup) {
        return false;
    }
    for (int i = 0; i < kBatchStopCount; ++i) {
        stop_names[i] = OwnedRef(PyUnicode_InternFromString(kStopNames[i]));
        if (!stop_names[i]) {
            return false;
        }
    }
    return true;
}

int ModuleState::traverse(visitproc visit, void* arg) const noexcept {
    Py_VISIT(datetime_capsule.get());
    Py_VISIT(decimal_type.get());
    Py_VISIT(codecs_lookup.get());
    Py_VISIT(interval_class.get());
    Py_VISIT(timetz_function.get());
    Py_VISIT(decoder_type.get());
    Py_VISIT(arrow_batch_type.get());
    return codec_cache.traverse(visit, arg);
}

void ModuleState::clear() noexcept {
    datetime_api = nullptr;
    datetime_capsule.reset();
    decimal_type.reset();
    codecs_lookup.reset();
    interval_class.reset();
    timetz_function.reset();
    codec_cache.clear();
    for (OwnedRef& name : stop_names) {
        name.reset();
    }
    decoder_type.reset();
    arrow_batch_type.reset();
}

int module_state_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    // The state is absent while the module is being created.
    if (PyModule_GetState(module) == nullptr) {
        return 0;
    }
    return module_state(module).traverse(visit, arg);
}

int module_state_clear(PyObject* module) noexcept {
    if (PyModule_GetState(module) != nullptr) {
        module_state(module).clear();
    }
    return 0;
}

void module_state_free(void* module) noexcept {
    module_state_clear(static_cast<PyObject*>(module));
}

int module_state_exec(PyObject* module) noexcept {
    // The interpreter hands out zeroed memory; the state's members are
    // constructed in it. Their destructors are never run: clear() releases
    // everything they hold.
    ModuleState* state = new (PyModule_GetState(module)) ModuleState();
    return state->init() ? 0 : -1;
}

}  // namespace halvo
