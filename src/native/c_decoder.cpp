// The module c_decoder: the compiled row decoder, a type built once from a
// result's field metadata (validated and copied, codecs resolved, one plan
// per field) that decodes any number of rows and batches into Python objects
// or Arrow columns; and the two types that hand Arrow columns to consumers
// through the Arrow PyCapsule interface.
#include <cerrno>
#include <new>

#include "arrow_batch.h"
#include "module_state.h"
#include "py_owned.h"
#include "row_columns.h"
#include "row_location.h"
#include "row_objects.h"

namespace halvo {
namespace {

struct CompiledDecoder {
    // PyObject_HEAD comes first, so as_decoder can cast a PyObject* to this struct.
    PyObject_HEAD
    OwnedRef module;  // keeps the module state the plan refers to alive
    RowPlan plan;     // never changed once built: decodes may run re-entrantly
    // The str passed as char_enc, kept so the getter and repr return that very object.
    OwnedRef char_enc;
    // The str passed as client_enc, kept for the same reason.
    OwnedRef client_enc;
    OwnedRef names;   // a tuple of one str per field, or None
};

CompiledDecoder* as_decoder(PyObject* self) noexcept {
    return reinterpret_cast<CompiledDecoder*>(self);
}

// Declared ahead because decoder_new and stream_new find their module through this definition.
extern PyModuleDef c_decoder_module;

// The column names given to the decoder: a tuple of `count` str, or None.
OwnedRef column_names(PyObject* names, int count) noexcept {
    // Absent or None yields a new reference to None, which the names getter then returns.
    if (names == nullptr || names == Py_None) {
        return OwnedRef::borrow(Py_None);
    }
    // Any sequence is accepted and copied into a tuple, so later changes to the caller's list
    // cannot reach the decoder.
    OwnedRef tuple(PySequence_Tuple(names));
    if (!tuple) {
        return tuple;
    }
    // For example, 2 names for 3 fields raise ValueError saying "2 names for 3 fields".
    if (PyTuple_GET_SIZE(tuple.get()) != count) {
        PyErr_Format(PyExc_ValueError, "names must give one name per field: %zd names for %d fields",
                     PyTuple_GET_SIZE(tuple.get()), count);
        return OwnedRef();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Checked item by item, so the message names the index of the first non-str.
        if (!PyUnicode_Check(PyTuple_GET_ITEM(tuple.get(), i))) {
            PyErr_Format(PyExc_TypeError, "names[%zd] must be a str, not %.100s", i,
                         Py_TYPE(PyTuple_GET_ITEM(tuple.get(), i))->tp_name);
            return OwnedRef();
        }
    }
    return tuple;
}

PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* names = nullptr;
    // The only keyword accepted is names: the dict's size must be 1 when names is present and 0
    // otherwise, so names=..., foo=... (size 2) or foo=... alone (size 1, no names) raise
    // TypeError.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        names = PyDict_GetItemString(kwargs, "names");  // borrowed
        if (PyDict_GET_SIZE(kwargs) != (names != nullptr ? 1 : 0)) {
            PyErr_SetString(PyExc_TypeError, "CompiledDecoder() takes no keyword arguments but names");
            return nullptr;
        }
    }
    RowMetadata metadata;
    // Six objects, four ints and two strings, all positional; the two strings arrive as UTF-8
    // pointers into the argument str objects.
    if (!PyArg_ParseTuple(args, "OOOOOOiiiiss:CompiledDecoder", &metadata.py_field_type,
                          &metadata.py_field_size, &metadata.py_field_trueSize, &metadata.py_field_offset,
                          &metadata.py_field_fixedSize, &metadata.py_field_physField, &metadata.numFields,
                          &metadata.nullsAllowed, &metadata.fixedFieldsSize, &metadata.numVaryingFields,
                          &metadata.char_enc, &metadata.client_enc) ||
        !metadata.check()) {
        return nullptr;
    }
    // The module is reached through the heap type, which PyType_FromModuleAndSpec bound to it.
    PyObject* module = PyType_GetModuleByDef(type, &c_decoder_module);
    if (module == nullptr) {
        return nullptr;
    }
    // Names are checked before the object is allocated, so a bad names argument allocates nothing.
    OwnedRef name_tuple = column_names(names, metadata.numFields);
    if (!name_tuple) {
        return nullptr;
    }
    // Held in an OwnedRef so every early return below drops the object and runs decoder_dealloc.
    OwnedRef self(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    // The members are constructed in the zeroed memory tp_alloc gives; the
    // deallocator destroys them, also after a failed build.
    CompiledDecoder* decoder = new (as_decoder(self.get())) CompiledDecoder;
    decoder->module = OwnedRef::borrow(module);
    // Items 10 and 11 of the argument tuple are the str objects parsed as char_enc and client_enc;
    // holding them also keeps their UTF-8 data alive with the decoder.
    decoder->char_enc = OwnedRef::borrow(PyTuple_GET_ITEM(args, 10));
    decoder->client_enc = OwnedRef::borrow(PyTuple_GET_ITEM(args, 11));
    decoder->names = std::move(name_tuple);
    // A failed build leaves an exception set; returning drops `self`, whose deallocator destroys
    // the partly built plan.
    if (!decoder->plan.build(module_state(module), metadata)) {
        return nullptr;
    }
    // Done here, before the decoder can be shared, so the plan stays constant for every later
    // decode.
    decoder->plan.prepare_for_columns();
    return self.release();
}

void decoder_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before the members are destroyed so a collection cannot traverse a half-destroyed
    // plan.
    PyObject_GC_UnTrack(self);
    as_decoder(self)->~CompiledDecoder();
    type->tp_free(self);
    // Instances of a heap type hold a reference to it, released last, after the memory is freed.
    Py_DECREF(type);
}

int decoder_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    const CompiledDecoder* decoder = as_decoder(self);
    // Heap-type instances must visit their type; the plan reports the Python objects it holds
    // itself.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(decoder->module.get());
    Py_VISIT(decoder->names.get());
    return decoder->plan.traverse(visit, arg);
}

PyObject* decoder_row(PyObject* self, PyObject* data) noexcept {
    const RowPlan& plan = as_decoder(self)->plan;
    BufferView view;
    if (!view.acquire(data)) {
        return nullptr;
    }
    const RowBytes row{view.data(), view.size()};
    // The row must hold at least the null bitmap before any field is read: 2 bytes of data against
    // a 3-byte bitmap raise ValueError.
    if (row.size < plan.bitmap_length()) {
        PyErr_Format(PyExc_ValueError, "data too short for bitmap: %lld bytes of row data, the bitmap needs %lld",
                     static_cast<long long>(row.size), static_cast<long long>(plan.bitmap_length()));
        return nullptr;
    }
    // Per-call scratch state, so the shared, constant plan can serve several decodes at once.
    VaryingOffsets varying;
    return decode_row_objects(plan, row, varying);
}

PyObject* decoder_batch(PyObject* self, PyObject* data) noexcept {
    const RowPlan& plan = as_decoder(self)->plan;
    BufferView view;
    if (!view.acquire(data)) {
        return nullptr;
    }
    ObjectBatch batch;
    // On false an exception is already set.
    if (!decode_batch_objects(plan, {view.data(), view.size()}, false, batch)) {
        return nullptr;
    }
    OwnedRef consumed(PyLong_FromLongLong(batch.consumed));
    if (!consumed) {
        return nullptr;
    }
    // Stop names are module-owned str objects indexed by the stop reason; PyTuple_Pack takes its
    // own references, so the borrowed pointer suffices.
    PyObject* stop = plan.state().stop_names[static_cast<int>(batch.stop)].get();
    return PyTuple_Pack(3, batch.rows.get(), consumed.get(), stop);
}

// ---------------------------------------------------------------------------
// ArrowBatch: the columns of one batch, handed out through the Arrow
// PyCapsule interface as a struct array whose children are the columns.

struct ArrowBatchObject {
    PyObject_HEAD
    BatchData* data;  // one reference
};

BatchData* batch_data(PyObject* self) noexcept {
    return reinterpret_cast<ArrowBatchObject*>(self)->data;
}

// A new ArrowBatch holding `data` (whose reference it takes over).
PyObject* new_arrow_batch(const ModuleState& state, BatchData*& data) noexcept {
    // Taken from module state, since the type forbids instantiation from Python.
    auto* type = reinterpret_cast<PyTypeObject*>(state.arrow_batch_type.get());
    PyObject* self = type->tp_alloc(type, 0);
    // The reference moves only on success: `data` is nulled so the caller does not drop it too; on
    // failure the caller still holds it.
    if (self != nullptr) {
        reinterpret_cast<ArrowBatchObject*>(self)->data = data;
        data = nullptr;
    }
    return self;
}

void arrow_batch_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (BatchData* data = batch_data(self)) {
        // Drops only this object's reference; exported arrays keep the columns alive after the
        // object is gone.
        data->drop_reference();
    }
    // Not a GC type: it holds no Python objects, so there is no untrack and no traverse.
    type->tp_free(self);
    Py_DECREF(type);
}

void schema_capsule_destructor(PyObject* capsule) noexcept {
    // The name must match the one given when the capsule was made for the pointer to come back.
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (schema != nullptr) {
        release_if_owned(schema);  // unless a consumer took it
        // The struct was raw-allocated by schema_capsule and is freed whether or not a consumer
        // moved its contents out.
        PyMem_RawFree(schema);
    }
}

void array_capsule_destructor(PyObject* capsule) noexcept {
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (array != nullptr) {
        release_if_owned(array);
        PyMem_RawFree(array);
    }
}

// A capsule "arrow_schema" of the batch's schema.
PyObject* schema_capsule(const BatchData& data) noexcept {
    auto* schema = static_cast<ArrowSchema*>(PyMem_RawCalloc(1, sizeof(ArrowSchema)));
    // export_schema leaves the struct released on failure, so only its memory is freed;
    // PyMem_RawFree ignores a null schema, and either failure is reported as MemoryError.
    if (schema == nullptr || !data.export_schema(schema)) {
        PyMem_RawFree(schema);
        return PyErr_NoMemory();
    }
    PyObject* capsule = PyCapsule_New(schema, "arrow_schema", schema_capsule_destructor);
    // Without a capsule no destructor will ever run, so the schema is released and freed here.
    if (capsule == nullptr) {
        release_if_owned(schema);
        PyMem_RawFree(schema);
    }
    return capsule;
}

PyObject* arrow_batch_schema(PyObject* self, PyObject*) noexcept {
    // A fresh export per call, each with its own string copies.
    return schema_capsule(*batch_data(self));
}

PyObject* arrow_batch_array(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"requested_schema", nullptr};
    PyObject* requested_schema = Py_None;
    // A requested schema is ignored, as the protocol allows: the batch has one schema.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_array__", const_cast<char**>(keywords),
                                     &requested_schema)) {
        return nullptr;
    }
    // The schema capsule is made first; if a later step fails, dropping it runs its destructor.
    OwnedRef schema(schema_capsule(*batch_data(self)));
    if (!schema) {
        return nullptr;
    }
    auto* array = static_cast<ArrowArray*>(PyMem_RawCalloc(1, sizeof(ArrowArray)));
    // export_array gives every node its own batch reference, so the capsule may outlive this
    // ArrowBatch.
    if (array == nullptr || !batch_data(self)->export_array(array)) {
        PyMem_RawFree(array);
        return PyErr_NoMemory();
    }
    OwnedRef capsule(PyCapsule_New(array, "arrow_array", array_capsule_destructor));
    if (!capsule) {
        release_if_owned(array);
        PyMem_RawFree(array);
        return nullptr;
    }
    // PyTuple_Pack takes its own references; if it fails, the OwnedRefs drop both capsules and
    // their destructors release the exports.
    return PyTuple_Pack(2, schema.get(), capsule.get());
}

PyObject* arrow_batch_num_rows(PyObject* self, void*) noexcept {
    return PyLong_FromLongLong(batch_data(self)->rows);
}

PyObject* arrow_batch_num_columns(PyObject* self, void*) noexcept {
    return PyLong_FromLongLong(batch_data(self)->column_count());
}

Py_ssize_t arrow_batch_length(PyObject* self) noexcept {
    // len(batch) is the row count.
    return static_cast<Py_ssize_t>(batch_data(self)->rows);
}

PyObject* arrow_batch_repr(PyObject* self) noexcept {
    const BatchData& data = *batch_data(self);
    return PyUnicode_FromFormat("<%s: %lld rows, %lld columns>", Py_TYPE(self)->tp_name,
                                static_cast<long long>(data.rows), static_cast<long long>(data.column_count()));
}

PyDoc_STRVAR(arrow_schema_doc,
             "__arrow_c_schema__($self, /)\n--\n\n"
             "The batch's schema, a struct of one field per column, as a capsule \"arrow_schema\".");
PyDoc_STRVAR(arrow_array_doc,
             "__arrow_c_array__($self, /, requested_schema=None)\n--\n\n"
             "The batch as a struct array whose children are the columns: a pair of capsules\n"
             "(\"arrow_schema\", \"arrow_array\"). `requested_schema` is ignored. Each call exports\n"
             "anew; the columns are shared, never copied.");

// Keyword methods are cast through void (*)() so the compiler accepts a three-argument function as
// a PyCFunction; METH_KEYWORDS tells Python its real signature.
PyMethodDef arrow_batch_methods[] = {
    {"__arrow_c_schema__", arrow_batch_schema, METH_NOARGS, arrow_schema_doc},
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_batch_array)),
     METH_VARARGS | METH_KEYWORDS, arrow_array_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef arrow_batch_getset[] = {
    {"num_rows", arrow_batch_num_rows, nullptr, PyDoc_STR("The number of rows in the batch."), nullptr},
    {"num_columns", arrow_batch_num_columns, nullptr, PyDoc_STR("The number of columns: one per field."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyDoc_STRVAR(arrow_batch_doc,
             "The rows of a batch as Arrow columns, one per field, made by CompiledDecoder.arrow_batch.\n"
             "Consumers take it through the Arrow PyCapsule interface: pyarrow.record_batch(batch),\n"
             "polars.DataFrame(batch), duckdb.sql('from batch').");

PyType_Slot arrow_batch_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(arrow_batch_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(arrow_batch_repr)},
    {Py_tp_methods, arrow_batch_methods},
    {Py_tp_getset, arrow_batch_getset},
    {Py_sq_length, reinterpret_cast<void*>(arrow_batch_length)},
    {Py_tp_doc, const_cast<char*>(arrow_batch_doc)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION leaves CompiledDecoder.arrow_batch as the only maker of these objects; no
// GC flag, as they hold no Python references.
PyType_Spec arrow_batch_spec = {
    "halvo_raderare.c_decoder.ArrowBatch",
    sizeof(ArrowBatchObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    arrow_batch_slots,
};

// ---------------------------------------------------------------------------
// ArrowBatchStream: a Python iterator of ArrowBatch objects handed out as an
// Arrow C stream. The consumer may call the stream's callbacks from any
// thread, without the interpreter lock: each takes the lock to run the
// iterator.

struct StreamState {
    PyObject* iterator;        // strong; used only with the lock held
    PyObject* batch_type;      // strong: the ArrowBatch type of the module
    BatchData* schema_source;  // one reference: the schema of every batch
    char* last_error;          // raw-allocated
};

// The previous message is freed first; if the copy cannot be allocated, last_error stays null and
// get_last_error returns null.
void set_stream_error(StreamState& state, const char* text) noexcept {
    PyMem_RawFree(state.last_error);
    const size_t length = std::strlen(text);
    state.last_error = static_cast<char*>(PyMem_RawMalloc(length + 1));
    if (state.last_error != nullptr) {
        std::memcpy(state.last_error, text, length + 1);
    }
}

// Records the pending exception as the stream's last error, and clears it.
void take_stream_error(StreamState& state) noexcept {
    // Takes the pending exception, clearing the indicator, and formats it as type name and
    // message, e.g. "ValueError: bad row"; if formatting or UTF-8 conversion fails, a fixed
    // message is used.
    PyObject* error = PyErr_GetRaisedException();
    OwnedRef owned(error);
    OwnedRef text(error != nullptr ? PyUnicode_FromFormat("%s: %S", Py_TYPE(error)->tp_name, error) : nullptr);
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    set_stream_error(state, utf8 != nullptr ? utf8 : "the row stream failed");
    // Clears any error raised while formatting, so no exception is left pending when the lock is
    // given back.
    PyErr_Clear();
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
    auto* state = static_cast<StreamState*>(stream->private_data);
    // Runs without the interpreter lock: the schema is built from the batch data's raw memory
    // alone, the same for every call.
    if (!state->schema_source->export_schema(out)) {
        set_stream_error(*state, "out of memory");
        return ENOMEM;
    }
    return 0;
}

// The next batch, exported into `out`; 0, or an errno value with the
// stream's last error set. Takes the interpreter lock: every Python object it
// touches, the batch included, is let go before the lock is.
int next_batch(StreamState& state, ArrowArray* out) noexcept {
    // A null iterator yields no item and no exception, which reads as the end of the stream.
    OwnedRef item(state.iterator != nullptr ? PyIter_Next(state.iterator) : nullptr);
    if (!item) {
        if (PyErr_Occurred()) {
            take_stream_error(state);
            return EIO;
        }
        // A released `out` with status 0 is how an Arrow stream signals its end.
        out->release = nullptr;  // the end of the stream
        return 0;
    }
    // An exact type check: only this module's ArrowBatch has the layout batch_data reads.
    if (Py_TYPE(item.get()) != reinterpret_cast<PyTypeObject*>(state.batch_type)) {
        PyErr_Format(PyExc_TypeError, "the row stream gave a %.100s, not an ArrowBatch", Py_TYPE(item.get())->tp_name);
        take_stream_error(state);
        return EINVAL;
    }
    const BatchData& batch = *batch_data(item.get());
    // A consumer reads the schema once and expects every array to match it, so names, types and
    // nesting must agree with the schema batch.
    if (!batch.same_schema(*state.schema_source)) {
        PyErr_SetString(PyExc_TypeError, "the row stream gave a batch whose columns are not the stream's schema");
        take_stream_error(state);
        return EINVAL;
    }
    // The exported nodes take their own batch references, so `item` can be dropped at the end of
    // this function, still under the lock.
    if (!batch_data(item.get())->export_array(out)) {
        set_stream_error(state, "out of memory");
        return ENOMEM;
    }
    return 0;
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
    auto* state = static_cast<StreamState*>(stream->private_data);
    // PyGILState_Ensure works whether or not the calling thread already holds the lock.
    const PyGILState_STATE gil = PyGILState_Ensure();
    // next_batch is a separate function so that its OwnedRef is destroyed before the lock is
    // released.
    const int status = next_batch(*state, out);
    PyGILState_Release(gil);
    return status;
}

const char* stream_get_last_error(ArrowArrayStream* stream) noexcept {
    // Needs no lock: it returns raw memory, valid until the next error or the stream's release.
    return static_cast<StreamState*>(stream->private_data)->last_error;
}

void stream_release(ArrowArrayStream* stream) noexcept {
    auto* state = static_cast<StreamState*>(stream->private_data);
    const PyGILState_STATE gil = PyGILState_Ensure();
    // The Python references are dropped under the lock; the batch reference and raw memory are
    // freed after it, as they need none.
    Py_XDECREF(state->iterator);
    Py_XDECREF(state->batch_type);
    PyGILState_Release(gil);
    state->schema_source->drop_reference();
    PyMem_RawFree(state->last_error);
    PyMem_RawFree(state);
    // Marks the stream released, as the stream protocol requires.
    stream->release = nullptr;
}

void stream_capsule_destructor(PyObject* capsule) noexcept {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream != nullptr) {
        // A stream the consumer moved out has release nullptr; then only the struct's memory is
        // freed here.
        if (stream->release != nullptr) {
            stream->release(stream);
        }
        PyMem_RawFree(stream);
    }
}

struct ArrowBatchStreamObject {
    PyObject_HEAD
    OwnedRef schema_batch;  // an ArrowBatch whose schema every batch has
    OwnedRef iterator;      // empty once the stream was handed out
};

ArrowBatchStreamObject* as_stream(PyObject* self) noexcept {
    return reinterpret_cast<ArrowBatchStreamObject*>(self);
}

PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // schema and batches may also be passed by keyword.
    static const char* const keywords[] = {"schema", "batches", nullptr};
    PyObject* schema;
    PyObject* batches;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:ArrowBatchStream", const_cast<char**>(keywords), &schema,
                                     &batches)) {
        return nullptr;
    }
    PyObject* module = PyType_GetModuleByDef(type, &c_decoder_module);
    if (module == nullptr) {
        return nullptr;
    }
    // Exact type, so batch_data can read the object; the schema batch is used only for its
    // columns' schema.
    if (Py_TYPE(schema) != reinterpret_cast<PyTypeObject*>(module_state(module).arrow_batch_type.get())) {
        PyErr_Format(PyExc_TypeError, "schema must be an ArrowBatch, not %.100s", Py_TYPE(schema)->tp_name);
        return nullptr;
    }
    // The iterator is made now, so a non-iterable `batches` fails here rather than when a consumer
    // reads.
    OwnedRef iterator(PyObject_GetIter(batches));
    if (!iterator) {
        return nullptr;
    }
    OwnedRef self(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    // Constructs the OwnedRef members in the zeroed memory tp_alloc gives; stream_dealloc destroys
    // them.
    ArrowBatchStreamObject* stream = new (as_stream(self.get())) ArrowBatchStreamObject;
    stream->schema_batch = OwnedRef::borrow(schema);
    stream->iterator = std::move(iterator);
    return self.release();
}

void stream_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before the members are destroyed, so a collection cannot visit them
    // half-destroyed.
    PyObject_GC_UnTrack(self);
    as_stream(self)->~ArrowBatchStreamObject();
    type->tp_free(self);
    Py_DECREF(type);
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // Heap-type instances must visit their type.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_stream(self)->schema_batch.get());
    Py_VISIT(as_stream(self)->iterator.get());
    return 0;
}

int stream_clear(PyObject* self) noexcept {
    // Clears only the iterator; schema_batch stays, so __arrow_c_schema__ still works while
    // __arrow_c_stream__ then reports the stream as consumed.
    as_stream(self)->iterator.reset();
    return 0;
}

PyObject* stream_schema(PyObject* self, PyObject*) noexcept {
    // schema_batch lives as long as the object, so this works before and after the stream is
    // taken.
    return schema_capsule(*batch_data(as_stream(self)->schema_batch.get()));
}

PyObject* stream_export(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const keywords[] = {"requested_schema", nullptr};
    PyObject* requested_schema = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__", const_cast<char**>(keywords),
                                     &requested_schema)) {
        return nullptr;
    }
    ArrowBatchStreamObject* object = as_stream(self);
    // The iterator is moved into the exported stream below, so a second call finds it empty.
    if (!object->iterator) {
        PyErr_SetString(PyExc_ValueError, "the stream was already consumed: a row stream can be read once");
        return nullptr;
    }
    auto* state = static_cast<StreamState*>(PyMem_RawCalloc(1, sizeof(StreamState)));
    auto* stream = static_cast<ArrowArrayStream*>(PyMem_RawCalloc(1, sizeof(ArrowArrayStream)));
    // Both allocations are tried and both freed if either failed; PyMem_RawFree ignores nullptr.
    if (state == nullptr || stream == nullptr) {
        PyMem_RawFree(state);
        PyMem_RawFree(stream);
        return PyErr_NoMemory();
    }
    state->schema_source = batch_data(object->schema_batch.get());
    // The stream takes its own batch reference, so it can outlive both this object and the schema
    // ArrowBatch.
    state->schema_source->add_reference();
    // The schema batch's type, which stream_new checked is the module's ArrowBatch type;
    // next_batch compares each item against it.
    state->batch_type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(object->schema_batch.get())));
    // The iterator reference moves to the stream, leaving this object consumed.
    state->iterator = object->iterator.release();
    *stream = ArrowArrayStream{stream_get_schema, stream_get_next, stream_get_last_error, stream_release, state};
    PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", stream_capsule_destructor);
    if (capsule == nullptr) {
        // Without a capsule the stream is released here; the iterator does not return to the
        // object, so it stays consumed. The PyGILState_Ensure inside stream_release nests under
        // the lock already held.
        stream_release(stream);
        PyMem_RawFree(stream);
    }
    return capsule;
}

PyDoc_STRVAR(stream_schema_doc,
             "__arrow_c_schema__($self, /)\n--\n\n"
             "The schema of every batch of the stream, as a capsule \"arrow_schema\".");
PyDoc_STRVAR(stream_export_doc,
             "__arrow_c_stream__($self, /, requested_schema=None)\n--\n\n"
             "The stream as a capsule \"arrow_array_stream\"; it can be taken once. `requested_schema`\n"
             "is ignored.");

PyMethodDef stream_methods[] = {
    {"__arrow_c_schema__", stream_schema, METH_NOARGS, stream_schema_doc},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_export)),
     METH_VARARGS | METH_KEYWORDS, stream_export_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(stream_doc,
             "ArrowBatchStream(schema, batches)\n--\n\n"
             "An Arrow stream of the ArrowBatch objects that the iterable `batches` gives, all with\n"
             "the schema of the ArrowBatch `schema`. Consumable once, through __arrow_c_stream__:\n"
             "pyarrow.RecordBatchReader.from_stream(stream), polars.DataFrame(stream),\n"
             "duckdb.sql('from stream').");

PyType_Slot stream_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_methods, stream_methods},
    {Py_tp_doc, const_cast<char*>(stream_doc)},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    "halvo_raderare.c_decoder.ArrowBatchStream",
    sizeof(ArrowBatchStreamObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    stream_slots,
};

// ---------------------------------------------------------------------------

// Parses (data, /, max_rows=None) into the data and a row limit (INT64_MAX
// for none); false with an exception set.
bool parse_data_and_row_limit(PyObject* args, PyObject* kwargs, const char* format, PyObject*& data,
                              int64_t& max_rows) noexcept {
    // The empty keyword name makes `data` positional-only; max_rows may be given either way.
    static const char* const keywords[] = {"", "max_rows", nullptr};
    PyObject* max_rows_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &data, &max_rows_object)) {
        return false;
    }
    max_rows = INT64_MAX;
    if (max_rows_object != Py_None) {
        const long long limit = PyLong_AsLongLong(max_rows_object);
        // -1 with an exception pending means the conversion failed, as for an overflow or a
        // non-integer.
        if (limit == -1 && PyErr_Occurred()) {
            return false;
        }
        // Zero and negative limits are refused: max_rows=0 raises ValueError.
        if (limit < 1) {
            PyErr_Format(PyExc_ValueError, "max_rows must be at least 1, not %lld", limit);
            return false;
        }
        max_rows = limit;
    }
    return true;
}

PyObject* decoder_frame(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* data;
    int64_t max_rows;
    if (!parse_data_and_row_limit(args, kwargs, "O|O:frame", data, max_rows)) {
        return nullptr;
    }
    const RowPlan& plan = as_decoder(self)->plan;
    BufferView view;
    if (!view.acquire(data)) {
        return nullptr;
    }
    RowFraming framing;
    if (!framing.scan({view.data(), view.size()}, plan.bitmap_length(), max_rows)) {
        // A false scan is reported as MemoryError.
        return PyErr_NoMemory();
    }
    PyObject* stop = plan.state().stop_names[static_cast<int>(framing.stop())].get();
    // Returns (count, end offset, stop): "n" takes a Py_ssize_t, "L" a long long, and "O" adds a
    // reference to the stop str.
    return Py_BuildValue("(nLO)", static_cast<Py_ssize_t>(framing.count()), static_cast<long long>(framing.end()),
                         stop);
}

PyObject* decoder_arrow_batch(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* data;
    int64_t max_rows;
    if (!parse_data_and_row_limit(args, kwargs, "O|O:arrow_batch", data, max_rows)) {
        return nullptr;
    }
    const CompiledDecoder* decoder = as_decoder(self);
    const RowPlan& plan = decoder->plan;
    BufferView view;
    if (!view.acquire(data)) {
        return nullptr;
    }
    ColumnBatch batch;
    // The names tuple or None goes to the column decoder; on false an exception is set.
    if (!decode_batch_columns(plan, decoder->names.get(), {view.data(), view.size()}, max_rows, batch)) {
        return nullptr;
    }
    OwnedRef consumed(PyLong_FromLongLong(batch.consumed));
    // consumed is made first, so the columns are handed to an ArrowBatch only when the result can
    // be built; new_arrow_batch nulls batch.data once it takes the reference.
    OwnedRef result(consumed ? new_arrow_batch(plan.state(), batch.data) : nullptr);
    if (!result) {
        return nullptr;
    }
    PyObject* stop = plan.state().stop_names[static_cast<int>(batch.stop)].get();
    return PyTuple_Pack(3, result.get(), consumed.get(), stop);
}

PyObject* decoder_repr(PyObject* self) noexcept {
    const CompiledDecoder* decoder = as_decoder(self);
    // field_count is a Py_ssize_t, matching %zd.
    return PyUnicode_FromFormat("<%s: %zd fields, char_enc=%R, client_enc=%R>", Py_TYPE(self)->tp_name,
                                decoder->plan.field_count(), decoder->char_enc.get(), decoder->client_enc.get());
}

PyObject* get_num_fields(PyObject* self, void*) noexcept {
    // Each getter returns a new reference to the stored object.
    return PyLong_FromSsize_t(as_decoder(self)->plan.field_count());
}
PyObject* get_char_enc(PyObject* self, void*) noexcept {
    return Py_NewRef(as_decoder(self)->char_enc.get());
}
PyObject* get_client_enc(PyObject* self, void*) noexcept {
    return Py_NewRef(as_decoder(self)->client_enc.get());
}
PyObject* get_names(PyObject* self, void*) noexcept {
    return Py_NewRef(as_decoder(self)->names.get());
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

PyDoc_STRVAR(arrow_batch_method_doc,
             "arrow_batch($self, data, /, max_rows=None)\n--\n\n"
             "Decodes the whole row messages at the front of `data` (at most `max_rows` of them)\n"
             "into Arrow columns and returns (batch, consumed, stop) as batch() does; `batch` is an\n"
             "ArrowBatch, and `stop` may also be 'full': the batch ended before a row for\n"
             "`max_rows`, or because a text column would pass the 2**31 - 1 bytes its offsets\n"
             "address. A value is null exactly where row() gives None. ValueError for a value\n"
             "the column's Arrow type cannot hold exactly.");

PyDoc_STRVAR(frame_doc,
             "frame($self, data, /, max_rows=None)\n--\n\n"
             "The framing of the whole row messages at the front of `data` (at most `max_rows`),\n"
             "without decoding them: (rows, consumed, stop) as batch() says them, `rows` a count.");

PyMethodDef decoder_methods[] = {
    {"frame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_frame)),
     METH_VARARGS | METH_KEYWORDS, frame_doc},
    {"row", decoder_row, METH_O, row_doc},
    {"batch", decoder_batch, METH_O, batch_doc},
    {"arrow_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_arrow_batch)),
     METH_VARARGS | METH_KEYWORDS, arrow_batch_method_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef decoder_getset[] = {
    {"num_fields", get_num_fields, nullptr, PyDoc_STR("The number of fields in a row."), nullptr},
    {"char_enc", get_char_enc, nullptr, PyDoc_STR("The codec of the text fields but codes 25 and 26."), nullptr},
    {"client_enc", get_client_enc, nullptr, PyDoc_STR("The codec of the text fields of codes 25 and 26."), nullptr},
    {"names", get_names, nullptr, PyDoc_STR("The column names of arrow_batch(), or None for field0, field1..."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyDoc_STRVAR(decoder_doc,
             "CompiledDecoder(py_field_type, py_field_size, py_field_trueSize, py_field_offset,\n"
             "                py_field_fixedSize, py_field_physField, numFields, nullsAllowed,\n"
             "                fixedFieldsSize, numVaryingFields, char_enc, client_enc, /, *, names=None)\n"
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

// A GC type because it holds Python references, which decoder_traverse reports.
PyType_Spec decoder_spec = {
    "halvo_raderare.c_decoder.CompiledDecoder",
    sizeof(CompiledDecoder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    decoder_slots,
};

int c_decoder_exec(PyObject* module) noexcept {
    // Module state is set up before any type, since the types are stored in it.
    if (module_state_exec(module) != 0) {
        return -1;
    }
    PyObject* type = PyType_FromModuleAndSpec(module, &decoder_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    // Kept in module state as well as added as a module attribute, PyModule_AddType taking its own
    // reference.
    module_state(module).decoder_type = OwnedRef(type);
    if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type)) != 0) {
        return -1;
    }
    PyObject* batch_type = PyType_FromModuleAndSpec(module, &arrow_batch_spec, nullptr);
    if (batch_type == nullptr) {
        return -1;
    }
    // Must be in module state before any batch is made, since new_arrow_batch and stream_new read
    // it there.
    module_state(module).arrow_batch_type = OwnedRef(batch_type);
    if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(batch_type)) != 0) {
        return -1;
    }
    OwnedRef stream_type(PyType_FromModuleAndSpec(module, &stream_spec, nullptr));
    // The stream type is only added to the module; the local reference is dropped afterwards.
    return stream_type ? PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(stream_type.get())) : -1;
}

PyModuleDef_Slot c_decoder_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(c_decoder_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyDoc_STRVAR(c_decoder_doc,
             "The compiled row decoder of the halvo_raderare driver (CompiledDecoder). Its pure-Python\n"
             "twin is halvo_raderare.fallback_decoder.");

// Multi-phase initialization: m_size reserves a ModuleState per module object, and the traverse,
// clear and free functions manage it.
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
    // Returns the definition; Python then runs the exec slot for each module object it creates.
    return PyModuleDef_Init(&halvo::c_decoder_module);
}
