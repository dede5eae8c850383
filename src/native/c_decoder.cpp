// The module c_decoder: the compiled row decoder, a type built once from a
// result's field metadata (validated and copied, codecs resolved, one plan
// per field) that decodes any number of rows and batches.
#include <new>

#include "module_state.h"
#include "py_owned.h"
#include "row_location.h"
#include "row_objects.h"

namespace halvo {
namespace {

struct CompiledDecoder {
    PyObject_HEAD
    OwnedRef module;  // keeps the module state the plan refers to alive
    RowPlan plan;     // never changed once built: decodes may run re-entrantly
    OwnedRef char_enc;
    OwnedRef client_enc;
};

CompiledDecoder* as_decoder(PyObject* self) noexcept {
    return reinterpret_cast<CompiledDecoder*>(self);
}

extern PyModuleDef c_decoder_module;

PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "CompiledDecoder() takes no keyword arguments");
        return nullptr;
    }
    RowMetadata metadata;
    if (!PyArg_ParseTuple(args, "OOOOOOiiiiss:CompiledDecoder", &metadata.py_field_type,
                          &metadata.py_field_size, &metadata.py_field_trueSize, &metadata.py_field_offset,
                          &metadata.py_field_fixedSize, &metadata.py_field_physField, &metadata.numFields,
                          &metadata.nullsAllowed, &metadata.fixedFieldsSize, &metadata.numVaryingFields,
                          &metadata.char_enc, &metadata.client_enc) ||
        !metadata.check()) {
        return nullptr;
    }
    PyObject* module = PyType_GetModuleByDef(type, &c_decoder_module);
    if (module == nullptr) {
        return nullptr;
    }
    OwnedRef self(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    // The members are constructed in the zeroed memory tp_alloc gives; the
    // deallocator destroys them, also after a failed build.
    CompiledDecoder* decoder = new (as_decoder(self.get())) CompiledDecoder;
    decoder->module = OwnedRef::borrow(module);
    decoder->char_enc = OwnedRef::borrow(PyTuple_GET_ITEM(args, 10));
    decoder->client_enc = OwnedRef::borrow(PyTuple_GET_ITEM(args, 11));
    if (!decoder->plan.build(module_state(module), metadata)) {
        return nullptr;
    }
    return self.release();
}

void decoder_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    as_decoder(self)->~CompiledDecoder();
    type->tp_free(self);
    Py_DECREF(type);
}

int decoder_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    const CompiledDecoder* decoder = as_decoder(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(decoder->module.get());
    return decoder->plan.traverse(visit, arg);
}

PyObject* decoder_row(PyObject* self, PyObject* data) noexcept {
    const RowPlan& plan = as_decoder(self)->plan;
    BufferView view;
    if (!view.acquire(data)) {
        return nullptr;
    }
    const RowBytes row{view.data(), view.size()};
    if (row.size < plan.bitmap_length()) {
        PyErr_Format(PyExc_ValueError, "data too short for bitmap: %lld bytes of row data, the bitmap needs %lld",
                     static_cast<long long>(row.size), static_cast<long long>(plan.bitmap_length()));
        return nullptr;
    }
    VaryingOffsets varying;
    return decode_row_objects(plan, row, varying);
}

PyObject* decoder_batch(PyObject* self, PyObject* data) noexcept {
    const RowPlan& plan = as_decoder(self)->plan;
    BufferView view;
    if (!view.acquire(data)) {
        return nullptr;
    }
    const RowBytes stream{view.data(), view.size()};
    RowFraming framing;
    if (!framing.scan(stream, plan.bitmap_length(), INT64_MAX)) {
        return PyErr_NoMemory();
    }
    OwnedRef rows(decode_batch_objects(plan, stream, framing));
    if (!rows) {
        return nullptr;
    }
    OwnedRef consumed(PyLong_FromLongLong(framing.end()));
    if (!consumed) {
        return nullptr;
    }
    PyObject* stop = plan.state().stop_names[static_cast<int>(framing.stop())].get();
    return PyTuple_Pack(3, rows.get(), consumed.get(), stop);
}

PyObject* decoder_repr(PyObject* self) noexcept {
    const CompiledDecoder* decoder = as_decoder(self);
    return PyUnicode_FromFormat("<%s: %zd fields, char_enc=%R, client_enc=%R>", Py_TYPE(self)->tp_name,
                                decoder->plan.field_count(), decoder->char_enc.get(), decoder->client_enc.get());
}

PyObject* get_num_fields(PyObject* self, void*) noexcept {
    return PyLong_FromSsize_t(as_decoder(self)->plan.field_count());
}
PyObject* get_char_enc(PyObject* self, void*) noexcept {
    return Py_NewRef(as_decoder(self)->char_enc.get());
}
PyObject* get_client_enc(PyObject* self, void*) noexcept {
    return Py_NewRef(as_decoder(self)->client_enc.get());
}

PyDoc_STRVAR(row_doc,
             "row($self, data, /)\n--\n\n"
             "The values of one row, given its row data (any contiguous buffer): a list with one\n"
             "value per field, None for a null field or one that cannot be converted. ValueError\n"
             "when the data is shorter than the null bitmap.");
PyDoc_STRVAR(batch_doc,
             "batch($self, data, /)\n--\n\n"
             "Decodes the whole row messages at the front of `data` and returns (rows, consumed,\n"
             "stop): the rows decoded, the bytes their messages take, and why decoding stopped\n"
             "there: 'end' (every byte consumed), 'incomplete' (a row message that has not fully\n"
             "arrived), 'not_row' (a message of another type) or 'short_row' (a whole row message\n"
             "too short for its null bitmap, which stays unconsumed).");

PyMethodDef decoder_methods[] = {
    {"row", decoder_row, METH_O, row_doc},
    {"batch", decoder_batch, METH_O, batch_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef decoder_getset[] = {
    {"num_fields", get_num_fields, nullptr, PyDoc_STR("The number of fields in a row."), nullptr},
    {"char_enc", get_char_enc, nullptr, PyDoc_STR("The codec of the text fields but codes 25 and 26."), nullptr},
    {"client_enc", get_client_enc, nullptr, PyDoc_STR("The codec of the text fields of codes 25 and 26."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyDoc_STRVAR(decoder_doc,
             "CompiledDecoder(py_field_type, py_field_size, py_field_trueSize, py_field_offset,\n"
             "                py_field_fixedSize, py_field_physField, numFields, nullsAllowed,\n"
             "                fixedFieldsSize, numVaryingFields, char_enc, client_enc, /)\n"
             "--\n\n"
             "A row decoder compiled once from a result's field metadata, with the arguments of\n"
             "c_ext.process_tavix_row after the data: the metadata is checked and copied, the\n"
             "codecs resolved and each field planned, so that every row() and batch() only\n"
             "decodes. Immutable, and safe to share between threads.");

PyType_Slot decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decoder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(decoder_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(decoder_repr)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_getset, decoder_getset},
    {Py_tp_doc, const_cast<char*>(decoder_doc)},
    {0, nullptr},
};

PyType_Spec decoder_spec = {
    "halvo_raderare.c_decoder.CompiledDecoder",
    sizeof(CompiledDecoder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    decoder_slots,
};

int c_decoder_exec(PyObject* module) noexcept {
    if (module_state_exec(module) != 0) {
        return -1;
    }
    PyObject* type = PyType_FromModuleAndSpec(module, &decoder_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    module_state(module).decoder_type = OwnedRef(type);
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type));
}

PyModuleDef_Slot c_decoder_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(c_decoder_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyDoc_STRVAR(c_decoder_doc,
             "The compiled row decoder of the halvo_raderare driver (CompiledDecoder). Its pure-Python\n"
             "twin is halvo_raderare.fallback_decoder.");

PyModuleDef c_decoder_module = {
    PyModuleDef_HEAD_INIT,
    "c_decoder",
    c_decoder_doc,
    sizeof(ModuleState),
    nullptr,
    c_decoder_slots,
    module_state_traverse,
    module_state_clear,
    module_state_free,
};

}  // namespace
}  // namespace halvo

PyMODINIT_FUNC PyInit_c_decoder(void) {
    return PyModuleDef_Init(&halvo::c_decoder_module);
}
