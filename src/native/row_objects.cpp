// The object path: each located field becomes the Python value of its type
// code's conversion, in field order.
#include "row_objects.h"

#include "calendar.h"
#include "failures.h"
#include "interval.h"
#include "numeric.h"
#include "scalars.h"
#include "text.h"

namespace halvo {

namespace {

// The value of a field whose bytes are present: a new reference, None when a
// guard of the conversion fails, or nullptr with the exception set.
PyObject* convert(const RowPlan& plan, const FieldPlan& field, const FieldBytes& located) noexcept {
    const uint8_t* bytes = located.bytes;
    switch (field.conversion) {
        case Conversion::Float64: return float64_value(bytes);
        case Conversion::Float32: return float32_value(bytes);
        case Conversion::Int8: return int8_value(bytes);
        case Conversion::Int16: return int16_value(bytes);
        case Conversion::Int32: return int32_value(bytes);
        case Conversion::Int64: return int64_value(bytes);
        case Conversion::Bool: return bool_value(bytes);
        case Conversion::Date: return date_value(plan.state(), bytes, field.width);
        case Conversion::Time: return time_value(plan.state(), bytes, field.width);
        case Conversion::Timestamp: return timestamp_value(plan.state(), bytes);
        case Conversion::Numeric: return numeric_value(plan.state(), bytes, field.width, field.parameter);
        case Conversion::Interval: return interval_value(plan.state(), read_time_and_word(bytes, located.length));
        case Conversion::TimeTz: return timetz_value(plan.state(), read_time_and_word(bytes, located.length));
        case Conversion::Text: return plan.codec(field.codec).decode(bytes, located.length);
        case Conversion::PaddedText:
            return padded_text_value(bytes, located.length, field.parameter, plan.codec(field.codec));
        case Conversion::None: break;
    }
    return Py_NewRef(Py_None);
}

PyObject* field_object(const RowPlan& plan, const FieldPlan& field, const FieldBytes& located) noexcept {
    switch (located.state) {
        case FieldBytes::State::None:
            return Py_NewRef(Py_None);
        case FieldBytes::State::Missing:
            // A missing boolean byte is False, not None.
            return Py_NewRef(field.conversion == Conversion::Bool ? Py_False : Py_None);
        case FieldBytes::State::Present:
            break;
    }
    PyObject* value = convert(plan, field, located);
    if (value == nullptr) {
        if (failure_ends_call()) {
            return nullptr;
        }
        PyErr_Clear();  // data that cannot be represented: the field is None
        return Py_NewRef(Py_None);
    }
    return value;
}

}  // namespace

PyObject* decode_row_objects(const RowPlan& plan, RowBytes row, VaryingOffsets& varying) noexcept {
    if (plan.varying_table_length() > 0 && !varying.locate(plan, row)) {
        return PyErr_NoMemory();
    }
    // The list is hidden from the garbage collector while its slots are
    // empty: conversions may run Python code in between.
    OwnedRef values(PyList_New(plan.field_count()));
    if (!values) {
        return nullptr;
    }
    PyObject_GC_UnTrack(values.get());
    const Py_ssize_t planned = plan.planned_count();
    for (Py_ssize_t i = 0; i < planned; ++i) {
        const FieldPlan& field = plan.field(i);
        PyObject* value = field.conversion == Conversion::None
                              ? Py_NewRef(Py_None)
                              : field_object(plan, field, locate_field(field, row, varying));
        if (value == nullptr) {
            return nullptr;  // the list's empty slots are released as such
        }
        PyList_SET_ITEM(values.get(), i, value);
    }
    for (Py_ssize_t i = planned; i < plan.field_count(); ++i) {
        PyList_SET_ITEM(values.get(), i, Py_NewRef(Py_None));
    }
    PyObject_GC_Track(values.get());
    return values.release();
}

bool decode_batch_objects(const RowPlan& plan, RowBytes stream, bool stop_before_short, ObjectBatch& out) noexcept {
    // Messages framed at a time.
    constexpr int64_t kFramingPage = 4096;
    OwnedRef rows(PyList_New(0));
    if (!rows) {
        return false;
    }
    VaryingOffsets varying;
    int64_t position = 0;
    for (;;) {
        RowFraming page;
        const RowBytes rest{stream.data + position, stream.size - position};
        if (!page.scan(rest, plan.bitmap_length(), kFramingPage)) {
            PyErr_NoMemory();
            return false;
        }
        if (stop_before_short && page.stop() == BatchStop::ShortRow) {
            out.consumed = position;
            out.stop = BatchStop::ShortRow;
            return true;  // nothing of it decoded: the caller fails the call
        }
        FramedRows framed(rest, page);
        while (!framed.done()) {
            OwnedRef values(decode_row_objects(plan, framed.next(), varying));
            if (!values || PyList_Append(rows.get(), values.get()) != 0) {
                return false;
            }
        }
        position += page.end();
        if (page.stop() != BatchStop::Full) {
            out.rows = std::move(rows);
            out.consumed = position;
            out.stop = page.stop();
            return true;
        }
    }
}

}  // namespace halvo
